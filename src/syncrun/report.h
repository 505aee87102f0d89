#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "db/session.h"
#include "httpclient/httpclient.h"
#include "schemadiscover/schemadiscover.h"
#include "webapi/state.h"

// The shop's state as the service's support desk sees it: what a pass saw on the shop's side (its
// tables' pending and refused rows, their last error, their change tracking, the database server,
// the clock, the log folder), gathered at the end of the pass and sent in the state call to a
// service whose ping takes it. Gathering reads the server's catalogue and counts through the
// pending index, in a few statements; nothing of it can fail a pass.
namespace ovrin::syncrun {

// The change tracking a table has on the server.
struct Tracking {
  bool columns = false;   // sinc_status, sinc_criado_em and sinc_erro_msg
  bool triggers = false;  // an insert and an update trigger of the agent, of one generation
  bool deletes = false;   // the agent's delete trigger
  bool app_unguarded = false;  // an UPDATE trigger of the application that the agent's updates set off
};

// The tracking of every table of the session's database, by table name in lower case: the
// columns from `catalogue` when given (else read), the triggers read. A table without any is
// absent.
[[nodiscard]] Result<std::map<std::string, Tracking>> ReadTracking(db::Session& session,
                                                                   const schemadiscover::Catalogue* catalogue = nullptr);

// Rows pending (by the table's pending condition) and in error (status 9) of each table, counted
// in statements of up to kProbeTables tables; only tables with `count_pending` set are counted
// for pending rows (the others are known to have none), and tables with `skip` set not at all
// (held by another session: counting would wait for it again). A table whose count fails (no
// tracking columns, gone) gets nothing for both.
struct RowCounts {
  std::optional<int64_t> pending;
  std::optional<int64_t> failed;
};
std::vector<RowCounts> CountRows(db::Session& session, const std::vector<config::TableSpec>& tables,
                                 const std::vector<bool>& count_pending, const std::vector<bool>& skip = {});

// What one pass (or a paused agent's report) knows beyond what is read from the database.
struct PassFacts {
  std::optional<int> code;  // none: no pass ran (paused)
  std::optional<std::string> error;  // why the pass failed before its tables
  int64_t duration_ms = 0;
  std::optional<int64_t> clock_offset_s;
  bool paused = false;
  bool cleartext = false;  // the service's address is http:// off this computer
  std::map<std::string, std::string> table_errors;  // this pass's last error per table
  std::set<std::string> held_tables;  // tables another session held past the lock wait
  std::vector<schemadiscover::LeftOut> left_out;  // tables of the database that are not copied
  // The tracking the pass read (ReadTracking) and mended; read again when absent.
  std::optional<std::map<std::string, Tracking>> tracking;
};

// A pass's look at the tracking of its tables.
struct TrackingHealth {
  std::vector<size_t> untracked;    // tables without their tracking columns: not sent
  std::vector<std::string> rearm;   // tables whose triggers are missing: prepared again
  std::set<std::string> app_unguarded;  // of those, the ones whose only fault is an application
                                        // UPDATE trigger without the agent's guard
};
// Which of `tables` lost their tracking, by `tracking` (ReadTracking): no tracking columns (the
// table was dropped and created again), or no insert and update triggers, or no delete trigger
// where the delete queue exists and the table's key can travel (`catalogue` says both; without
// it the delete trigger is not looked at), or an UPDATE trigger of the application not guarded
// against the agent's own updates (an upgrade of the application made it again).
TrackingHealth CheckTracking(const std::map<std::string, Tracking>& tracking,
                             const std::vector<config::TableSpec>& tables,
                             const schemadiscover::Catalogue* catalogue);

// The warning of every pass whose service address is http:// off this computer: "sem TLS: ...".
std::string CleartextWarning(const std::string& push_url);

// The line said of a table without its tracking columns.
std::string UntrackedLine(const std::string& table);

// Whether `e` (or an error it wraps) is the server's lock wait time-out: another session holds
// the table or its rows.
bool HeldByAnotherSession(const Error& e);

// The report: `session` and `tables` may be absent or empty (a database not reached); counted
// tables are those of `count_pending` (all when it is empty); `catalogue`, the pass's, when read.
webapi::StateReport GatherState(const std::string& work_dir, db::Session* session,
                                const std::vector<config::TableSpec>& tables, std::vector<bool> count_pending,
                                const PassFacts& facts, const schemadiscover::Catalogue* catalogue = nullptr);

// Posts the report to the state call. Errors: the answer's refusal ("HTTP %d: %s") or the
// transport's.
[[nodiscard]] Status SendState(httpclient::Client& client, const config::Config& cfg, const std::string& origem,
                               const webapi::StateReport& report);

// The bytes of the files under `folder` (at most 100,000 entries are looked at); 0 when missing.
int64_t FolderBytes(const std::string& folder);

// The report of a paused tray agent: the same as a pass's, without the pass (no code), said
// paused; sent when the service's ping takes it. Failures are logged to the agent's error log.
void ReportPaused(const config::Config& cfg, const std::string& work_dir, const std::string& script);

}  // namespace ovrin::syncrun
