#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// JSON read with every number kept as the text it was written with, so that numbers of any size
// or precision (cursors of the web service, integers beyond 64 bits, decimals with many digits)
// come back out exactly as they came in. Read by RapidJSON, which hands numbers over as written.
namespace ovrin::base {

struct RawJson {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;            // kNumber: the number as written; kString: the string's value (UTF-8)
  std::vector<RawJson> items;  // kArray
  std::vector<std::pair<std::string, RawJson>> members;  // kObject, in the order received

  static RawJson Number(std::string text) { return {Kind::kNumber, false, std::move(text), {}, {}}; }
  static RawJson String(std::string text) { return {Kind::kString, false, std::move(text), {}, {}}; }
  static RawJson Object() { return {Kind::kObject, false, {}, {}, {}}; }

  bool is_object() const { return kind == Kind::kObject; }
  // The last member named `key` of an object (later members win, as when reading JSON
  // elsewhere), or null when there is none or this is not an object.
  const RawJson* Find(std::string_view key) const;
  bool operator==(const RawJson&) const = default;
};

// Builds a RawJson from a JSON reader's events (numbers as the text they were written with), for
// readers that handle part of a text themselves. Refuses nesting beyond kMaxJSONDepth.
class RawJsonBuilder {
 public:
  bool Null() { return Value(RawJson{}); }
  bool Bool(bool b);
  bool RawNumber(const char* text, unsigned length, bool) {
    return Value(RawJson::Number(std::string(text, length)));
  }
  bool String(const char* text, unsigned length, bool) {
    return Value(RawJson::String(std::string(text, length)));
  }
  bool StartObject();
  bool Key(const char* text, unsigned length, bool) {
    keys_.emplace_back(text, length);
    return true;
  }
  bool EndObject(unsigned members);
  bool StartArray();
  bool EndArray(unsigned) { return Close(); }
  // Numbers arrive as their text; these are never called.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }

  // A finished value, placed as a member (named by the last key), an item, or the root.
  bool Value(RawJson v);

  RawJson& result() { return root_; }
  bool too_deep() const { return too_deep_; }

 private:
  bool Deeper();
  bool Close();

  RawJson root_;
  std::vector<RawJson> stack_;
  std::vector<std::string> keys_;  // member names whose values are still being read
  size_t last_object_size_ = 0;
  bool too_deep_ = false;
};

// Parses `text` as one JSON value. Errors as base::ParseJSON's: nesting beyond kMaxJSONDepth,
// "erro de sintaxe JSON na linha %d, coluna %d", "JSON grande demais para a memória".
[[nodiscard]] Result<RawJson> ParseRawJSON(std::string_view text);

// Appends `v` as compact JSON; numbers exactly as their text. With `sort_keys`, the members of
// every object in ascending byte order of their names (the last of equal names kept).
void AppendRawJSON(std::string& out, const RawJson& v, bool sort_keys);
std::string WriteRawJSON(const RawJson& v, bool sort_keys);

}  // namespace ovrin::base
