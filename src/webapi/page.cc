/*
 * Turns the JSON text of a page answer into a Page in one pass, without building a tree for the
 * rows. decodePage runs the reader over the body with a PageHandler, which turns the parse events
 * into cells of PageRows or into the answer's other members, or drops them while a value is being
 * skipped. When the reader has finished, decodePage checks the kinds of those members and moves
 * the rows out. A row must be built as StartRow, its cells, then EndRow, because name numbering
 * relies on the cell's position and on whether the first row has ended.
 */
#include "webapi/page.h"

#include <charconv>

#include <fmt/format.h>
#include <rapidjson/reader.h>

#include "base/json.h"
#include "base/rapidjson_reader.h"
#include "cipher/cipher.h"
#include "syncbinary/syncbinary.h"

namespace ovrin::webapi {

using base::RawJson;

// Trying the name found at this position in the first row saves a string and a hash lookup. After
// a first row of id, v, a later row of v, id misses at both positions and gets the same numbers
// from the map. Within the first row the attempt misses, since first_row_ is then no longer than
// column_.
uint32_t PageRows::NameNumber(std::string_view name) {
  // Rows of a page usually name their members alike and in the same order.
  if (column_ < first_row_.size() && names[first_row_[column_]] == name) return first_row_[column_];
  // The number is names.size() before the name is appended, so names[number] is that name as long
  // as the two containers grow together.
  auto [it, added] = numbers_.try_emplace(std::string(name), static_cast<uint32_t>(names.size()));
  if (added) names.emplace_back(name);
  return it->second;
}

void PageRows::AddCell(std::string_view name, Kind kind, std::string_view bytes) {
  const uint32_t n = NameNumber(name);
  // ends_ stays empty until the first EndRow, so only the first row's order is recorded here.
  if (ends_.empty()) first_row_.push_back(n);
  const auto offset = static_cast<uint32_t>(text_.size());
  text_.append(bytes);
  // The kind sits above the 29 bits of the name number: kText is 4, so a text cell of name 2 holds
  // 4 << 29 | 2 = 0x80000002, which KindOf and NameOf split back into 4 and 2.
  cells_.push_back(Cell{(static_cast<uint32_t>(kind) << kKindShift) | (n & kNameMask), offset,
                        static_cast<uint32_t>(bytes.size())});
  ++column_;
}

void PageRows::AddText(std::string_view name, std::string_view text) {
  if (text.starts_with(syncbinary::kMarker)) {
    // If the rest is not valid base64, control falls through and the text is kept whole, marker
    // included.
    if (auto bytes = cipher::Base64Decode(text.substr(syncbinary::kMarker.size()))) {
      AddCell(name, Kind::kBytes, *bytes);
      return;
    }
  }
  AddCell(name, Kind::kText, text);
}

db::Param PageRows::Bind(size_t cell, bool byte_column) const {
  const std::string_view t = TextOf(cell);
  switch (KindOf(cell)) {
    case Kind::kNull:
    case Kind::kList:
      return db::Param::Null();
    case Kind::kFalse:
      return db::Param::Int(0);
    case Kind::kTrue:
      return db::Param::Int(1);
    case Kind::kNumber:
      return syncbinary::DecodeNumber(t);
    case Kind::kText:
      // Only here does byte_column change the result; a cell already decoded from base64 binds as
      // bytes whatever the column.
      return byte_column ? db::Param::Bytes(std::string(t)) : db::Param::Text(std::string(t));
    case Kind::kBytes:
      return db::Param::Bytes(std::string(t));
  }
  return db::Param::Null();
}

// Stores the same cells PageHandler would for this row: a name repeated in the object gives one
// cell each time, and the content of a list or object is dropped, leaving only its kind.
void PageRows::Add(RawJson&& row) {
  StartRow();
  for (auto& [name, value] : row.members) {
    switch (value.kind) {
      case RawJson::Kind::kNull:
        AddNull(name);
        break;
      case RawJson::Kind::kBool:
        AddBool(name, value.boolean);
        break;
      case RawJson::Kind::kNumber:
        AddNumber(name, value.text);
        break;
      case RawJson::Kind::kString:
        AddText(name, value.text);
        break;
      case RawJson::Kind::kArray:
      case RawJson::Kind::kObject:
        AddList(name);
        break;
    }
  }
  EndRow();
}

namespace {

// The reader's handler for a page answer. The members of the answer object are built as JSON
// values, except "rows" when it is a list: its objects go cell by cell into PageRows. Levels: the
// answer object is 1, a member's value 2, a row 3, a cell's list or object 4.
class PageHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PageHandler> {
 public:
  explicit PageHandler(size_t answer_size) { rows_.Reserve(answer_size); }

  bool Null() {
    if (InRow()) {
      rows_.AddNull(key_);
      return true;
    }
    return Scalar(RawJson{});
  }
  bool Bool(bool b) {
    if (InRow()) {
      rows_.AddBool(key_, b);
      return true;
    }
    RawJson v;
    v.kind = RawJson::Kind::kBool;
    v.boolean = b;
    return Scalar(std::move(v));
  }
  bool RawNumber(const char* text, unsigned length, bool) {
    if (InRow()) {
      rows_.AddNumber(key_, std::string_view(text, length));
      return true;
    }
    return Scalar(RawJson::Number(std::string(text, length)));
  }
  bool String(const char* text, unsigned length, bool) {
    if (InRow()) {
      rows_.AddText(key_, std::string_view(text, length));
      return true;
    }
    return Scalar(RawJson::String(std::string(text, length)));
  }
  bool Key(const char* text, unsigned length, bool copy) {
    if (skip_from_ > 0) return true;
    // While a member is being built, key_ must keep that member's own name, because Close files
    // the result under it; inner keys therefore go to the builder alone.
    if (forward_) return member_.Key(text, length, copy);
    key_.assign(text, length);
    return true;
  }
  bool StartObject() { return Open(true); }
  bool EndObject(unsigned members) { return Close(true, members); }
  bool StartArray() { return Open(false); }
  bool EndArray(unsigned items) { return Close(false, items); }

  bool too_deep() const { return too_deep_; }
  bool not_object() const { return not_object_; }
  bool rows_wrong() const { return rows_wrong_; }
  bool too_many_names() const { return rows_.names.size() >= (size_t{1} << 29); }
  RawJson& members() { return members_; }
  PageRows& rows() { return rows_; }

 private:
  // A scalar that is a cell of a row.
  bool InRow() const { return skip_from_ == 0 && !forward_ && depth_ >= 3 && !too_many_names(); }

  // Takes a scalar that is not a cell. Returning true after a wrong kind lets the reader go on to
  // the end, so a syntax error further on is still found; returning false stops it at once.
  bool Scalar(RawJson v) {
    if (skip_from_ > 0) return true;
    if (forward_) return member_.Value(std::move(v));
    switch (depth_) {
      case 0:
        not_object_ = true;
        return true;
      case 1:
        members_.members.emplace_back(std::move(key_), std::move(v));
        return true;
      case 2:
        rows_wrong_ = true;  // an item of "rows" that is not an object
        return true;
      default:
        return false;  // past the names a page may hold
    }
  }
  bool Open(bool object) {
    // Checked before the skip test, so nesting inside a dropped value counts towards the limit
    // too.
    if (depth_ >= base::kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    const size_t level = ++depth_;
    if (skip_from_ > 0) return true;
    if (forward_) return object ? member_.StartObject() : member_.StartArray();
    switch (level) {
      case 1:
        if (!object) {
          not_object_ = true;
          // Skipping from level 1 drops the whole answer while its syntax is still read.
          skip_from_ = 1;
        }
        return true;
      case 2:
        if (key_ == "rows" && !object) {
          in_rows_ = true;
          // An empty store is kept as it is, along with the room reserved for it.
          if (!rows_.empty()) rows_ = PageRows();  // of equal names, the last wins
          // A wrong item in an earlier "rows" list is forgotten along with that list.
          rows_wrong_ = false;
          return true;
        }
        forward_ = true;
        member_ = base::RawJsonBuilder();
        return object ? member_.StartObject() : member_.StartArray();
      case 3:
        if (object) {
          rows_.StartRow();
        } else {
          rows_wrong_ = true;
          // No StartRow was called for this item; Close clears the skip at level 3 and returns
          // before EndRow, so no row is recorded for it.
          skip_from_ = 3;
        }
        return true;
      default:
        if (too_many_names()) return false;
        rows_.AddList(key_);
        // The cell is already stored as kList. For "x":[1,{"y":2}] the list opens at level 4, its
        // 1 and its object at level 5 are dropped, and the closing bracket back at level 4 ends
        // the skip.
        skip_from_ = level;
        return true;
    }
  }

  bool Close(bool object, unsigned size) {
    // The level of the value being closed, which is the number Open gave it; depth_ drops to its
    // parent's.
    const size_t level = depth_--;
    if (skip_from_ > 0) {
      if (level == skip_from_) skip_from_ = 0;
      return true;
    }
    if (forward_) {
      if (!(object ? member_.EndObject(size) : member_.EndArray(size))) return false;
      if (level == 2) {
        // Closing level 2 completes the member, so it is filed and events stop going to the
        // builder. Ends at deeper levels only close parts of it.
        members_.members.emplace_back(std::move(key_), std::move(member_.result()));
        forward_ = false;
      }
      return true;
    }
    if (level == 3) rows_.EndRow();
    if (level == 2) in_rows_ = false;
    return true;
  }

  size_t depth_ = 0;
  size_t skip_from_ = 0;  // the level of a value being skipped, 0 when none
  bool forward_ = false;  // a member's value other than the rows is being built
  bool in_rows_ = false;
  bool too_deep_ = false;
  bool not_object_ = false;
  bool rows_wrong_ = false;
  std::string key_;
  base::RawJsonBuilder member_;
  RawJson members_ = RawJson::Object();  // the answer's members other than the rows
  PageRows rows_;
};

}  // namespace

Result<Page> decodePage(std::string_view body) {
  PageHandler handler(body.size());
  if (auto st = base::ReadJSONEvents(body, handler); !st) {
    // The handler stops the reader by returning false, so the cause is looked up here first, to
    // give this case its own message.
    if (handler.too_many_names()) return Fail("página com nomes de coluna demais", ErrorKind::kInvalid);
    return Fail(std::move(st.error()));
  }
  // Tested after the reading, so a body that is both malformed and not an object is reported as a
  // syntax error.
  if (handler.not_object()) return Fail("a resposta não é um objeto JSON", ErrorKind::kInvalid);

  const RawJson& root = handler.members();
  Page p;
  auto wrong = [](const char* key) {
    return Fail(fmt::format("\"{}\" de tipo errado", key), ErrorKind::kInvalid);
  };
  // A missing or null member leaves `out` at its default, so an answer without "ok" counts as not
  // ok. Another kind, such as "ok":"sim", is an error.
  auto boolean = [&](const char* key, bool& out) -> Status {
    const RawJson* v = root.Find(key);
    if (v == nullptr || v->kind == RawJson::Kind::kNull) return {};
    if (v->kind != RawJson::Kind::kBool) return wrong(key);
    out = v->boolean;
    return {};
  };
  if (auto st = boolean("ok", p.ok); !st) return Fail(std::move(st.error()));
  if (auto st = boolean("has_more", p.has_more); !st) return Fail(std::move(st.error()));
  // An "error" of another kind is ignored rather than refused, unlike the members around it.
  if (const RawJson* v = root.Find("error"); v != nullptr && v->kind == RawJson::Kind::kString)
    p.error = v->text;
  // "rows" as anything but a list (or null) is in the members.
  if (const RawJson* v = root.Find("rows");
      handler.rows_wrong() || (v != nullptr && v->kind != RawJson::Kind::kNull))
    return wrong("rows");
  p.rows = std::move(handler.rows());
  if (const RawJson* v = root.Find("next_cursor"); v != nullptr && v->kind != RawJson::Kind::kNull) {
    if (!v->is_object()) return wrong("next_cursor");
    p.next_cursor = *v;
  }
  if (const RawJson* v = root.Find("total_rows"); v != nullptr && v->kind != RawJson::Kind::kNull) {
    if (v->kind != RawJson::Kind::kNumber) return wrong("total_rows");
    double d = 0;
    std::from_chars(v->text.data(), v->text.data() + v->text.size(), d);
    p.total_rows = d;
  }
  return p;
}

}  // namespace ovrin::webapi
