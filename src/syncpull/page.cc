#include "syncpull/page.h"

#include <charconv>

#include <fmt/format.h>
#include <rapidjson/reader.h>

#include "base/json.h"
#include "base/rapidjson_reader.h"
#include "syncbinary/syncbinary.h"

namespace ovrin::syncpull {

using base::RawJson;

uint32_t PageRows::NameNumber(std::string_view name) {
  // Rows of a page usually name their members alike and in the same order.
  if (column_ < first_row_.size() && names[first_row_[column_]] == name) return first_row_[column_];
  auto [it, added] = numbers_.try_emplace(std::string(name), static_cast<uint32_t>(names.size()));
  if (added) names.emplace_back(name);
  return it->second;
}

void PageRows::AddCell(std::string_view name, RawJson&& value) {
  const uint32_t n = NameNumber(name);
  if (ends.empty()) first_row_.push_back(n);
  name_of.push_back(n);
  // Scalars always decode.
  values.push_back(syncbinary::DecodeRawCell(std::move(value), false).value_or(db::Param::Null()));
  ++column_;
}

void PageRows::AddList(std::string_view name) {
  lists.push_back(values.size());
  AddCell(name, RawJson{});
}

void PageRows::EndRow() { ends.push_back(values.size()); }

void PageRows::Add(RawJson&& row) {
  StartRow();
  for (auto& [name, value] : row.members) {
    if (value.kind == RawJson::Kind::kArray || value.kind == RawJson::Kind::kObject) {
      AddList(name);
    } else {
      AddCell(name, std::move(value));
    }
  }
  EndRow();
}

namespace {

// The reader's handler for a page answer. The members of the answer object are built as JSON
// values, except "rows" when it is a list: its objects go cell by cell into PageRows. Levels: the
// answer object is 1, a member's value 2, a row 3, a cell's list or object 4.
class PageHandler : public base::ScalarsAsRawJson<PageHandler> {
 public:
  bool Key(const char* text, unsigned length, bool copy) {
    if (skip_from_ > 0) return true;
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
  RawJson& members() { return members_; }
  PageRows& rows() { return rows_; }

 private:
  friend class base::ScalarsAsRawJson<PageHandler>;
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
        rows_.AddCell(key_, std::move(v));
        return true;
    }
  }

  bool Open(bool object) {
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
          skip_from_ = 1;
        }
        return true;
      case 2:
        if (key_ == "rows" && !object) {
          in_rows_ = true;
          rows_ = PageRows();  // of equal names, the last wins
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
          skip_from_ = 3;
        }
        return true;
      default:
        rows_.AddList(key_);
        skip_from_ = level;
        return true;
    }
  }

  bool Close(bool object, unsigned size) {
    const size_t level = depth_--;
    if (skip_from_ > 0) {
      if (level == skip_from_) skip_from_ = 0;
      return true;
    }
    if (forward_) {
      if (!(object ? member_.EndObject(size) : member_.EndArray(size))) return false;
      if (level == 2) {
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
  PageHandler handler;
  if (auto st = base::ReadJSONEvents(body, handler); !st) return Fail(std::move(st.error()));
  if (handler.not_object()) return Fail("a resposta não é um objeto JSON", ErrorKind::kInvalid);

  const RawJson& root = handler.members();
  Page p;
  auto wrong = [](const char* key) {
    return Fail(fmt::format("\"{}\" de tipo errado", key), ErrorKind::kInvalid);
  };
  auto boolean = [&](const char* key, bool& out) -> Status {
    const RawJson* v = root.Find(key);
    if (v == nullptr || v->kind == RawJson::Kind::kNull) return {};
    if (v->kind != RawJson::Kind::kBool) return wrong(key);
    out = v->boolean;
    return {};
  };
  if (auto st = boolean("ok", p.ok); !st) return Fail(std::move(st.error()));
  if (auto st = boolean("has_more", p.has_more); !st) return Fail(std::move(st.error()));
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

}  // namespace ovrin::syncpull
