#include "syncrun/runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "logx/logx.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/system.h"
#include "runframe/runframe.h"
#include "runlock/runlock.h"
#include "schemadiscover/schemadiscover.h"
#include "syncbinary/syncbinary.h"
#include "syncrun/mark.h"

namespace ovrin::syncrun {

namespace {

constexpr size_t kMaxMessage = 500;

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

std::string Cut(const std::string& s) { return std::string(base::TruncateUTF8(s, kMaxMessage)); }

}  // namespace

std::string buildOrigem(const config::Config& cfg, const std::string& script) {
  std::string fixed = base::TrimCopy(cfg.SyncOrigem);
  if (!fixed.empty()) return fixed;
  std::vector<std::string> items;
  if (std::string v = platform::GetEnv("COMPUTERNAME"); !v.empty()) items.push_back("hostname=" + v);
  if (std::string v = platform::GetEnv("HOSTNAME"); !v.empty()) items.push_back("node=" + v);
  items.push_back(std::string("os=") + platform::OSName());
  items.push_back("vanta=" + platform::CompilerName());
  items.push_back("script=Agente Vanta/" + script);
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "; ";
    out += items[i];
  }
  return out;
}

bool isSyncPausedResponse(long status, std::string_view body) {
  if (status == 503) return true;
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("code");
  return it != parsed->end() && it->is_string() && it->get<std::string>() == "sync_paused";
}

bool isPushAccepted(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("ok");
  return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

std::string buildPushBody(const config::Config& cfg, const std::string& origem,
                          const config::TableSpec& table, const std::vector<std::string>& columns,
                          const std::vector<std::vector<db::Value>>& rows,
                          const std::set<std::string>& byte_columns) {
  // Members of every object in ascending byte order: the row members once, up front.
  std::vector<size_t> order(columns.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return columns[a] < columns[b]; });
  std::vector<std::string> keys(columns.size());
  std::vector<bool> is_byte(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    base::AppendJSONString(keys[i], columns[i]);
    keys[i] += ':';
    is_byte[i] = byte_columns.count(columns[i]) > 0;
  }
  const std::vector<std::string> pk = table.PKColumns();

  std::string out;
  out.reserve(rows.size() * columns.size() * 24 + 256);
  out += R"({"batches":[{"primary_key":)";
  base::AppendJSONString(out, pk.empty() ? "" : pk.front());
  if (pk.size() > 1) {
    out += R"(,"primary_keys":[)";
    for (size_t i = 0; i < pk.size(); ++i) {
      if (i > 0) out += ',';
      base::AppendJSONString(out, pk[i]);
    }
    out += ']';
  }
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
  out += R"(],"table":)";
  base::AppendJSONString(out, table.Table);
  out += R"(}],"empresa_sync_token":)";
  base::AppendJSONString(out, cfg.API.EmpresaSyncToken);
  out += R"(,"empresa_vok_codigo":)";
  fmt::format_to(std::back_inserter(out), "{}", cfg.API.EmpresaVokCodigo);
  out += R"(,"sync_origem":)";
  base::AppendJSONString(out, origem);
  out += '}';
  return out;
}

Result<std::vector<bool>> tablesWithPending(db::Session& session, const std::vector<config::TableSpec>& tables) {
  std::vector<bool> pending(tables.size(), false);
  for (size_t start = 0; start < tables.size(); start += kProbeTables) {
    const size_t end = std::min(tables.size(), start + kProbeTables);
    std::string sql;
    for (size_t i = start; i < end; ++i) {
      // The condition on a line of its own: a "--" comment in it ends with its line.
      fmt::format_to(std::back_inserter(sql), "{}SELECT {} FROM DUAL WHERE EXISTS (SELECT 1 FROM {} WHERE ({}\n))",
                     i > start ? " UNION ALL " : "", i, db::QuoteIdent(tables[i].Table), tables[i].WherePending);
    }
    auto rs = session.Query(sql);
    if (!rs) return Fail(std::move(rs.error()));
    for (const auto& row : rs->rows) {
      auto i = row.empty() ? Result<int64_t>(-1) : row[0].ToInt64();
      if (!i || *i < static_cast<int64_t>(start) || *i >= static_cast<int64_t>(end)) {
        return Fail("resposta inesperada ao procurar linhas pendentes", ErrorKind::kInvalid);
      }
      pending[static_cast<size_t>(*i)] = true;
    }
  }
  return pending;
}

Status syncTable(db::Session& session, httpclient::Client& client, const config::Config& cfg,
                 const std::string& push_url, const std::string& origem, int64_t batch_limit,
                 const config::TableSpec& table, const std::string& work_dir, int64_t deleted,
                 const schemadiscover::Catalogue* catalogue) {
  const std::vector<std::string> pk = table.PKColumns();
  auto columns = schemadiscover::TableColumns(session, table.Table, catalogue);
  if (!columns) {
    return FailWrap(fmt::format("erro ao ler colunas binárias de {}", table.Table), columns.error());
  }
  const std::set<std::string> byte_columns = schemadiscover::ByteColumns(*columns);
  const std::vector<std::string> keep_columns = schemadiscover::OnUpdateColumns(*columns);
  // The binary protocol: FLOAT values arrive exactly as stored (the text protocol rounds them to
  // six digits), and the marking's re-read compares like with like.
  db::Session::Stage stage = db::Session::Stage::kRun;
  auto read = session.QueryExact(
      fmt::format("SELECT * FROM {} WHERE {} ORDER BY {} LIMIT {}", db::QuoteIdent(table.Table),
                  table.WherePending, table.OrderBy, batch_limit),
      {}, &stage);
  if (!read) {
    if (stage == db::Session::Stage::kRead) return Fail(std::move(read.error()));
    return FailWrap(fmt::format("erro ao ler {}", table.Table), read.error());
  }
  if (read->rows.empty()) {
    if (deleted > 0) {
      logx::Success(work_dir, table.Table,
                    fmt::format("[{}] sincronizadas 0 linha(s), {} exclusão(ões).", table.Table, deleted));
    } else {
      platform::WriteOut(fmt::format("[{}] nada pendente.\n", table.Table));
    }
    return {};
  }
  // The marking finds the rows by these columns: unless they name one row each, it would mark
  // rows that were never sent.
  auto whole_key = schemadiscover::isRowKey(session, table.Table, pk);
  if (!whole_key) return FailWrap(fmt::format("erro ao ler as chaves de {}", table.Table), whole_key.error());
  if (!*whole_key) {
    return Fail(
        fmt::format("[{}] a chave configurada ({}) não é a PRIMARY KEY nem uma chave UNIQUE de colunas "
                    "NOT NULL da tabela; nada foi enviado (corrija primary_key/primary_keys em tables)",
                    table.Table, fmt::join(pk, ", ")),
        ErrorKind::kInvalid);
  }
  Batch batch{std::move(read->columns), std::move(read->rows)};
  const std::string body = buildPushBody(cfg, origem, table, batch.columns, batch.rows, byte_columns);
  httpclient::Reply posted = client.PostEncoded(push_url, body);

  auto mark_failed = [&](const std::string& message) {
    (void)markRowStatus(session, table.Table, pk, table.ErrorColumn, tracking::Status::kFailed, batch,
                        Cut(message), keep_columns);
  };
  if (!posted) {
    mark_failed(posted.error().message());
    return FailWrap(fmt::format("[{}] falha HTTP", table.Table), posted.error());
  }
  const httpclient::Response& reply = *posted;
  if (reply.status < 200 || reply.status > 299) {
    if (!isSyncPausedResponse(reply.status, reply.body)) mark_failed(reply.body);
    return Fail(fmt::format("[{}] HTTP {}: {}", table.Table, reply.status, base::ClipForLog(reply.body)));
  }
  if (!isPushAccepted(reply.body)) {
    mark_failed(reply.body);
    return Fail(fmt::format("[{}] resposta inesperada: {}", table.Table, base::ClipForLog(reply.body)));
  }
  auto marked = markRowStatus(session, table.Table, pk, table.ErrorColumn, tracking::Status::kSynced, batch,
                              "", keep_columns);
  if (!marked) return Fail(std::move(marked.error()));
  logx::Success(work_dir, table.Table,
                deleted > 0 ? fmt::format("[{}] sincronizadas {} linha(s), {} exclusão(ões).", table.Table, *marked,
                                          deleted)
                            : fmt::format("[{}] sincronizadas {} linha(s).", table.Table, *marked));
  if (const size_t left = batch.rows.size() - *marked; left > 0) {
    logx::AgentError(work_dir, fmt::format("[{}] {} linha(s) enviada(s) mudaram durante o envio e continuam "
                                           "pendentes; vão na próxima sincronização.",
                                           table.Table, left));
  }
  return {};
}

int Runner::Run(const config::Config& cfg) const {
  auto lock = runlock::TryAcquireSync(WorkDir);
  if (!lock) {
    logx::Error(WorkDir, "", "Erro ao verificar lock de sincronização: " + lock.error().message());
    return 1;
  }
  if (!lock->has_value()) {
    logx::SyncAlreadyRunning(WorkDir, "Sincronização já em execução; nova execução ignorada.");
    return 2;
  }
  // Declared after the lock: the database is closed and the logs pruned before it is given back.
  runframe::Frame frame(WorkDir, nullptr, /*prune_logs=*/true);
  auto fail = [&](const std::string& message) {
    logx::Error(WorkDir, "", message);
    return 1;
  };

  auto spec = runframe::ConnectionSpec(cfg, Limits);
  if (!spec) return fail(spec.error().message());
  const std::string push_url = config::ResolvePushURL(cfg.API);
  std::optional<httpclient::Client> own_client;
  httpclient::Client* client = Client;
  if (client == nullptr) client = &own_client.emplace(std::chrono::seconds(120));

  httpclient::PingResult ping = httpclient::PingOK(*client, push_url);
  if (!ping.alive) return fail(httpclient::ReachabilityMessage(push_url, ping.status, ping.body));
  auto opened = frame.OpenSession(*spec, runframe::kPushTexts);
  if (!opened) return fail(opened.error().message());
  db::Session& session = **opened;

  const std::string origem = buildOrigem(cfg, Script);
  // The catalogue once for the whole pass; should it fail, each table asks for its own part.
  std::optional<schemadiscover::Catalogue> catalogue;
  if (auto read = schemadiscover::Catalogue::Read(session)) catalogue = std::move(*read);
  const schemadiscover::Catalogue* known = catalogue ? &*catalogue : nullptr;
  auto tables = cfg.ResolveRunTables(session, known);
  if (!tables) return fail(tables.error().error.message());
  for (const auto& w : tables->warnings) logx::AgentError(WorkDir, w);

  bool failed = false;
  // Deletes: sent to a service that takes them, each table's before its rows, so that a row
  // deleted and inserted again ends present; kept for 30 days for one that does not.
  std::vector<std::string> delete_tables;
  if (ping.deletes) {
    auto pending = pendingDeleteTables(session);
    if (pending) {
      delete_tables = std::move(*pending);
    } else {
      logx::Error(WorkDir, "", pending.error().message());
      failed = true;
    }
  } else if (auto pruned = pruneDeletes(session, kDeleteKeepDays); !pruned) {
    logx::AgentError(WorkDir, pruned.error().message());
  }
  const std::string deletes_url = config::ResolveDeletesURL(cfg.API);
  // Tables with nothing pending are known from a few statements; if those fail (a missing table,
  // a condition that does not parse), every table is read and fails by itself as it would.
  auto probed = tablesWithPending(session, tables->tables);
  for (size_t t = 0; t < tables->tables.size(); ++t) {
    const auto& table = tables->tables[t];
    int64_t deleted = 0;
    for (const auto& recorded : delete_tables) {
      if (!base::EqualFoldASCII(recorded, base::Trim(table.Table))) continue;
      auto sent = syncDeletes(session, *client, cfg, deletes_url, origem, cfg.BatchLimit, table, recorded, known);
      if (!sent) {
        logx::Error(WorkDir, table.Table, sent.error().message());
        failed = true;
        break;
      }
      deleted += *sent;
    }
    if (probed && !(*probed)[t] && deleted == 0) {
      platform::WriteOut(fmt::format("[{}] nada pendente.\n", table.Table));
      continue;
    }
    auto st = syncTable(session, *client, cfg, push_url, origem, cfg.BatchLimit, table, WorkDir, deleted, known);
    if (!st) {
      logx::Error(WorkDir, table.Table, st.error().message());
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace ovrin::syncrun
