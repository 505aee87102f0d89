/*
 * Collects the state of this installation and its tables and posts it to the service, after a pass
 * or while the service has it paused. ReadTracking finds which tables have the tracking columns
 * and triggers, and CheckTracking sorts the configured tables by what they lack. GatherState joins
 * that map with the row counts, the queued deletes and the stored verifications into one report,
 * which SendState posts; ReportPaused goes through the same two steps by itself. Most failed
 * queries leave a gap in the report instead of stopping it. Tables are matched without regard to
 * case, except in the caller's facts, which are looked up by the configured name as it stands.
 */
#include "syncrun/report.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "logx/logx.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/times.h"
#include "runframe/runframe.h"
#include "runframe/version.h"
#include "syncrun/runner.h"
#include "syncrun/verify.h"
#include "tracking/queue.h"
#include "tracking/tracking.h"
#include "webapi/addresses.h"
#include "webapi/answers.h"
#include "webapi/bodies.h"

namespace ovrin::syncrun {

namespace {

// Whether both names of a trigger pair are among `names` (lower case).
bool HasPair(const std::set<std::string>& names, const std::pair<std::string, std::string>& pair) {
  return names.contains(base::ToLowerASCII(pair.first)) && names.contains(base::ToLowerASCII(pair.second));
}

// The two counts of one table in one statement's select list.
std::string CountsSQL(const config::TableSpec& table, bool pending) {
  // Always yields two columns: when pending rows are not wanted the first is a literal NULL, so
  // the failed count keeps its place and callers can read by position.
  const std::string name = db::QuoteIdent(table.Table);
  // The condition on a line of its own: a "--" comment in it ends with its line.
  return fmt::format("{}, (SELECT COUNT(*) FROM {} WHERE `{}` = {})",
                     pending ? fmt::format("(SELECT COUNT(*) FROM {} WHERE ({}\n))", name, table.WherePending) : "NULL",
                     name, tracking::kStatusColumn, static_cast<int>(tracking::Status::kFailed));
}

// NULL or a value that is no integer becomes "not known", which the report keeps apart from a
// count of zero.
std::optional<int64_t> Count(const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  auto n = v.ToInt64();
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

// The keys of the result are table names in lower case. A given catalogue replaces only the query
// for columns; the triggers are read from the server either way.
Result<std::map<std::string, Tracking>> ReadTracking(db::Session& session, const schemadiscover::Catalogue* catalogue) {
  std::map<std::string, Tracking> out;
  auto has_columns = [](const std::vector<schemadiscover::Column>& columns) {
    int found = 0;
    for (const auto& c : columns) {
      for (const char* name : {tracking::kStatusColumn, tracking::kQueuedAtColumn, tracking::kErrorColumn})
        found += base::EqualFoldASCII(c.name, name) ? 1 : 0;
    }
    // Column names are unique within a table whatever their case, so three matches mean that all
    // three columns are there.
    return found == 3;
  };
  if (catalogue != nullptr) {
    for (const auto& table : catalogue->BaseTables())
      if (has_columns(catalogue->Columns(table))) out[base::ToLowerASCII(table)].columns = true;
  } else {
    auto columns = session.Query(fmt::format(
        "SELECT TABLE_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND COLUMN_NAME IN "
        "('{}', '{}', '{}') GROUP BY TABLE_NAME HAVING COUNT(DISTINCT COLUMN_NAME) = 3",
        tracking::kStatusColumn, tracking::kQueuedAtColumn, tracking::kErrorColumn));
    if (!columns) return Fail(std::move(columns.error()));
    for (const auto& row : columns->rows) out[base::ToLowerASCII(row[0].bytes)].columns = true;
  }

  // By the table's schema: the server then reads only this database's trigger files.
  auto triggers = session.Query(
      fmt::format("SELECT EVENT_OBJECT_TABLE, TRIGGER_NAME, IF(EVENT_MANIPULATION = 'UPDATE' AND "
                  "LEFT(TRIM(ACTION_STATEMENT), {}) <> '{}', 'y', 'n') FROM information_schema.TRIGGERS WHERE "
                  "EVENT_OBJECT_SCHEMA = DATABASE()",
                  tracking::kGuardPrefix.size(), tracking::kGuardPrefix));
  if (!triggers) return Fail(std::move(triggers.error()));
  std::map<std::string, std::pair<std::string, std::set<std::string>>> by_table;  // lower -> (name, triggers)
  std::set<std::string> unguarded;  // tables (lower case) with an update trigger of the application unguarded
  for (const auto& row : triggers->rows) {
    // Rows are grouped by lower-case name, but the server's spelling is kept beside it because the
    // expected trigger names are built from it.
    auto& [name, names] = by_table[base::ToLowerASCII(row[0].bytes)];
    name = row[0].bytes;
    names.insert(base::ToLowerASCII(row[1].bytes));
    // The query gives 'y' for an UPDATE trigger whose trimmed body does not begin with the guard
    // prefix. The agent's own triggers are left out by name, so only the application's can put a
    // table in this set.
    if (row[2].bytes == "y" && !tracking::IsAgentTriggerName(row[1].bytes)) unguarded.insert(base::ToLowerASCII(name));
  }
  for (const auto& [lower, held] : by_table) {
    const auto& [name, names] = held;
    // Creates the entry when the table has triggers but not the three columns; its `columns` flag
    // then keeps its default.
    Tracking& t = out[lower];
    t.triggers = HasPair(names, tracking::triggerNames(name));
    // A complete pair from an older generation counts as well, so a table still using former names
    // is not reported as lacking triggers. One name from each of two generations does not make a
    // pair.
    for (const auto& older : tracking::LegacyTriggerGenerations(name)) t.triggers = t.triggers || HasPair(names, older.names);
    t.deletes = names.contains(base::ToLowerASCII(tracking::deleteTriggerName(name)));
    t.app_unguarded = unguarded.contains(lower);
  }
  return out;
}

// In the result, `untracked` holds positions in `tables`, while `rearm` and `app_unguarded` hold
// trimmed table names.
TrackingHealth CheckTracking(const std::map<std::string, Tracking>& tracking,
                             const std::vector<config::TableSpec>& tables,
                             const schemadiscover::Catalogue* catalogue) {
  TrackingHealth health;
  // Stays false without a catalogue, and then no table is reported for lacking its delete trigger.
  bool queue = false;
  if (catalogue != nullptr) {
    for (const auto& t : catalogue->BaseTables()) queue = queue || base::EqualFoldASCII(t, tracking::kDeletesTable);
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string name(base::Trim(tables[i].Table));
    const auto it = tracking.find(base::ToLowerASCII(name));
    // A table missing from the map is treated as having neither columns nor triggers.
    const Tracking t = it != tracking.end() ? it->second : Tracking{};
    // A table the catalogue does not hold fails by itself when read ("doesn't exist"); without the
    // catalogue, tables are known only by the columns they have.
    const bool exists =
        catalogue != nullptr ? std::ranges::any_of(catalogue->BaseTables(),
                                                   [&](const std::string& b) { return base::EqualFoldASCII(b, name); })
                             : t.columns;
    if (!exists) continue;
    if (!t.columns) {
      health.untracked.push_back(i);
      continue;
    }
    bool deletes_due = false;
    // A delete trigger is due only where KeyColumns finds a usable key; without one SyncDeletes
    // could not send the recorded deletes either. The catalogue is not null here, because `queue`
    // is set only from one.
    if (queue && !t.deletes) {
      std::string why;
      deletes_due = !schemadiscover::KeyColumns(catalogue->Columns(name), tables[i].PKColumns(), why).empty();
    }
    if (!t.triggers || deletes_due || t.app_unguarded) health.rearm.push_back(name);
    // Holds the tables whose sole problem is the application's unguarded trigger. A table that
    // also lacks its own triggers goes into `rearm` alone.
    if (t.triggers && !deletes_due && t.app_unguarded) health.app_unguarded.insert(name);
  }
  return health;
}

std::string UntrackedLine(const std::string& table) {
  return fmt::format("[{}] tabela sem as colunas de rastreamento (recriada?); rode ovrinprep", table);
}

bool HeldByAnotherSession(const Error& e) {
  constexpr int kLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT, for rows and for metadata locks
  // The server's code can sit beneath errors that wrapped it with a message, so the whole chain is
  // searched.
  for (const Error* at = &e; at != nullptr; at = at->inner()) {
    if (at->code() == kLockWaitTimeout) return true;
  }
  return false;
}

// Returns one entry per table, in the order of `tables`. A skipped table, or one that cannot be
// counted, keeps the default entry.
std::vector<RowCounts> CountRows(db::Session& session, const std::vector<config::TableSpec>& tables,
                                 const std::vector<bool>& count_pending, const std::vector<bool>& skip) {
  std::vector<RowCounts> out(tables.size());
  // An empty list asks for the pending count of every table, but a list that is merely too short
  // means no for the tables past its end.
  auto pending = [&](size_t i) { return count_pending.empty() || (i < count_pending.size() && count_pending[i]); };
  auto skipped = [&](size_t i) { return i < skip.size() && skip[i]; };
  for (size_t begin = 0; begin < tables.size(); begin += kProbeTables) {
    const size_t end = std::min(tables.size(), begin + kProbeTables);
    std::string sql;
    size_t counted = 0;
    for (size_t i = begin; i < end; ++i) {
      if (skipped(i)) continue;
      if (!sql.empty()) sql += "\nUNION ALL ";
      // The position goes into the first column because UNION ALL promises no row order; each
      // answer is then stored by that number.
      sql += fmt::format("SELECT {}, {}", i, CountsSQL(tables[i], pending(i)));
      ++counted;
    }
    if (counted == 0) continue;
    // Accepted only with one row for each table counted. Otherwise the whole group is counted
    // again, table by table.
    if (auto rs = session.Query(sql); rs && rs->rows.size() == counted) {
      for (const auto& row : rs->rows) {
        auto i = row[0].ToInt64();
        // The position indexes `out` directly, so a value outside this group is dropped.
        if (!i || *i < static_cast<int64_t>(begin) || *i >= static_cast<int64_t>(end)) continue;
        out[*i] = RowCounts{Count(row[1]), Count(row[2])};
      }
      continue;
    }
    // A table that cannot be counted (no tracking columns, gone) fails the statement: each by
    // itself, then.
    for (size_t i = begin; i < end; ++i) {
      if (skipped(i)) continue;
      auto rs = session.Query("SELECT " + CountsSQL(tables[i], pending(i)));
      // The single statement has no position column, so the counts are at 0 and 1 here, not at 1
      // and 2.
      if (rs && rs->rows.size() == 1) out[i] = RowCounts{Count(rs->rows[0][0]), Count(rs->rows[0][1])};
    }
  }
  // Applies only where the failed count was read: a table that could not be counted must not be
  // reported as having nothing pending.
  for (size_t i = 0; i < tables.size(); ++i) {
    // Known to have nothing pending: nothing to count.
    if (!pending(i) && out[i].failed) out[i].pending = 0;
  }
  return out;
}

namespace {

// Tables whose last error is read from their rows, at most, in one report.
constexpr size_t kMaxErrorReads = 50;

// The error message of the newest row of `table` in error; none when it cannot be read.
std::optional<std::string> LastRowError(db::Session& session, const config::TableSpec& table) {
  const std::string column = table.ErrorColumn.empty() ? tracking::kErrorColumn : table.ErrorColumn;
  auto rs = session.Query(fmt::format("SELECT {} FROM {} WHERE {} = {} ORDER BY {} DESC LIMIT 1",
                                      db::QuoteIdent(column), db::QuoteIdent(base::Trim(table.Table)),
                                      tracking::kStatusColumn, static_cast<int>(tracking::Status::kFailed),
                                      tracking::kQueuedAtColumn));
  // A NULL message is not of kind kBytes, so a failed row without a text gives no message.
  if (!rs || rs->rows.empty() || rs->rows[0].empty() || rs->rows[0][0].kind != db::Value::Kind::kBytes) {
    return std::nullopt;
  }
  return rs->rows[0][0].bytes;
}

}  // namespace

// Adds up the sizes of the regular files below the folder. The walk ends at the first traversal
// error or after 100,000 entries, directories included, so the total can be partial; a folder that
// cannot be opened gives 0.
int64_t FolderBytes(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t bytes = 0;
  int seen = 0;
  for (fs::recursive_directory_iterator it(platform::ToPath(folder), ec), end; !ec && it != end && seen < 100000;
       it.increment(ec), ++seen) {
    // Kept apart from `ec` so that one file whose size cannot be read is left out without ending
    // the walk.
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) bytes += static_cast<int64_t>(size);
    }
  }
  return bytes;
}

std::string CleartextWarning(const std::string& push_url) {
  return "sem TLS: " + base::ClipForLog(httpclient::WithoutCredentials(push_url), 512) +
         " é http:// fora deste computador; o token da loja e as linhas viajam abertos na rede (use https://).";
}

// Fills the report as far as its inputs allow. `count_pending` goes to CountRows as given, so an
// empty list counts pending rows for every table.
webapi::StateReport GatherState(const std::string& work_dir, db::Session* session,
                                const std::vector<config::TableSpec>& tables, std::vector<bool> count_pending,
                                const PassFacts& facts, const schemadiscover::Catalogue* catalogue) {
  webapi::StateReport r;
  r.versao = runframe::BuildVersion();
  r.sistema = platform::OSVersion();
  r.codigo = facts.code;
  r.erro = facts.error;
  r.duracao_ms = facts.duration_ms;
  r.relogio_diferenca_s = facts.clock_offset_s;
  r.pausado = facts.paused;
  r.sem_tls = facts.cleartext;
  for (const auto& l : facts.left_out) r.tabelas_fora.push_back({l.table, l.reason});
  r.pasta_log_bytes = FolderBytes(platform::JoinPath(work_dir, "log"));
  // Without a session the report still carries the pass's facts and the size of the log folder.
  if (session == nullptr) return r;
  if (auto v = session->Query("SELECT VERSION()"); v && !v->rows.empty() && !v->rows[0].empty())
    r.servidor_banco = v->rows[0][0].bytes;
  if (tables.empty()) return r;

  std::map<std::string, Tracking> tracked;
  // Uses what the pass already read, if it did, and asks the server otherwise.
  if (facts.tracking) {
    tracked = *facts.tracking;
  } else if (auto read = ReadTracking(*session, catalogue)) {
    tracked = std::move(*read);
  } else if (!r.erro) {
    // Set only when the pass had no error of its own, which would tell more than this one.
    r.erro = Error::Wrap("erro ao ler o rastreamento das tabelas", read.error()).message();
  }
  std::map<std::string, int64_t> deletes;  // by recorded name in lower case
  if (auto waiting = tracking::QueuedDeleteCounts(*session)) {
    // Added, not assigned, because recorded names may differ only in case: 2 under "Clientes" and
    // 3 under "clientes" make 5.
    for (const auto& [recorded, n] : *waiting) deletes[base::ToLowerASCII(recorded)] += n;
  }
  const VerifyQueue verified = LoadVerifyQueue(work_dir);
  int64_t newest = 0;
  std::vector<bool> skip(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    const auto it = tracked.find(base::ToLowerASCII(base::Trim(tables[i].Table)));
    // Held by another session, or known to lack the columns the counts read.
    skip[i] = facts.held_tables.contains(tables[i].Table) ||
              (facts.tracking && (it == tracked.end() || !it->second.columns));
  }
  const auto counts = CountRows(*session, tables, count_pending, skip);
  size_t error_reads = 0;
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string name(base::Trim(tables[i].Table));
    const std::string lower = base::ToLowerASCII(name);
    webapi::TableState t;
    t.tabela = name;
    t.pendentes = counts[i].pending;
    t.em_erro = counts[i].failed;
    if (auto it = deletes.find(lower); it != deletes.end()) t.exclusoes_pendentes = it->second;
    // An error from this pass wins over one stored in the rows, and it does not use up any of the
    // 50 reads allowed for stored messages.
    if (auto it = facts.table_errors.find(tables[i].Table); it != facts.table_errors.end()) {
      t.ultimo_erro = it->second;
    } else if (t.em_erro.value_or(0) > 0 && ++error_reads <= kMaxErrorReads) {
      // Rows in error from an earlier pass: the newest one's message says why.
      t.ultimo_erro = LastRowError(*session, tables[i]);
    }
    // The stored names keep their own spelling, so they are walked and compared without case
    // instead of being looked up.
    for (const auto& [table, last] : verified.last) {
      if (!base::EqualFoldASCII(table, name)) continue;
      const Drift& d = last.drift;
      t.verificacao = webapi::TableVerification{last.when_ms, d.rows,       d.different, d.only_web,
                                                d.only_shop,  d.count_only, d.copy_rows};
      newest = std::max(newest, last.when_ms);
    }
    // A table absent from the map leaves these three fields untouched, so "not known" is not
    // reported as "lacking".
    if (auto it = tracked.find(lower); it != tracked.end()) {
      t.colunas = it->second.columns;
      t.gatilhos = it->second.triggers;
      t.exclusoes = it->second.deletes;
    }
    r.tabelas.push_back(std::move(t));
  }
  // Zero means that none of these tables has a stored verification, and the date is then left out.
  if (newest > 0) {
    const std::tm tm = platform::UtcTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(newest)));
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 are written as 2024-01. The time is
    // in UTC.
    r.ultima_verificacao = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return r;
}

// Tries once and does not repeat. Success means the service accepted the report.
Status SendState(httpclient::Client& client, const config::Config& cfg, const std::string& origem,
                 const webapi::StateReport& report) {
  const std::string body = webapi::StateBody(webapi::Credentials::Of(cfg.API), origem, report);
  const webapi::Posted posted = webapi::PostBatch(client, webapi::ResolveStateURL(cfg.API), body);
  switch (posted.outcome) {
    case webapi::Posted::Outcome::kAccepted:
      return {};
    case webapi::Posted::Outcome::kTransport:
      return Fail(posted.error ? *posted.error : Error("falha de transporte", ErrorKind::kTransport));
    // Takes in the remaining outcomes, a request to wait and refused credentials among them; all
    // become an error of transport kind with the refusal's text.
    default:
      return Fail(posted.Refusal(), ErrorKind::kTransport);
  }
}

// Sends a state report without running a pass. Nothing is returned to the caller: a report that
// cannot be sent is only logged.
void ReportPaused(const config::Config& cfg, const std::string& work_dir, const std::string& script) {
  httpclient::Client client(std::chrono::seconds(30));
  const auto started = std::chrono::steady_clock::now();
  const webapi::PingResult ping = webapi::PingOK(client, webapi::ResolvePushURL(cfg.API));
  // The ping comes before any database work, so when this condition is not met no session is
  // opened.
  if (!ping.alive || !ping.state) return;
  PassFacts facts;
  facts.paused = true;
  facts.cleartext = httpclient::IsCleartextRemote(webapi::ResolvePushURL(cfg.API));
  facts.clock_offset_s = ping.clock_offset_s;
  // Stays empty when the connection cannot be set up or opened. The report goes out all the same,
  // with that failure as its error.
  std::optional<db::Session> session;
  std::vector<config::TableSpec> tables;
  // Bounds how long a statement waits for a lock held by another session, so the report is not
  // held up for long.
  auto spec = runframe::ConnectionSpec(cfg, db::Limits{.lock_wait_s = kPushLockWaitSeconds});
  if (!spec) {
    facts.error = spec.error().message();
  } else if (auto opened = db::Session::Open(*spec); !opened) {
    facts.error = opened.error().message();
  } else {
    session = std::move(*opened);
    // If the tables cannot be resolved the list stays empty, and GatherState ends after the
    // server's version.
    if (auto run = cfg.ResolveRunTables(*session)) tables = std::move(run->tables);
  }
  // Measured before GatherState runs, so it covers the ping and the opening of the session but not
  // the counting.
  facts.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // No pending list and no catalogue are given, and `facts` carries no tracking, so GatherState
  // counts every table and reads the tracking itself.
  const auto report = GatherState(work_dir, session ? &*session : nullptr, tables, {}, facts);
  if (auto sent = SendState(client, cfg, buildOrigem(cfg, script), report); !sent)
    logx::AgentError(work_dir, Error::Wrap("Relatório de estado não enviado", sent.error()).message());
}

}  // namespace ovrin::syncrun
