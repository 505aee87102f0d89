#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"
#include "db/session.h"

// One page of rows as the web service answers it, read straight into the values that the upsert
// binds: a page of thousands of rows never becomes a tree of JSON values.
namespace ovrin::syncpull {

// The rows of a page, cell after cell. Each cell has a member name (by its number in `names`) and
// its value decoded for binding as the cell encoding says (the binary marker already decoded; a
// text is text until the writer knows the table's byte columns).
struct PageRows {
  std::vector<std::string> names;  // every member name met, once each, in order of appearance
  std::vector<uint32_t> name_of;   // per cell: the number of its name
  std::vector<db::Param> values;   // per cell: its value
  std::vector<size_t> ends;        // per row: one past its last cell
  std::vector<size_t> lists;       // cells holding a list or an object (cannot be bound), ascending

  size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }

  void StartRow() { column_ = 0; }
  void AddCell(std::string_view name, base::RawJson&& value);
  // A cell whose value is a list or an object.
  void AddList(std::string_view name);
  void EndRow();
  // The row given as a JSON object.
  void Add(base::RawJson&& row);

 private:
  uint32_t NameNumber(std::string_view name);
  std::unordered_map<std::string, uint32_t> numbers_;
  std::vector<uint32_t> first_row_;  // the name numbers of the first row, in order
  size_t column_ = 0;                // cells so far in the current row
};

// A page answer of the pull address.
struct Page {
  bool ok = false;
  std::string error;
  PageRows rows;
  base::RawJson next_cursor;  // kept as received (numbers as written)
  bool has_more = false;
  std::optional<double> total_rows;
};

// Reads a page answer. Errors: those of base::ParseRawJSON (syntax, nesting), "a resposta não é um
// objeto JSON", "\"%s\" de tipo errado" for "ok", "has_more", "rows", "next_cursor", "total_rows".
[[nodiscard]] Result<Page> decodePage(std::string_view body);

}  // namespace ovrin::syncpull
