/*
 * Writes the JSON request bodies for the web service. Pushes, deletes and verifications are
 * written straight to text, with AppendCell and AppendKeyCell giving the cells, while the smaller
 * requests are built as JSON trees and then serialized. Text written by hand gets no sorting
 * afterwards, so the order of the append calls is itself the member order. RowTexts shares
 * AppendCell with PushBody, so that a row hashed for verification has the same cell text as the
 * row pushed; a change to cell formatting reaches both.
 */
#include "webapi/bodies.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "syncbinary/syncbinary.h"
#include "webapi/protocol.h"

namespace ovrin::webapi {

namespace {

void AppendCell(std::string& out, const db::Value& v, bool byte_column) {
  switch (v.kind) {
    case db::Value::Kind::kNull:
      out += "null";
      return;
    case db::Value::Kind::kInt:
      fmt::format_to(std::back_inserter(out), "{}", v.i);
      return;
    case db::Value::Kind::kUInt:
      fmt::format_to(std::back_inserter(out), "{}", v.u);
      return;
    case db::Value::Kind::kFloat:
      // The value sits in a double but is narrowed first, so that the shortest text is sought in
      // single precision: a FLOAT 0.1, held as 0.10000000149011612, goes out as 0.1.
      base::AppendJSON(out, base::FloatNumber(static_cast<float>(v.d)));
      return;
    case db::Value::Kind::kDouble:
      base::AppendJSONNumber(out, v.d);
      return;
    case db::Value::Kind::kBytes:
      base::AppendJSONString(out, syncbinary::EncodeCell(v.bytes, byte_column));
      return;
  }
}

// `"name":` for a member written by hand, in the order its object needs.
void AppendKey(std::string& out, std::string_view name) {
  base::AppendJSONString(out, name);
  out += ':';
}

// The shop's two members ("empresa_sync_token" then "empresa_vok_codigo", in byte order), each
// preceded by a comma unless `first`.
// A table's key columns as a push names them: "primary_key" (the first) and, for a composite
// key, "primary_keys".
void AppendKeyColumns(std::string& out, const std::vector<std::string>& pk) {
  AppendKey(out, "primary_key");
  // A table without key columns still sends the member, with an empty string; the same call serves
  // PushBody and VerifyBody.
  base::AppendJSONString(out, pk.empty() ? "" : pk.front());
  if (pk.size() > 1) {
    out += R"(,"primary_keys":[)";
    for (size_t i = 0; i < pk.size(); ++i) {
      if (i > 0) out += ',';
      base::AppendJSONString(out, pk[i]);
    }
    out += ']';
  }
}

// Writes the token before the code because "empresa_s" sorts before "empresa_v". Pass `first` as
// true right after an opening brace, where a comma would break the JSON.
void AppendShop(std::string& out, const Credentials& shop, bool first) {
  if (!first) out += ',';
  AppendKey(out, kTokenMember);
  base::AppendJSONString(out, shop.token);
  out += ',';
  AppendKey(out, kCodigoMember);
  fmt::format_to(std::back_inserter(out), "{}", shop.codigo);
}

// A cell of a deleted key, as a push carries the row's cell.
bool AppendKeyCell(std::string& out, const tracking::KeyColumn& c, const std::string& bytes) {
  if (c.kind == tracking::KeyKind::kInteger) {
    const char* end = bytes.data() + bytes.size();
    int64_t i = 0;
    uint64_t u = 0;
    // The signed reading is tried first and must use up all the bytes; "12a" stops early and
    // fails.
    if (auto r = std::from_chars(bytes.data(), end, i); r.ec == std::errc() && r.ptr == end && !bytes.empty()) {
      fmt::format_to(std::back_inserter(out), "{}", i);
      return true;
    }
    // Takes the unsigned values above int64_t's maximum: "18446744073709551615" is out of range
    // for the first reading but fits here.
    if (auto r = std::from_chars(bytes.data(), end, u); r.ec == std::errc() && r.ptr == end && !bytes.empty()) {
      fmt::format_to(std::back_inserter(out), "{}", u);
      return true;
    }
    // Nothing has been appended to `out` for this cell, but the caller has already written its
    // name, so the caller must discard the object.
    return false;
  }
  base::AppendJSONString(out, syncbinary::EncodeCell(bytes, c.kind == tracking::KeyKind::kBytes));
  return true;
}

base::Json ShopObject(const Credentials& shop) {
  base::Json body = base::Json::object();
  body[std::string(kCodigoMember)] = shop.codigo;
  body[std::string(kTokenMember)] = shop.token;
  return body;
}

}  // namespace

std::string PushBody(const Credentials& shop, const std::string& origem, const config::TableSpec& table,
                     const std::vector<std::string>& columns, const std::vector<std::vector<db::Value>>& rows,
                     const std::set<std::string>& byte_columns, bool replace) {
  // Members of every object in ascending byte order: the row members once, up front.
  std::vector<size_t> order(columns.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts positions, not the columns, so the cells can stay in SELECT order: columns {"b","a"}
  // give order {1,0}, and each row is written as cell 1, then cell 0. Each row must hold a cell
  // for every column, as the index is not checked.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return columns[a] < columns[b]; });
  std::vector<std::string> keys(columns.size());
  std::vector<bool> is_byte(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    // The escaped name and the byte flag are worked out once per column and not again for each
    // row.
    AppendKey(keys[i], columns[i]);
    is_byte[i] = byte_columns.count(columns[i]) > 0;
  }
  const std::vector<std::string> pk = table.PKColumns();

  std::string out;
  // An estimate to spare reallocations, not a limit: 2 rows of 3 columns reserve 2 * 3 * 24 + 256
  // = 400 bytes.
  out.reserve(rows.size() * columns.size() * 24 + 256);
  out += R"({"batches":[{)";
  AppendKeyColumns(out, pk);
  out += R"(,"rows":[)";
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += ',';
    out += '{';
    bool first = true;
    for (size_t i : order) {
      if (!first) out += ',';
      first = false;
      out += keys[i];
      AppendCell(out, rows[r][i], is_byte[i]);
    }
    out += '}';
  }
  // "substituir" belongs between "rows" and "table" in byte order, and is left out entirely, not
  // sent as false, when `replace` is off.
  out += replace ? R"(],"substituir":true,"table":)" : R"(],"table":)";
  base::AppendJSONString(out, table.Table);
  out += "}]";
  AppendShop(out, shop, false);
  out += ',';
  AppendKey(out, kOrigemMember);
  base::AppendJSONString(out, origem);
  out += '}';
  return out;
}

std::string DeletesBody(const Credentials& shop, const std::string& origem, const std::string& table,
                        const std::vector<tracking::KeyColumn>& key,
                        const std::vector<const std::vector<std::string>*>& keys, std::vector<size_t>& unsendable) {
  // Members in byte order, as in a push.
  std::vector<size_t> order(key.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a].name < key[b].name; });
  std::string out = "{";
  AppendShop(out, shop, true);
  out += R"(,"keys":[)";
  bool first_key = true;
  for (size_t k = 0; k < keys.size(); ++k) {
    // Each key is built apart from `out`, so one that fails halfway leaves no trace in the body.
    std::string obj = "{";
    bool ok = true;
    // Stops at the first cell that cannot be written. Every entry of `keys` must point to a list
    // with a cell for each key column.
    for (size_t n = 0; n < order.size() && ok; ++n) {
      const size_t c = order[n];
      if (n > 0) obj += ',';
      AppendKey(obj, key[c].name);
      ok = AppendKeyCell(obj, key[c], (*keys[k])[c]);
    }
    if (!ok) {
      // The index is the position in `keys`, not among the keys sent. When all of them fail, the
      // body still comes back with an empty "keys" list, so the caller should compare the counts
      // before sending.
      unsendable.push_back(k);
      continue;
    }
    // The test is on what was written, not on `k`: if key 0 is left out, key 1 must go without a
    // leading comma.
    if (!first_key) out += ',';
    first_key = false;
    out += obj + '}';
  }
  out += "],";
  AppendKey(out, kOrigemMember);
  base::AppendJSONString(out, origem);
  out += R"(,"table":)";
  base::AppendJSONString(out, table);
  out += '}';
  return out;
}

std::string PullPageBody(const Credentials& shop, const std::string& origem, const std::string& table,
                         int64_t limit, const base::RawJson& cursor, const std::vector<std::string>& keys) {
  using base::RawJson;
  RawJson body = RawJson::Object();
  body.members.emplace_back(kCodigoMember, RawJson::Number(std::to_string(shop.codigo)));
  body.members.emplace_back(kTokenMember, RawJson::String(shop.token));
  body.members.emplace_back(kOrigemMember, RawJson::String(origem));
  body.members.emplace_back("table", RawJson::String(table));
  body.members.emplace_back("limit", RawJson::Number(std::to_string(limit)));
  // The cursor is placed in the tree as the JSON value it is, whatever its type, and not turned
  // into a string.
  body.members.emplace_back("cursor", cursor);
  // Exactly one key column uses "primary_key"; with none, the else branch sends "primary_keys" as
  // an empty array.
  if (keys.size() == 1) {
    body.members.emplace_back("primary_key", RawJson::String(keys.front()));
  } else {
    RawJson list;
    list.kind = RawJson::Kind::kArray;
    for (const auto& k : keys) list.items.push_back(RawJson::String(k));
    body.members.emplace_back("primary_keys", std::move(list));
  }
  return base::WriteRawJSON(body, true);
}

std::string SchemaBody(const Credentials& shop, const std::string& origem) {
  base::Json body = ShopObject(shop);
  body[std::string(kOrigemMember)] = origem;
  return base::WriteJSON(body);
}

std::string CommandsListBody(const Credentials& shop) { return base::WriteJSON(ShopObject(shop)); }

std::string CommandDoneBody(const Credentials& shop, int64_t id, bool ok, const std::string& resultado) {
  base::Json body = ShopObject(shop);
  body["id"] = id;
  body["ok"] = ok;
  body["resultado"] = resultado;
  return base::WriteJSON(body);
}

RowTexts::RowTexts(const std::vector<std::string>& columns, const std::set<std::string>& byte_columns,
                   const std::vector<std::string>& key)
    : names_(columns.size()), is_byte_(columns.size()), key_size_(key.size()) {
  for (size_t i = 0; i < columns.size(); ++i) {
    AppendKey(names_[i], columns[i]);
    is_byte_[i] = byte_columns.count(columns[i]) > 0;
    // Tracking columns are kept out of the row text only; names_ and is_byte_ still cover every
    // column, so that all three are indexed by position in `columns`.
    if (!IsTrackingColumn(columns[i])) order_.push_back(i);
  }
  std::sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return columns[a] < columns[b]; });
  for (const auto& k : key) {
    for (size_t i = 0; i < columns.size(); ++i) {
      // The first match wins, so a key column adds at most one position. One that is not found
      // adds none, which leaves key_ shorter than key_size_ and makes has_key() false.
      if (base::EqualFoldASCII(columns[i], k)) {
        key_.push_back(i);
        break;
      }
    }
  }
}

// Appends to `out` without clearing it, so a caller reusing the buffer must empty it between rows.
// The row must have its cells in the order of the constructor's `columns`.
void RowTexts::Row(const std::vector<db::Value>& row, std::string& out) const {
  out += '{';
  bool first = true;
  for (size_t i : order_) {
    if (!first) out += ',';
    first = false;
    out += names_[i];
    AppendCell(out, row[i], is_byte_[i]);
  }
  out += '}';
}

// Cells follow the table's key order, not byte order of names. Check has_key() first: a missing
// key column would be skipped silently and give a shorter array.
void RowTexts::Key(const std::vector<db::Value>& row, std::string& out) const {
  out += '[';
  for (size_t k = 0; k < key_.size(); ++k) {
    if (k > 0) out += ',';
    AppendCell(out, row[key_[k]], is_byte_[key_[k]]);
  }
  out += ']';
}

std::string VerifyBody(const Credentials& shop, const std::string& origem, const config::TableSpec& table,
                       const std::vector<VerifyRange>& ranges) {
  // Members in byte order, as in a push; keys go as the JSON text they were written as.
  std::string out = "{";
  AppendShop(out, shop, true);
  out += R"(,"faixas":[)";
  for (size_t i = 0; i < ranges.size(); ++i) {
    const VerifyRange& r = ranges[i];
    if (i > 0) out += ',';
    out += R"({"ate":)";
    // Bounds are already JSON text and go in unquoted; an absent one becomes null. Quoting them
    // here would turn the key [5] into the string "[5]".
    out += r.upto.value_or("null");
    out += R"(,"de":)";
    out += r.after.value_or("null");
    if (r.detail) out += R"(,"detalhar":true)";
    // Written whenever it is set, independently of `detail`; it too is ready JSON text, as are the
    // skipped keys below.
    if (r.detail_after) out += R"(,"detalhar_depois":)" + *r.detail_after;
    out += R"(,"ignorar":[)";
    for (size_t s = 0; s < r.skip.size(); ++s) {
      if (s > 0) out += ',';
      out += r.skip[s];
    }
    out += fmt::format(R"(],"linhas":{})", r.rows);
    // The digest is put between quotes without escaping, so it must hold no quote, backslash or
    // control character.
    if (r.digest) out += R"(,"resumo":")" + *r.digest + '"';
    out += '}';
  }
  out += "]";
  out += ',';
  AppendKeyColumns(out, table.PKColumns());
  out += ',';
  AppendKey(out, kOrigemMember);
  base::AppendJSONString(out, origem);
  out += R"(,"table":)";
  base::AppendJSONString(out, table.Table);
  return out + "}";
}

std::string StateBody(const Credentials& shop, const std::string& origem, const StateReport& report) {
  base::Json body = ShopObject(shop);
  body[std::string(kOrigemMember)] = origem;
  // The member name that a ping answer carries as a boolean holds the whole report object here.
  body[std::string(kStateMember)] = StateJSON(report);
  return base::WriteJSON(body);
}

}  // namespace ovrin::webapi
