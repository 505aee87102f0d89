#pragma once

#include <cstdlib>
#include <new>
#include <string_view>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "base/error.h"
#include "base/json.h"
#include "base/rawjson.h"

// RapidJSON's event reader as the agent uses it: numbers handed over as the text they were
// written with, UTF-8 checked, errors in the agent's words. For readers that build what they need
// from the events (the JSON tree, a page of rows).
namespace ovrin::base {

// A handler base that hands every scalar event to Derived::Scalar(RawJson) as a JSON value,
// numbers as written.
template <typename Derived>
class ScalarsAsRawJson : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Derived> {
 public:
  bool Null() { return self().Scalar(RawJson{}); }
  bool Bool(bool b) {
    RawJson v;
    v.kind = RawJson::Kind::kBool;
    v.boolean = b;
    return self().Scalar(std::move(v));
  }
  bool RawNumber(const char* text, unsigned length, bool) {
    return self().Scalar(RawJson::Number(std::string(text, length)));
  }
  bool String(const char* text, unsigned length, bool) {
    return self().Scalar(RawJson::String(std::string(text, length)));
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

// How deep a handler is in arrays and objects, refusing more than kMaxJSONDepth levels: for
// handlers that read only part of a text and build no tree (RawJsonBuilder counts its own).
class Nesting {
 public:
  // Enters one level; false (and too_deep()) past kMaxJSONDepth.
  bool Open() {
    if (depth_ >= kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  size_t depth() const { return depth_; }
  bool too_deep() const { return too_deep_; }

 private:
  size_t depth_ = 0;
  bool too_deep_ = false;
};

// Hands every event on to `Handler`, refusing a text or a name that holds a UTF-16 surrogate: the
// reader checks the bytes it reads, but turns an escape "\udc00" without its pair into bytes that
// are no UTF-8.
template <typename Handler>
class NoLoneSurrogates : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NoLoneSurrogates<Handler>> {
 public:
  explicit NoLoneSurrogates(Handler& h) : h_(h) {}
  bool Null() { return h_.Null(); }
  bool Bool(bool b) { return h_.Bool(b); }
  bool RawNumber(const char* text, unsigned length, bool copy) { return h_.RawNumber(text, length, copy); }
  bool String(const char* text, unsigned length, bool copy) {
    return Whole(text, length) && h_.String(text, length, copy);
  }
  bool Key(const char* text, unsigned length, bool copy) { return Whole(text, length) && h_.Key(text, length, copy); }
  bool StartObject() { return h_.StartObject(); }
  bool EndObject(unsigned n) { return h_.EndObject(n); }
  bool StartArray() { return h_.StartArray(); }
  bool EndArray(unsigned n) { return h_.EndArray(n); }

 private:
  // A surrogate is encoded from 0xED 0xA0 on; nothing else the reader lets through is invalid.
  static bool Whole(const char* text, unsigned length) {
    for (unsigned i = 0; i + 1 < length; ++i) {
      if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0)
        return false;
    }
    return true;
  }
  Handler& h_;
};

// RapidJSON's allocator for the reader's own stack, which says when the memory runs out (the
// library's default hands a null pointer on and crashes).
class ReportingAllocator {
 public:
  static const bool kNeedFree = true;
  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    void* p = std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void* Realloc(void* original, size_t, size_t size) {
    if (size == 0) {
      std::free(original);
      return nullptr;
    }
    void* p = std::realloc(original, size);
    if (p == nullptr) throw std::bad_alloc();  // `original` stays with the reader, which frees it
    return p;
  }
  static void Free(void* p) { std::free(p); }
};

// Feeds `text` to `handler`, which offers the reader's events and too_deep() (true when it
// refused a nesting level). Errors: JSONTooDeep(), "erro de sintaxe JSON na linha %d, coluna %d",
// "JSON grande demais para a memória".
template <typename Handler>
[[nodiscard]] Status ReadJSONEvents(std::string_view text, Handler& handler) {
  try {
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ReportingAllocator> reader;
    rapidjson::MemoryStream in(text.data(), text.size());
    constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
    NoLoneSurrogates<Handler> checked(handler);
    if (rapidjson::ParseResult r = reader.Parse<kFlags>(in, checked); r.IsError()) {
      if (handler.too_deep()) return Fail(JSONTooDeep(), ErrorKind::kInvalid);
      // The reader counts from 0; the message counts the byte it stopped at from 1.
      return Fail(JSONSyntaxError(text, r.Offset() + 1), ErrorKind::kInvalid);
    }
  } catch (const std::bad_alloc&) {
    return Fail("JSON grande demais para a memória", ErrorKind::kResource);
  }
  return {};
}

}  // namespace ovrin::base
