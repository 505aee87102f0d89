// The push pass's deletes: the keys recorded in sinc_exclusoes go to the service before the
// table's pending rows.
#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "schemadiscover/schemadiscover.h"
#include "syncbinary/syncbinary.h"
#include "syncrun/mark.h"
#include "syncrun/runner.h"

namespace ovrin::syncrun {

namespace {

// Keys looked up in the table per statement when checking which deleted rows exist again.
constexpr size_t kLookupKeys = 500;

bool NoQueue(const Error& e) { return e.code() == db::kNoSuchTable; }

struct Record {
  uint64_t id = 0;
  std::string text;                // the key text as recorded
  std::vector<std::string> cells;  // its cells' bytes
};

// A cell of the key object, as a push carries the row's cell.
Status AppendKeyCell(std::string& out, const tracking::KeyColumn& c, const std::string& bytes) {
  if (c.kind == tracking::KeyKind::kInteger) {
    const char* end = bytes.data() + bytes.size();
    int64_t i = 0;
    uint64_t u = 0;
    if (auto r = std::from_chars(bytes.data(), end, i); r.ec == std::errc() && r.ptr == end && !bytes.empty()) {
      fmt::format_to(std::back_inserter(out), "{}", i);
      return {};
    }
    if (auto r = std::from_chars(bytes.data(), end, u); r.ec == std::errc() && r.ptr == end && !bytes.empty()) {
      fmt::format_to(std::back_inserter(out), "{}", u);
      return {};
    }
    return Fail(fmt::format("valor de chave inteira inválido na coluna {}: {}", c.name, base::ClipForLog(bytes)));
  }
  base::AppendJSONString(out, syncbinary::EncodeCell(bytes, c.kind == tracking::KeyKind::kBytes));
  return {};
}

db::Param KeyParam(const tracking::KeyColumn& c, const std::string& bytes) {
  return c.kind == tracking::KeyKind::kBytes ? db::Param::Bytes(bytes) : db::Param::Text(bytes);
}

std::string IdList(const std::vector<uint64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) fmt::format_to(std::back_inserter(out), "{}{}", i > 0 ? "," : "", ids[i]);
  return out;
}

// The key texts, among `records`, of rows that exist in the table now, compared byte for byte.
Result<std::set<std::string>> ExistingKeys(db::Session& session, const std::string& table,
                                           const std::vector<tracking::KeyColumn>& key,
                                           const std::vector<Record>& records) {
  std::set<std::string> found;
  for (size_t start = 0; start < records.size(); start += kLookupKeys) {
    const size_t end = std::min(records.size(), start + kLookupKeys);
    std::vector<db::Param> params;
    std::string where;
    if (key.size() == 1) {
      where = fmt::format("{} IN ({})", db::QuoteIdent(key[0].name), placeholders(end - start));
      for (size_t r = start; r < end; ++r) params.push_back(KeyParam(key[0], records[r].cells[0]));
    } else {
      for (size_t r = start; r < end; ++r) {
        where += r > start ? " OR (" : "(";
        for (size_t c = 0; c < key.size(); ++c) {
          where += fmt::format("{}{} = ?", c > 0 ? " AND " : "", db::QuoteIdent(key[c].name));
          params.push_back(KeyParam(key[c], records[r].cells[c]));
        }
        where += ")";
      }
    }
    auto rs = session.Query(fmt::format("SELECT {} FROM {} WHERE {}", tracking::KeyTextSQL(key, "t"),
                                        db::QuoteIdent(table) + " AS t", where),
                            params);
    if (!rs) return Fail(std::move(rs.error()));
    for (const auto& row : rs->rows) found.insert(row[0].bytes);
  }
  return found;
}

std::string DeletesBody(const config::Config& cfg, const std::string& origem, const std::string& table,
                        const std::vector<tracking::KeyColumn>& key, const std::vector<const Record*>& records,
                        std::vector<uint64_t>& bad) {
  // Members in byte order, as in a push.
  std::vector<size_t> order(key.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a].name < key[b].name; });
  std::string out = R"({"empresa_sync_token":)";
  base::AppendJSONString(out, cfg.API.EmpresaSyncToken);
  out += R"(,"empresa_vok_codigo":)";
  fmt::format_to(std::back_inserter(out), "{}", cfg.API.EmpresaVokCodigo);
  out += R"(,"keys":[)";
  bool first_key = true;
  for (const Record* r : records) {
    std::string obj = "{";
    bool ok = true;
    for (size_t n = 0; n < order.size() && ok; ++n) {
      const size_t c = order[n];
      if (n > 0) obj += ',';
      base::AppendJSONString(obj, key[c].name);
      obj += ':';
      ok = AppendKeyCell(obj, key[c], r->cells[c]).has_value();
    }
    if (!ok) {
      bad.push_back(r->id);
      continue;
    }
    if (!first_key) out += ',';
    first_key = false;
    out += obj + '}';
  }
  out += R"(],"sync_origem":)";
  base::AppendJSONString(out, origem);
  out += R"(,"table":)";
  base::AppendJSONString(out, table);
  out += '}';
  return out;
}

}  // namespace

Result<std::vector<std::string>> pendingDeleteTables(db::Session& session) {
  auto rs = session.Query("SELECT DISTINCT `tabela` FROM `sinc_exclusoes` WHERE `sinc_status` = 0");
  if (!rs) {
    if (NoQueue(rs.error())) return std::vector<std::string>{};
    return FailWrap("erro ao ler sinc_exclusoes", rs.error());
  }
  std::vector<std::string> out;
  for (const auto& row : rs->rows) out.push_back(row[0].bytes);
  return out;
}

Result<int64_t> pruneDeletes(db::Session& session, int days) {
  const db::Param params[] = {db::Param::Int(days)};
  auto rs = session.Query("DELETE FROM `sinc_exclusoes` WHERE `sinc_criado_em` < NOW() - INTERVAL ? DAY", params);
  if (!rs) {
    if (NoQueue(rs.error())) return 0;
    return FailWrap("erro ao limpar sinc_exclusoes", rs.error());
  }
  return static_cast<int64_t>(rs->affected_rows);
}

Result<int64_t> syncDeletes(db::Session& session, httpclient::Client& client, const config::Config& cfg,
                            const std::string& deletes_url, const std::string& origem, int64_t batch_limit,
                            const config::TableSpec& table, const std::string& recorded,
                            const schemadiscover::Catalogue* catalogue) {
  auto columns = schemadiscover::TableColumns(session, table.Table, catalogue);
  if (!columns) return FailWrap(fmt::format("erro ao ler colunas de {}", table.Table), columns.error());
  std::string why;
  const std::vector<tracking::KeyColumn> key = schemadiscover::KeyColumns(*columns, table.PKColumns(), why);
  if (key.empty()) {
    return Fail(fmt::format("[{}] exclusões não enviadas: {}", table.Table, why), ErrorKind::kInvalid);
  }

  auto mark = [&](const std::vector<uint64_t>& ids, const std::string& message) -> Status {
    if (ids.empty()) return {};
    const db::Param params[] = {db::Param::Text(std::string(base::TruncateUTF8(message, 500)))};
    auto r = session.Query(fmt::format("UPDATE `sinc_exclusoes` SET `sinc_status` = 9, `sinc_erro_msg` = ? "
                                       "WHERE `id` IN ({})",
                                       IdList(ids)),
                           params);
    if (!r) return FailWrap(fmt::format("[{}] erro ao marcar exclusões recusadas", table.Table), r.error());
    return {};
  };
  auto remove = [&](const std::vector<uint64_t>& ids) -> Status {
    if (ids.empty()) return {};
    auto r = session.Exec(fmt::format("DELETE FROM `sinc_exclusoes` WHERE `id` IN ({})", IdList(ids)));
    if (!r) return FailWrap(fmt::format("[{}] erro ao remover exclusões enviadas", table.Table), r.error());
    return {};
  };

  // Up to the last record present when the table's turn began: deletes made meanwhile wait for
  // the next pass, and the loop ends.
  const db::Param name_param[] = {db::Param::Text(recorded)};
  auto last = session.Query("SELECT MAX(`id`) FROM `sinc_exclusoes` WHERE `sinc_status` = 0 AND `tabela` = ?",
                            name_param);
  if (!last) return FailWrap(fmt::format("[{}] erro ao ler sinc_exclusoes", table.Table), last.error());
  if (last->rows.empty() || last->rows[0].empty() || last->rows[0][0].is_null()) return 0;
  auto last_id = last->rows[0][0].ToInt64();
  if (!last_id) return Fail(std::move(last_id.error()));

  int64_t sent = 0;
  uint64_t after = 0;
  for (;;) {
    const db::Param params[] = {db::Param::Text(recorded), db::Param::UInt(after),
                                db::Param::Int(*last_id), db::Param::Int(batch_limit)};
    auto rs = session.Query(
        "SELECT `id`, `chave` FROM `sinc_exclusoes` WHERE `sinc_status` = 0 AND `tabela` = ? AND `id` > ? AND "
        "`id` <= ? ORDER BY `id` LIMIT ?",
        params);
    if (!rs) return FailWrap(fmt::format("[{}] erro ao ler sinc_exclusoes", table.Table), rs.error());
    if (rs->rows.empty()) break;

    std::vector<Record> records;
    std::vector<uint64_t> bad;
    for (const auto& row : rs->rows) {
      auto id = row[0].ToInt64();
      if (!id) return Fail(std::move(id.error()));
      after = static_cast<uint64_t>(*id);
      auto cells = tracking::DecodeKeyText(row[1].bytes, key.size());
      if (!cells) {
        bad.push_back(after);
        continue;
      }
      records.push_back({after, row[1].bytes, std::move(*cells)});
    }
    auto existing = ExistingKeys(session, table.Table, key, records);
    if (!existing) return FailWrap(fmt::format("[{}] erro ao conferir exclusões", table.Table), existing.error());
    std::vector<uint64_t> obsolete, ids;
    std::vector<const Record*> sending;
    for (const auto& r : records) {
      if (existing->count(r.text) > 0) {
        obsolete.push_back(r.id);
      } else {
        sending.push_back(&r);
      }
    }
    if (auto st = remove(obsolete); !st) return Fail(std::move(st.error()));
    std::vector<uint64_t> unsendable;
    const std::string body = DeletesBody(cfg, origem, table.Table, key, sending, unsendable);
    for (const Record* r : sending) {
      if (std::find(unsendable.begin(), unsendable.end(), r->id) == unsendable.end()) ids.push_back(r->id);
    }
    bad.insert(bad.end(), unsendable.begin(), unsendable.end());
    if (auto st = mark(bad, "chave registrada ilegível"); !st) return Fail(std::move(st.error()));
    if (ids.empty()) continue;

    httpclient::Reply posted = client.PostEncoded(deletes_url, body);
    if (!posted) {
      (void)mark(ids, posted.error().message());
      return FailWrap(fmt::format("[{}] falha HTTP ao enviar exclusões", table.Table), posted.error());
    }
    const httpclient::Response& reply = *posted;
    if (reply.status < 200 || reply.status > 299) {
      if (!isSyncPausedResponse(reply.status, reply.body)) (void)mark(ids, reply.body);
      return Fail(fmt::format("[{}] exclusões: HTTP {}: {}", table.Table, reply.status,
                              base::ClipForLog(reply.body)));
    }
    auto parsed = base::ParseJSON(reply.body);
    const bool ok = parsed && parsed->is_object() && parsed->contains("ok") && (*parsed)["ok"].is_boolean() &&
                    (*parsed)["ok"].get<bool>();
    if (!ok) {
      (void)mark(ids, reply.body);
      return Fail(fmt::format("[{}] exclusões: resposta inesperada: {}", table.Table, base::ClipForLog(reply.body)));
    }
    if (auto st = remove(ids); !st) return Fail(std::move(st.error()));
    sent += static_cast<int64_t>(ids.size());
  }
  return sent;
}

}  // namespace ovrin::syncrun
