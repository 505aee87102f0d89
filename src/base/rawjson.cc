#include "base/rawjson.h"

#include <algorithm>
#include <map>
#include <new>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace ovrin::base {

namespace {

// Builds the tree from the reader's events.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return Add(RawJson{}); }
  bool boolean(bool b) {
    RawJson v;
    v.kind = RawJson::Kind::kBool;
    v.boolean = b;
    return Add(std::move(v));
  }
  bool number_integer(json::number_integer_t n) { return Add(RawJson::Number(std::to_string(n))); }
  bool number_unsigned(json::number_unsigned_t n) { return Add(RawJson::Number(std::to_string(n))); }
  // The reader hands the text as written: beyond 64 bits, and with a fraction or an exponent.
  bool number_float(json::number_float_t, const json::string_t& text) { return Add(RawJson::Number(text)); }
  bool string(json::string_t& s) { return Add(RawJson::String(std::move(s))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    stack_.push_back(RawJson::Object());
    return true;
  }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    keys_.push_back(key_);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) {
    RawJson v;
    v.kind = RawJson::Kind::kArray;
    stack_.push_back(std::move(v));
    keys_.push_back({});
    return true;
  }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception&) {
    error_byte_ = byte;
    return false;
  }

  RawJson& result() { return root_; }
  std::size_t error_byte() const { return error_byte_; }

 private:
  // Places a finished value into its parent (as the member named by the last key, or as an
  // item), or as the root.
  bool Add(RawJson v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    RawJson& parent = stack_.back();
    if (parent.kind == RawJson::Kind::kObject) {
      parent.members.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    } else {
      parent.items.push_back(std::move(v));
    }
    return true;
  }
  bool Close() {
    RawJson done = std::move(stack_.back());
    stack_.pop_back();
    if (done.kind == RawJson::Kind::kArray) keys_.pop_back();
    return Add(std::move(done));
  }

  RawJson root_;
  std::vector<RawJson> stack_;
  std::vector<std::string> keys_;  // pending member names; an empty one stands for each open array
  std::string key_;
  std::size_t error_byte_ = 0;
};

}  // namespace

const RawJson* RawJson::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Result<RawJson> ParseRawJSON(std::string_view text) {
  if (auto st = CheckJSONDepth(text); !st) return Fail(std::move(st.error()));
  TreeBuilder builder;
  try {
    if (!nlohmann::json::sax_parse(text, &builder)) {
      return Fail(JSONSyntaxError(text, builder.error_byte()), ErrorKind::kInvalid);
    }
  } catch (const std::bad_alloc&) {
    return Fail("JSON grande demais para a memória", ErrorKind::kInvalid);
  } catch (const nlohmann::json::exception&) {
    return Fail("JSON inválido", ErrorKind::kInvalid);
  }
  return std::move(builder.result());
}

void AppendRawJSON(std::string& out, const RawJson& v, bool sort_keys) {
  switch (v.kind) {
    case RawJson::Kind::kNull:
      out += "null";
      return;
    case RawJson::Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case RawJson::Kind::kNumber:
      out += v.text;
      return;
    case RawJson::Kind::kString:
      AppendJSONString(out, v.text);
      return;
    case RawJson::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        AppendRawJSON(out, v.items[i], sort_keys);
      }
      out += ']';
      return;
    case RawJson::Kind::kObject: {
      out += '{';
      bool first = true;
      auto member = [&](const std::string& name, const RawJson& value) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, name);
        out += ':';
        AppendRawJSON(out, value, sort_keys);
      };
      if (sort_keys) {
        std::map<std::string, const RawJson*> sorted;
        for (const auto& [name, value] : v.members) sorted[name] = &value;
        for (const auto& [name, value] : sorted) member(name, *value);
      } else {
        for (const auto& [name, value] : v.members) member(name, value);
      }
      out += '}';
      return;
    }
  }
}

std::string WriteRawJSON(const RawJson& v, bool sort_keys) {
  std::string out;
  AppendRawJSON(out, v, sort_keys);
  return out;
}

}  // namespace ovrin::base
