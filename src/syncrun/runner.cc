#include "syncrun/runner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ident.h"
#include "base/text.h"
#include "logx/logx.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/system.h"
#include "platform/times.h"
#include "runframe/runframe.h"
#include "runlock/runlock.h"
#include "schemadiscover/schemadiscover.h"
#include "setupsync/setupsync.h"
#include "syncrun/mark.h"
#include "syncrun/report.h"
#include "syncrun/requeue.h"
#include "syncrun/schemacache.h"
#include "syncrun/verify.h"
#include "syncrun/whole.h"
#include "tracking/queue.h"
#include "webapi/addresses.h"
#include "webapi/answers.h"

namespace ovrin::syncrun {

namespace {

constexpr size_t kMaxMessage = 500;

std::string Cut(const std::string& s) { return std::string(base::TruncateUTF8(s, kMaxMessage)); }

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

Result<std::vector<bool>> TablesWithPending(db::Session& session, const std::vector<config::TableSpec>& tables) {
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

Result<size_t> syncTable(const Pass& pass, const config::TableSpec& table, TableTurn& turn) {
  db::Session& session = pass.session;
  const std::vector<std::string> pk = table.PKColumns();
  if (turn.batch_size < 1) turn.batch_size = pass.batch_limit;
  const int64_t limit = turn.batch_size;
  turn.more = false;
  if (!turn.prepared) {
    auto columns = schemadiscover::TableColumns(session, table.Table, pass.catalogue);
    if (!columns) {
      return FailWrap(fmt::format("erro ao ler colunas binárias de {}", table.Table), columns.error());
    }
    turn.byte_columns = schemadiscover::ByteColumns(*columns);
    turn.keep_columns = schemadiscover::OnUpdateColumns(*columns);
    turn.bit_columns.clear();
    turn.column_charsets.clear();
    for (const auto& c : *columns) {
      if (c.type == "bit") turn.bit_columns.insert(c.name);
      // The server's own names of character sets: letters and digits; anything else is not written.
      const bool word = !c.charset.empty() && std::ranges::all_of(c.charset, [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
      });
      if (word && c.charset != "utf8mb4" && c.charset != "binary") turn.column_charsets[c.name] = c.charset;
    }
  }
  // The binary protocol: FLOAT values arrive exactly as stored (the text protocol rounds them to
  // six digits), and the marking's re-read compares like with like.
  db::Session::Stage stage = db::Session::Stage::kRun;
  auto read = session.QueryExact(
      fmt::format("SELECT * FROM {} WHERE {} ORDER BY {} LIMIT {}", db::QuoteIdent(table.Table),
                  table.WherePending, table.OrderBy, limit),
      {}, &stage);
  if (!read) {
    if (stage == db::Session::Stage::kRead) return Fail(std::move(read.error()));
    return FailWrap(fmt::format("erro ao ler {}", table.Table), read.error());
  }
  if (read->rows.empty()) {
    if (turn.batches == 0 && turn.deleted == 0) platform::WriteOut(fmt::format("[{}] nada pendente.\n", table.Table));
    return 0;
  }
  if (!turn.prepared) {
    // The marking finds the rows by these columns: unless they name one row each, it would mark
    // rows that were never sent.
    auto whole_key = schemadiscover::IsRowKey(session, table.Table, pk);
    if (!whole_key) return FailWrap(fmt::format("erro ao ler as chaves de {}", table.Table), whole_key.error());
    if (!*whole_key) {
      return Fail(
          fmt::format("[{}] a chave configurada ({}) não é a PRIMARY KEY nem uma chave UNIQUE de colunas "
                      "NOT NULL da tabela; nada foi enviado (corrija primary_key/primary_keys em tables)",
                      table.Table, fmt::join(pk, ", ")),
          ErrorKind::kInvalid);
    }
    turn.prepared = true;
  }
  Batch batch{std::move(read->columns), std::move(read->rows), turn.bit_columns, turn.byte_columns,
              turn.column_charsets};
  const size_t rows = batch.rows.size();
  const std::string body = webapi::PushBody(pass.shop, pass.origem, table, batch.columns, batch.rows, turn.byte_columns);
  const auto sent_at = std::chrono::steady_clock::now();
  const webapi::Posted posted = webapi::PostBatch(pass.client, pass.push_url, body);
  const auto took = std::chrono::steady_clock::now() - sent_at;
  // Too large for the service, or no answer in time: the same rows go again, halved.
  const bool too_large = posted.outcome == webapi::Posted::Outcome::kRefused && posted.status == 413;
  const bool timed_out = posted.outcome == webapi::Posted::Outcome::kTransport && !turn.shrunk_on_timeout &&
                         posted.error && posted.error->Is(ErrorKind::kTimeout);
  if (rows > 1 && (too_large || timed_out)) {
    turn.shrunk_on_timeout = turn.shrunk_on_timeout || timed_out;
    if (too_large) turn.ceiling = std::min<int64_t>(turn.ceiling, static_cast<int64_t>(rows) - 1);
    turn.batch_size = std::max<int64_t>(1, static_cast<int64_t>(rows) / 2);
    turn.more = true;
    logx::AgentError(pass.work_dir, fmt::format("[{}] lote de {} linha(s) {}; vai de novo com {}.", table.Table, rows,
                                                too_large ? "grande demais para o serviço (HTTP 413)"
                                                          : "sem resposta a tempo",
                                                turn.batch_size));
    return rows;
  }
  auto mark_failed = [&] {
    (void)markRowStatus(session, table.Table, pk, table.ErrorColumn, tracking::Status::kFailed, batch,
                        Cut(posted.Reason()), turn.keep_columns);
  };
  switch (posted.outcome) {
    case webapi::Posted::Outcome::kTransport:
      mark_failed();
      return FailWrap(fmt::format("[{}] falha HTTP", table.Table), *posted.error);
    case webapi::Posted::Outcome::kRefused:
      mark_failed();
      return Fail(fmt::format("[{}] {}", table.Table, posted.Refusal()));
    case webapi::Posted::Outcome::kPaused:
      return Fail(fmt::format("[{}] {}", table.Table, posted.Refusal()));
    case webapi::Posted::Outcome::kUnauthorized:
      // The shop's code or token, not the rows: they stay pending.
      return Fail(webapi::CredentialsRefused(posted));
    case webapi::Posted::Outcome::kWait:
      // The shop's share of the service is spent: the rows wait, neither synced nor in error.
      turn.wait = posted.wait;
      turn.more = true;
      return rows;
    case webapi::Posted::Outcome::kAccepted:
      break;
  }
  auto marked = markRowStatus(session, table.Table, pk, table.ErrorColumn, tracking::Status::kSynced, batch,
                              "", turn.keep_columns);
  if (!marked) return Fail(std::move(marked.error()));
  turn.marked += static_cast<int64_t>(*marked);
  ++turn.batches;
  const bool full = static_cast<int64_t>(rows) >= limit;
  if (took > kSlowAnswer || body.size() > kMaxBodyBytes) {
    turn.batch_size = std::max<int64_t>(1, limit / 2);
  } else if (full && took < kFastAnswer && body.size() < kGrowBodyBytes) {
    turn.batch_size = std::max<int64_t>(limit, std::min<int64_t>(turn.ceiling, limit * 2));
  }
  if (const size_t left = batch.rows.size() - *marked; left > 0) {
    logx::AgentError(pass.work_dir, fmt::format("[{}] {} linha(s) enviada(s) mudaram durante o envio e continuam "
                                                "pendentes; vão na próxima sincronização.",
                                                table.Table, left));
  }
  // A batch that marked nothing made no progress (every row changed in flight, or a pending
  // condition that still holds after the marking): the table waits for the next pass.
  turn.more = full && *marked > 0;
  return rows;
}

std::optional<int64_t> PendingCount(db::Session& session, const config::TableSpec& table) {
  // The condition on a line of its own: a "--" comment in it ends with its line.
  const std::string sql =
      fmt::format("SELECT COUNT(*) FROM {} WHERE ({}\n)", db::QuoteIdent(table.Table), table.WherePending);
  auto counted = session.Query(sql);
  if (!counted || counted->rows.empty() || counted->rows[0].empty()) return std::nullopt;
  auto n = counted->rows[0][0].ToInt64();
  if (!n) return std::nullopt;
  return *n;
}

std::string SuccessLine(const std::string& table, const TableTurn& turn, std::optional<int64_t> remaining) {
  std::string line = fmt::format("[{}] sincronizadas {} linha(s)", table, turn.marked);
  if (turn.deleted > 0) line += fmt::format(", {} exclusão(ões)", turn.deleted);
  if (turn.batches > 1 || remaining.value_or(0) > 0)
    line += fmt::format(" em {} lote(s); restam {}", turn.batches, remaining.value_or(0));
  return line + ".";
}

namespace {

// How one table's turn of verification ended.
enum class VerifyTurnEnd { kDone, kOutOfTime, kFailed };

// Verifies `table` from where `progress` stands until it is done or `deadline` passes. A finished
// table's line goes to the day's verification log and its drift to `queue.last`; a failure goes
// to `fail_table` as "[t] verificação interrompida: ...".
VerifyTurnEnd VerifyTurn(const Pass& pass, const std::string& work_dir, const config::TableSpec& table,
                         const std::string& url, VerifyProgress& progress, VerifyQueue& queue,
                         std::optional<std::chrono::steady_clock::time_point> deadline,
                         const std::function<void(const std::string&, const Error&)>& fail_table) {
  auto done = VerifyTable(pass, table, url, progress, deadline);
  if (!done) {
    fail_table(table.Table, Error::Wrap(fmt::format("[{}] verificação interrompida", table.Table), done.error()));
    return VerifyTurnEnd::kFailed;
  }
  if (!*done) return VerifyTurnEnd::kOutOfTime;
  logx::Verification(work_dir, DriftLine(table.Table, progress.drift));
  queue.last[std::string(base::Trim(table.Table))] = {WallMs(), progress.drift};
  return VerifyTurnEnd::kDone;
}

void SaveVerifyQueueOrLog(const std::string& work_dir, const VerifyQueue& queue) {
  if (auto saved = SaveVerifyQueue(work_dir, queue); !saved)
    logx::AgentError(work_dir, Error::Wrap("erro ao gravar log/verificacao.json", saved.error()).message());
}

}  // namespace

bool Runner::VerifySome(const Pass& pass, const config::Config& cfg, const std::vector<config::TableSpec>& tables,
                        const std::function<void(const std::string&, const Error&)>& fail_table) const {
  VerifyQueue queue = LoadVerifyQueue(WorkDir);
  const int64_t now_ms = WallMs();
  const int hour = platform::LocalTime(std::chrono::system_clock::now()).tm.tm_hour;
  if (cfg.SyncVerifyHours > 0 && queue.waiting.empty() && !queue.current &&
      now_ms - queue.last_all_ms >= cfg.SyncVerifyHours * 3600 * 1000 && (cfg.SyncVerifyHours < 24 || hour < 6)) {
    queue.all = true;
    queue.waiting = {"*"};
  }
  if (queue.waiting.empty() && !queue.current) return true;
  // "*": every table of the run, in its order.
  if (auto star = std::find(queue.waiting.begin(), queue.waiting.end(), "*"); star != queue.waiting.end()) {
    std::vector<std::string> expanded(queue.waiting.begin(), star);
    for (const auto& t : tables) {
      const std::string name(base::Trim(t.Table));
      if (std::find(expanded.begin(), expanded.end(), name) == expanded.end() && queue.current != name)
        expanded.push_back(name);
    }
    queue.waiting = std::move(expanded);
  }
  const std::string url = webapi::ResolveVerifyURL(cfg.API);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(cfg.SyncPassBudgetSeconds) / 3;
  bool ok = true;
  while (std::chrono::steady_clock::now() < deadline && !(ShouldStop && ShouldStop())) {
    if (!queue.current) {
      if (queue.waiting.empty()) break;
      queue.current = queue.waiting.front();
      queue.waiting.erase(queue.waiting.begin());
      queue.progress = {};
    }
    const auto spec = std::find_if(tables.begin(), tables.end(), [&](const config::TableSpec& t) {
      return base::EqualFoldASCII(base::Trim(t.Table), *queue.current);
    });
    if (spec == tables.end()) {  // no longer among the kit's tables
      queue.current.reset();
      continue;
    }
    const VerifyTurnEnd end = VerifyTurn(pass, WorkDir, *spec, url, queue.progress, queue, deadline, fail_table);
    if (end == VerifyTurnEnd::kOutOfTime) break;
    // Done, or given up for this round: the schedule's next turn tries a failed table again.
    if (end == VerifyTurnEnd::kFailed) ok = false;
    queue.current.reset();
  }
  if (queue.all && !queue.current && queue.waiting.empty()) {
    queue.all = false;
    queue.last_all_ms = WallMs();
  }
  SaveVerifyQueueOrLog(WorkDir, queue);
  return ok;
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
  const std::string push_url = webapi::ResolvePushURL(cfg.API);
  std::optional<httpclient::Client> own_client;
  httpclient::Client* client = Client;
  if (client == nullptr) client = &own_client.emplace(std::chrono::seconds(120));

  // Said at every pass until the address is mended: the shop's token and rows go in clear.
  const bool cleartext = httpclient::IsCleartextRemote(push_url);
  if (cleartext) logx::AgentError(WorkDir, CleartextWarning(push_url));

  webapi::PingResult ping = webapi::PingOK(*client, push_url);
  if (!ping.alive) return fail(webapi::ReachabilityMessage(push_url, ping.status, ping.body));

  // From here on the service hears how the pass went on the shop's side (when its ping takes the
  // state report): the pass's code, its tables' counts, errors and tracking.
  const auto started = std::chrono::steady_clock::now();
  const std::string origem = buildOrigem(cfg, Script);
  PassFacts facts;
  facts.clock_offset_s = ping.clock_offset_s;
  facts.cleartext = cleartext;
  db::Session* reached = nullptr;
  const schemadiscover::Catalogue* read_catalogue = nullptr;
  std::vector<config::TableSpec> report_tables;
  std::vector<bool> count_pending;
  auto finish = [&](int code) {
    if (!ping.state) return code;
    facts.code = code;
    facts.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const auto report = GatherState(WorkDir, reached, report_tables, count_pending, facts, read_catalogue);
    if (auto sent = SendState(*client, cfg, origem, report); !sent)
      logx::AgentError(WorkDir, Error::Wrap("Relatório de estado não enviado", sent.error()).message());
    return code;
  };
  auto fail_pass = [&](const std::string& message) {
    facts.error = message;
    return finish(fail(message));
  };
  auto fail_table = [&](const std::string& table, const Error& error) {
    const std::string& message = error.message();
    logx::Error(WorkDir, table, message);
    // The report names the table apart.
    const std::string prefix = "[" + table + "] ";
    facts.table_errors[table] = message.starts_with(prefix) ? message.substr(prefix.size()) : message;
    if (HeldByAnotherSession(error)) facts.held_tables.insert(table);
  };

  auto opened = frame.OpenSession(*spec, runframe::kPushTexts);
  if (!opened) return fail_pass(opened.error().message());
  db::Session& session = **opened;
  reached = &session;

  // The catalogue once for the whole pass; should it fail, each table asks for its own part. The
  // last pass's look at it serves while the server has run no statement that changes a schema
  // (the stamp is read first: a change made while this pass reads is seen by the next).
  const std::string where = fmt::format("{}:{}/{}", spec->host, spec->port, spec->database);
  auto stamp = schemadiscover::ReadSchemaStamp(session);
  const int64_t looked_ms = WallMs();
  std::optional<SchemaLook> kept;
  if (stamp) kept = LoadSchemaLook(WorkDir, where, *stamp, looked_ms);
  std::optional<schemadiscover::Catalogue> catalogue;
  if (kept) {
    catalogue = std::move(kept->catalogue);
  } else if (auto read = schemadiscover::Catalogue::Read(session)) {
    catalogue = std::move(*read);
  }
  if (catalogue) read_catalogue = &*catalogue;
  const Pass pass{session,
                  *client,
                  webapi::Credentials::Of(cfg.API),
                  origem,
                  push_url,
                  webapi::ResolveDeletesURL(cfg.API),
                  cfg.BatchLimit,
                  WorkDir,
                  catalogue ? &*catalogue : nullptr};
  auto tables = cfg.ResolveRunTables(session, pass.catalogue);
  if (!tables) return fail_pass(tables.error().error.message());
  // A service that takes only the old names gets no table whose name, or a column's, is another.
  if (!ping.any_names) {
    auto plain = [&](const std::string& table) {
      if (!base::IsIdentifier(base::Trim(table))) return false;
      if (pass.catalogue == nullptr) return true;
      return std::ranges::all_of(pass.catalogue->Columns(table),
                                 [](const schemadiscover::Column& c) { return base::IsIdentifier(c.name); });
    };
    constexpr const char* kOldNames = "nome fora do padrão de identificador (o serviço não aceita outros nomes)";
    std::erase_if(tables->tables, [&](const config::TableSpec& t) {
      if (plain(t.Table)) return false;
      tables->left_out.push_back({t.Table, kOldNames});
      return true;
    });
    for (auto& l : tables->left_out) {
      if (l.reason == schemadiscover::kNoPrimaryKey && !plain(l.table)) l.reason = kOldNames;
    }
  }
  // Tables without a primary key are copied whole by a service that takes them; every other
  // table left out is said on every pass and in the report, in the log once a day.
  std::vector<std::string> whole_tables;
  for (size_t i = 0; i < tables->left_out.size(); ++i) {
    const auto& l = tables->left_out[i];
    if (ping.whole && l.reason == schemadiscover::kNoPrimaryKey) {
      whole_tables.push_back(l.table);
      continue;
    }
    facts.left_out.push_back(l);
    const std::string line = l.Line();
    platform::WriteErr(line + "\n");
    logx::AgentErrorOncePerDay(WorkDir, line);
  }
  for (const auto& w : schemadiscover::OtherWarnings(tables->warnings, tables->left_out)) logx::AgentError(WorkDir, w);

  bool failed = false;
  // The tables' tracking, from the catalogue just read: triggers that went missing (an upgrade of
  // the shop's software drops them) are created again now, by the setup's own code and with its
  // lock care; a table without its tracking columns (dropped and created again) is not sent, and
  // the service hears of it through the report.
  std::vector<config::TableSpec> untracked;
  auto read_tracking = kept ? Result<std::map<std::string, Tracking>>(std::move(kept->tracking))
                            : ReadTracking(session, pass.catalogue);
  bool keep_look = false;
  if (auto& read = read_tracking) {
    const TrackingHealth health = CheckTracking(*read, tables->tables, pass.catalogue);
    // A look in which every table has its tracking is kept for the passes after this one; any
    // other fresh look replaces none (the kept one, if any, is older than what was just read).
    keep_look = stamp && catalogue && health.untracked.empty() && health.rearm.empty();
    if (!kept && keep_look) SaveSchemaLook(WorkDir, where, *stamp, looked_ms, SchemaLook{*catalogue, *read});
    for (auto it = health.untracked.rbegin(); it != health.untracked.rend(); ++it) {
      untracked.insert(untracked.begin(), tables->tables[*it]);
      tables->tables.erase(tables->tables.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    for (const auto& table : untracked) {
      const std::string line = UntrackedLine(table.Table);
      platform::WriteErr(line + "\n");
      logx::AgentErrorOncePerDay(WorkDir, line);
      facts.table_errors[table.Table] = line.substr(line.find("] ") + 2);
      failed = true;
    }
    facts.tracking = std::move(*read);
    if (!health.rearm.empty()) {
      const int prepared = setupsync::Runner{WorkDir, Limits, health.rearm, /*Quiet=*/true}.Run(cfg);
      for (const auto& table : health.rearm) {
        const char* what = health.app_unguarded.contains(table)
                               ? "trigger de UPDATE da aplicação sem a proteção contra as atualizações do agente"
                               : "gatilhos de rastreamento ausentes";
        logx::AgentError(WorkDir, prepared == 0 ? fmt::format("[{}] {}; recriados.", table, what)
                                                : fmt::format("[{}] {}; a recriação falhou (ver "
                                                              "Log_Sync_Atualiza_Tabelas_).",
                                                              table, what));
      }
      // Read again: what the report says is what the tables have now.
      facts.tracking.reset();
      if (auto again = ReadTracking(session, pass.catalogue)) facts.tracking = std::move(*again);
      if (prepared != 0) failed = true;
      // What the shop wrote while the triggers were away is found by comparing with the copy.
      if (prepared == 0) (void)QueueVerification(WorkDir, health.rearm);
    }
  }
  if (!kept && !keep_look) ForgetSchemaLook(WorkDir);
  report_tables = tables->tables;
  report_tables.insert(report_tables.end(), untracked.begin(), untracked.end());

  // Changes the triggers could not record (a cascade the shop's own statement kept them from
  // marking, error 1442, say): the tables noted are compared with the copy in this pass, and what
  // differs goes with it.
  bool verify_missed = false;
  if (auto missed = tracking::ReadMissed(session); !missed) {
    logx::AgentError(WorkDir, Error::Wrap(fmt::format("erro ao ler {}", tracking::kMissedTable), missed.error()).message());
  } else if (!missed->empty()) {
    std::vector<std::string> noted;
    for (const auto& m : *missed) {
      const bool ours = std::ranges::any_of(
          tables->tables, [&](const config::TableSpec& t) { return base::EqualFoldASCII(base::Trim(t.Table), m.table); });
      if (!ours) {
        (void)tracking::ClearMissed(session, m);
        continue;
      }
      noted.push_back(m.table);
      logx::AgentError(WorkDir, fmt::format("[{}] {} alteração(ões) que os gatilhos de rastreamento não puderam "
                                            "registrar (a instrução da loja impediu a marcação, como no erro 1442); "
                                            "a tabela é comparada com a cópia nesta passagem.",
                                            m.table, m.times));
    }
    if (!noted.empty() && !ping.verify) {
      logx::AgentErrorOncePerDay(WorkDir, "Alterações não registradas pelos gatilhos ficam sem envio: o serviço não "
                                          "compara tabelas (ping sem \"verificacao\").");
    } else if (!noted.empty()) {
      if (auto queued = QueueVerification(WorkDir, noted); !queued) {
        logx::AgentError(WorkDir, queued.error().message());
      } else {
        for (const auto& m : *missed) (void)tracking::ClearMissed(session, m);
        verify_missed = true;
      }
    }
  }

  // Asked for: the tables against the copy first, so that what differs goes with this pass.
  if (Verify) {
    const std::string only(base::Trim(VerifyOnly));
    const bool known = only.empty() || std::ranges::any_of(tables->tables, [&](const config::TableSpec& t) {
                         return base::EqualFoldASCII(base::Trim(t.Table), only);
                       });
    if (!ping.verify) {
      const std::string message = "Verificação não feita: o serviço não compara tabelas (ping sem \"verificacao\").";
      logx::Error(WorkDir, "", message);
      facts.error = message;
      failed = true;
    } else if (!known) {
      const std::string message = fmt::format("Verificação não feita: a tabela {} não está entre as tabelas do kit.", only);
      logx::Error(WorkDir, "", message);
      facts.error = message;
      failed = true;
    }
    const std::string url = webapi::ResolveVerifyURL(cfg.API);
    VerifyQueue queue = LoadVerifyQueue(WorkDir);
    for (const auto& table : ping.verify ? tables->tables : std::vector<config::TableSpec>{}) {
      if (!only.empty() && !base::EqualFoldASCII(base::Trim(table.Table), only)) continue;
      VerifyProgress progress;
      if (VerifyTurn(pass, WorkDir, table, url, progress, queue, std::nullopt, fail_table) != VerifyTurnEnd::kDone)
        failed = true;
    }
    if (ping.verify) SaveVerifyQueueOrLog(WorkDir, queue);
  } else if ((VerifyStep || verify_missed) && ping.verify) {
    if (!VerifySome(pass, cfg, tables->tables, fail_table)) failed = true;
  }
  // Deletes: sent to a service that takes them, each table's before its rows, so that a row
  // deleted and inserted again ends present; kept for 30 days for one that does not.
  std::vector<std::string> delete_tables;
  if (ping.deletes) {
    if (auto pending = tracking::QueuedDeleteTables(session)) {
      delete_tables = std::move(*pending);
    } else {
      const std::string message = Error::Wrap("erro ao ler sinc_exclusoes", pending.error()).message();
      logx::Error(WorkDir, "", message);
      facts.error = message;
      failed = true;
    }
  } else if (auto pruned = tracking::PruneDeleteQueue(session, kDeleteKeepDays); !pruned) {
    logx::AgentError(WorkDir, Error::Wrap("erro ao limpar sinc_exclusoes", pruned.error()).message());
  }
  // Rows an earlier version marked in error for a refusal of the shop's credentials wait again.
  if (auto st = RequeueCredentialMarks(session, WorkDir, tables->tables, pass.catalogue); !st)
    logx::AgentError(WorkDir, st.error().message());
  // Tables with nothing pending are known from a few statements; if those fail (a missing table,
  // a condition that does not parse), every table is read and fails by itself as it would.
  auto probed = TablesWithPending(session, tables->tables);
  if (probed) {
    count_pending = *probed;
    count_pending.resize(report_tables.size(), false);
  }
  if (probed) {
    // A backlog (the shop's existing rows after the setup, a busy hour) is said up front, with
    // its size: a count over the pending index of the tables that have pending rows.
    int64_t waiting = 0, with_rows = 0;
    for (size_t t = 0; t < tables->tables.size(); ++t) {
      if (!(*probed)[t]) continue;
      if (auto n = PendingCount(session, tables->tables[t])) {
        waiting += *n;
        ++with_rows;
      }
    }
    if (waiting > cfg.BatchLimit) {
      logx::Success(WorkDir, "", fmt::format("Fila: {} linha(s) pendente(s) em {} tabela(s).", waiting, with_rows));
    }
  }
  // A refusal of the shop's code and token is no table's: the pass ends, saying so once, and
  // every row and delete stays waiting for the credentials to be mended.
  std::optional<Error> credentials;
  auto table_failed = [&](const std::string& table, const Error& error) {
    if (!error.Is(ErrorKind::kCredentials)) return fail_table(table, error);
    if (!credentials) credentials = error;
  };
  if (!whole_tables.empty() && !credentials) {
    const WholeOutcome whole = SyncWholeTables(pass, whole_tables, cfg.SyncWholeTableMaxRows, table_failed, Verify);
    facts.left_out.insert(facts.left_out.end(), whole.left_out.begin(), whole.left_out.end());
    if (whole.failed) failed = true;
  }
  std::vector<TableTurn> turns(tables->tables.size());
  for (size_t t = 0; t < tables->tables.size() && !credentials; ++t) {
    const auto& table = tables->tables[t];
    TableTurn& turn = turns[t];
    for (const auto& recorded : delete_tables) {
      if (!base::EqualFoldASCII(recorded, base::Trim(table.Table))) continue;
      std::chrono::seconds wait{0};
      auto sent = SyncDeletes(pass, table, recorded, wait);
      if (!sent) {
        table_failed(table.Table, sent.error());
        failed = true;
        break;
      }
      turn.deleted += *sent;
      if (wait.count() > 0) turn.wait = std::max(turn.wait, wait);
    }
    if (probed && !(*probed)[t]) {
      if (turn.deleted == 0) platform::WriteOut(fmt::format("[{}] nada pendente.\n", table.Table));
      turn.done = true;
    }
  }

  // The rows drain in rounds, one batch of each table with rows left per round, so that a large
  // table does not hold the others back; until nothing is pending, the pass's time is up, or the
  // caller asks it to stop (each checked between batches). A service that asks the shop to wait
  // (429) is waited for within the budget, up to kMaxWaitInPass; a longer wait ends the pass.
  const std::chrono::seconds budget(cfg.SyncPassBudgetSeconds);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  bool out_of_time = false;
  std::chrono::seconds told_to_wait{0};
  auto asked_to_wait = [&](std::chrono::seconds wait) {
    for (auto& turn : turns) turn.wait = std::chrono::seconds(0);
    const auto until = std::chrono::steady_clock::now() + wait;
    if (wait > kMaxWaitInPass || until > deadline) {
      told_to_wait = wait;
      return false;
    }
    while (std::chrono::steady_clock::now() < until) {
      if (ShouldStop && ShouldStop()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(200)));
    }
    return true;
  };
  for (auto& turn : turns) {
    if (turn.wait.count() > 0 && !asked_to_wait(turn.wait)) out_of_time = true;
  }
  for (bool more = true; more && !out_of_time;) {
    more = false;
    for (size_t t = 0; t < tables->tables.size(); ++t) {
      TableTurn& turn = turns[t];
      if (turn.done) continue;
      if (std::chrono::steady_clock::now() >= deadline || (ShouldStop && ShouldStop())) {
        out_of_time = true;
        break;
      }
      const auto& table = tables->tables[t];
      auto read = syncTable(pass, table, turn);
      if (!read) {
        // A table that fails ends its turn for this pass: logged once.
        table_failed(table.Table, read.error());
        failed = true;
        turn.done = turn.failed = true;
        if (credentials) {
          out_of_time = true;  // no other table would be taken either
          break;
        }
      } else if (!turn.more) {
        turn.done = true;
      } else {
        more = true;
      }
      if (turn.wait.count() > 0 && !asked_to_wait(turn.wait)) {
        out_of_time = true;
        break;
      }
    }
  }
  int64_t left = 0;
  for (size_t t = 0; t < tables->tables.size(); ++t) {
    const TableTurn& turn = turns[t];
    const auto& table = tables->tables[t];
    std::optional<int64_t> remaining;
    if (!turn.done) remaining = PendingCount(session, table);
    left += remaining.value_or(0);
    if (turn.batches == 0 && (turn.deleted == 0 || turn.failed)) continue;
    logx::Success(WorkDir, table.Table, SuccessLine(table.Table, turn, remaining));
  }
  if (OnPending) OnPending(left);
  if (told_to_wait.count() > 0) {
    logx::Success(WorkDir, "",
                  fmt::format("Envio interrompido: o serviço pediu para aguardar {} s; as linhas restantes vão na "
                              "próxima.",
                              told_to_wait.count()));
  } else if (credentials) {
    if (OnCredentialsRefused) OnCredentialsRefused();
    const std::string message = credentials->message() + "; nenhuma linha foi marcada: continuam pendentes.";
    logx::Error(WorkDir, "", message);
    facts.error = message;
  } else if (out_of_time) {
    logx::Success(WorkDir, "",
                  ShouldStop && ShouldStop()
                      ? "Passagem interrompida a pedido; as linhas restantes vão na próxima."
                      : fmt::format("Passagem encerrada pelo limite de tempo ({} s); as linhas restantes vão na "
                                    "próxima.",
                                    budget.count()));
  }
  return finish(failed ? 1 : 0);
}

}  // namespace ovrin::syncrun
