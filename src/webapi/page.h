#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"
#include "db/session.h"

// One page of rows as the web service answers it, read straight into a compact store of cells:
// a page of thousands of rows never becomes a tree of JSON values, and a cell costs 12 bytes
// beside its own bytes, whatever the service sends.
namespace ovrin::webapi {

// A growing list kept in blocks: it never copies what it holds to grow, so growing a large list
// never needs twice its memory at once.
template <typename T>
class BlockList {
 public:
  static constexpr size_t kBlock = 16384;
  void push_back(const T& v) {
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<T[]>(kBlock));
    blocks_[size_ / kBlock][size_ % kBlock] = v;
    ++size_;
  }
  const T& operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  T& back() { return blocks_[(size_ - 1) / kBlock][(size_ - 1) % kBlock]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

// The rows of a page, cell after cell. Each cell has a member name (by its number in `names`),
// a kind, and its bytes in one shared text: a number as written, a text as UTF-8, the bytes of a
// "$SYNC$B64$" cell already decoded.
class PageRows {
 public:
  enum class Kind : uint8_t { kNull, kFalse, kTrue, kNumber, kText, kBytes, kList };

  std::vector<std::string> names;  // every member name met, once each, in order of appearance

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  size_t cells() const { return cells_.size(); }
  // The cells of row `r` are [RowBegin(r), RowEnd(r)).
  size_t RowBegin(size_t r) const { return r == 0 ? 0 : ends_[r - 1]; }
  size_t RowEnd(size_t r) const { return ends_[r]; }
  uint32_t NameOf(size_t cell) const { return cells_[cell].name_kind & kNameMask; }
  Kind KindOf(size_t cell) const { return static_cast<Kind>(cells_[cell].name_kind >> kKindShift); }
  std::string_view TextOf(size_t cell) const {
    return std::string_view(text_).substr(cells_[cell].offset, cells_[cell].length);
  }
  // The value bound for a cell: null; a boolean as 0 or 1; a whole number within 64 bits as an
  // integer, any other number as its exact text (the server converts it without the loss a double
  // would bring); a "$SYNC$B64$" cell as its bytes; other text as text, or as bytes in a byte
  // column. A list or an object cannot be bound: null (check KindOf first).
  db::Param Bind(size_t cell, bool byte_column) const;

  // Building, event by event. `Reserve` takes the room for the cells' bytes at once (the size of
  // the answer is always enough).
  void Reserve(size_t text_bytes) { text_.reserve(text_bytes); }
  void StartRow() { column_ = 0; }
  void AddNull(std::string_view name) { AddCell(name, Kind::kNull, {}); }
  void AddBool(std::string_view name, bool b) { AddCell(name, b ? Kind::kTrue : Kind::kFalse, {}); }
  void AddNumber(std::string_view name, std::string_view text) { AddCell(name, Kind::kNumber, text); }
  // A text cell; the "$SYNC$B64$" form with valid base64 is kept as its bytes.
  void AddText(std::string_view name, std::string_view text);
  // A cell whose value is a list or an object.
  void AddList(std::string_view name) { AddCell(name, Kind::kList, {}); }
  void EndRow() { ends_.push_back(static_cast<uint32_t>(cells_.size())); }
  // The row given as a JSON object.
  void Add(base::RawJson&& row);

 private:
  static constexpr uint32_t kKindShift = 29;
  static constexpr uint32_t kNameMask = (uint32_t{1} << kKindShift) - 1;
  struct Cell {
    uint32_t name_kind;  // name number in the low 29 bits, kind above
    uint32_t offset;     // in text_
    uint32_t length;
  };
  void AddCell(std::string_view name, Kind kind, std::string_view bytes);
  uint32_t NameNumber(std::string_view name);

  std::string text_;
  BlockList<Cell> cells_;
  BlockList<uint32_t> ends_;  // per row: one past its last cell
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
// objeto JSON", "\"%s\" de tipo errado" for "ok", "has_more", "rows", "next_cursor", "total_rows",
// "página com nomes de coluna demais" past 2^29 different names.
[[nodiscard]] Result<Page> decodePage(std::string_view body);

}  // namespace ovrin::webapi
