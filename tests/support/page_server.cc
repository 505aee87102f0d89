/*
 * Answers a restore's requests from tables held in memory. The constructor registers fixed answers
 * for the ping and the schema and sends page requests to Pull, which finds the table, turns the
 * cursor into a row position and writes the rows from there on. Finished pages stay in answers_,
 * guarded by mu_ because FakeWeb may call Pull from several threads. The handler captures this
 * object's pointer, so the object must outlive the last page request.
 */
#include "tests/support/page_server.h"

#include <charconv>

#include <fmt/format.h>

#include "cipher/cipher.h"

namespace ovrin::testing {

namespace {

using base::RawJson;

// Where a row stands against a local-resume value: integers by value, "$SYNC$B64$" text by its
// bytes, other text by its bytes.
std::string SortKey(const RawJson& v) {
  if (v.kind == RawJson::Kind::kNumber) {
    int64_t n = 0;
    std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    // Padding makes text order equal number order, and adding 2^62 keeps negatives in line: -1
    // becomes 04611686018427387903 and 0 becomes 04611686018427387904. This holds from -2^62 to
    // just below 2^62.
    return fmt::format("{:020d}", n + (int64_t{1} << 62));
  }
  if (v.text.rfind("$SYNC$B64$", 0) == 0) return cipher::Base64Decode(v.text.substr(10)).value_or("");
  return v.text;
}

}  // namespace

PageServer::PageServer(FakeWeb& web, std::vector<SourceTable> tables, std::chrono::milliseconds page_delay)
    : tables_(std::move(tables)), delay_(page_delay) {
  web.Always("/api/v1/ping", Answer{200, R"({"pong":true})"});
  RawJson schemas;
  schemas.kind = RawJson::Kind::kArray;
  for (const auto& t : tables_) {
    RawJson e = RawJson::Object();
    e.members.emplace_back("table", RawJson::String(t.name));
    RawJson keys;
    keys.kind = RawJson::Kind::kArray;
    for (const auto& k : t.keys) keys.items.push_back(RawJson::String(k));
    e.members.emplace_back("primary_keys", std::move(keys));
    e.members.emplace_back("create_sql", RawJson::String(t.create_sql));
    e.members.emplace_back("row_count", RawJson::Number(std::to_string(t.rows.size())));
    schemas.items.push_back(std::move(e));
  }
  web.Always("/api/v1/sync/pull/schema",
             Answer{200, R"({"ok":true,"schemas":)" + base::WriteRawJSON(schemas, false) + "}"});
  web.Handle("/api/v1/sync/pull", [this](const Recorded& r) { return Pull(r); });
}

Answer PageServer::Pull(const Recorded& request) const {
  auto body = base::ParseRawJSON(request.body);
  if (!body || !body->is_object()) return Answer{400, R"({"ok":false,"error":"corpo inválido"})"};
  const RawJson* table = body->Find("table");
  const SourceTable* t = nullptr;
  for (const auto& candidate : tables_) {
    if (table != nullptr && candidate.name == table->text) t = &candidate;
  }
  if (t == nullptr) return Answer{404, R"({"ok":false,"error":"tabela desconhecida"})"};
  int64_t limit = 100;
  if (const RawJson* l = body->Find("limit"))
    std::from_chars(l->text.data(), l->text.data() + l->text.size(), limit);
  size_t pos = 0;
  const RawJson* cursor = body->Find("cursor");
  if (cursor != nullptr && cursor->is_object()) {
    if (const RawJson* p = cursor->Find("pos")) {
      std::from_chars(p->text.data(), p->text.data() + p->text.size(), pos);
    } else if (t->keys.size() == 1 && cursor->Find(t->keys.front()) != nullptr) {
      // The loop below skips rows up to the cursor, relying on key order: with keys 1, 2, 5, 9 and
      // cursor 5, pos becomes 3 and the page starts at 9.
      const std::string after = SortKey(*cursor->Find(t->keys.front()));
      while (pos < t->rows.size() && SortKey(*t->rows[pos].Find(t->keys.front())) <= after) ++pos;
    }
  }
  const bool first = cursor == nullptr || cursor->kind == RawJson::Kind::kNull;
  // The key includes first because a missing cursor and {"pos":0} start at the same row, but only
  // the former gets total_rows.
  const std::string key = fmt::format("{}\n{}\n{}\n{}", t->name, pos, limit, first);
  {
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(key); it != answers_.end()) return Answer{200, it->second, delay_};
  }
  // With 250 rows, pos 200 and limit 100, end is 250 and has_more is false.
  const size_t end = std::min(t->rows.size(), pos + static_cast<size_t>(limit));
  std::string out = R"({"ok":true,"rows":[)";
  for (size_t i = pos; i < end; ++i) {
    if (i > pos) out += ',';
    base::AppendRawJSON(out, t->rows[i], false);
  }
  out += fmt::format(R"(],"has_more":{},"next_cursor":{{"pos":{}}})", end < t->rows.size(), end);
  if (first) out += fmt::format(R"(,"total_rows":{})", t->rows.size());
  out += "}";
  // The page was built unlocked, so two threads may both store it; the text is the same.
  std::lock_guard lock(mu_);
  answers_[key] = out;
  return Answer{200, out, delay_};
}

}  // namespace ovrin::testing
