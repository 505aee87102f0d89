#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// JSON read with every number kept as the text it was written with, so that numbers of any size
// or precision (cursors of the web service, integers beyond 64 bits, decimals with many digits)
// come back out exactly as they came in. Parsed by nlohmann/json; only the tree is ours.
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

// Parses `text` as one JSON value. Errors as base::ParseJSON's: nesting beyond kMaxJSONDepth,
// "erro de sintaxe JSON na linha %d, coluna %d", "JSON grande demais para a memória".
[[nodiscard]] Result<RawJson> ParseRawJSON(std::string_view text);

// Appends `v` as compact JSON; numbers exactly as their text. With `sort_keys`, the members of
// every object in ascending byte order of their names (the last of equal names kept).
void AppendRawJSON(std::string& out, const RawJson& v, bool sort_keys);
std::string WriteRawJSON(const RawJson& v, bool sort_keys);

}  // namespace ovrin::base
