#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "db/session.h"
#include "httpclient/httpclient.h"
#include "schemadiscover/schemadiscover.h"
#include "webapi/bodies.h"

// One push pass over one kit folder: pending rows of every table to the web service, and the
// outcome back into the rows' tracking columns.
namespace ovrin::syncrun {

// How long a push pass waits for a lock another session holds.
inline constexpr int kPushLockWaitSeconds = 10;

struct Runner {
  // Absolute path of the kit folder: logs and the push lock live in its `log` folder.
  std::string WorkDir;
  // Client for the ping and the posts; when null the pass makes its own with a 120-second limit.
  httpclient::Client* Client = nullptr;
  // The program named in the origin label ("script=Agente Vanta/<Script>").
  std::string Script = "ovrinpush";
  // Time limits of the database session (lock waits, reads): a table held by another session
  // (a backup's LOCK TABLES, a long ALTER) fails within seconds with the server's error, its rows
  // wait for the next pass and the other tables go on, instead of holding the pass and its lock.
  db::Limits Limits{.lock_wait_s = kPushLockWaitSeconds};
  // Asked between batches: true ends the pass there (the tray's pause). Called from the pass's
  // thread.
  std::function<bool()> ShouldStop;
  // Told, at the end of a pass that reached the tables, the rows it left waiting (0 when it
  // drained them all).
  std::function<void(int64_t)> OnPending;
  // Called when the service refuses the shop's credentials (401, 403): the pass ends, every row
  // waiting, until config.json is mended.
  std::function<void()> OnCredentialsRefused;
  // Verifies the tables against the copy before sending (the service's ping must say it verifies):
  // every table, or only `VerifyOnly` when set. What differs is marked for this same pass.
  bool Verify = false;
  std::string VerifyOnly;
  // The tray agent's way: the verifications queued (QueueVerification: a remote command, triggers
  // created again) and those of "sync_verify_hours" (every table, begun between 0 h and 6 h when
  // the period is a day or more) go on for up to a third of the pass's time, and resume in the
  // next pass where they stopped.
  bool VerifyStep = false;

  // Runs one pass: the pending rows of every table drain in rounds of one batch per table until
  // nothing is pending or the configuration's "sync_pass_budget_seconds" is up. Returns 0 when
  // every table was pushed and marked, had nothing pending, or still had rows when the time was
  // up (they wait for the next pass; the success log says so), 1 on any failure (logged to
  // standard error and the "Erro_Agente_" daily file), 2 when another pass holds the push lock.
  // Blocks the calling thread for the whole pass.
  int Run(const config::Config& cfg) const;

 private:
  // One step of the queued and scheduled verifications (VerifyStep); false when a table failed.
  bool VerifySome(const struct Pass& pass, const config::Config& cfg, const std::vector<config::TableSpec>& tables,
                  const std::function<void(const std::string&, const Error&)>& fail_table) const;
};

// The origin label: the trimmed SyncOrigem, else "hostname=$COMPUTERNAME; node=$HOSTNAME;
// os=<os>; vanta=<compiler>; script=Agente Vanta/<script>" (empty environment items left out).
std::string buildOrigem(const config::Config& cfg, const std::string& script);

// What every table of one pass shares: the database session, the service and the shop.
struct Pass {
  db::Session& session;
  httpclient::Client& client;
  webapi::Credentials shop;
  std::string origem;       // the origin label (buildOrigem)
  std::string push_url;     // webapi::ResolvePushURL
  std::string deletes_url;  // webapi::ResolveDeletesURL
  int64_t batch_limit = 100;
  std::string work_dir;  // the kit folder, for the logs
  // Supplies the tables' columns when given (else each table asks the server for its own).
  const schemadiscover::Catalogue* catalogue = nullptr;
};

// How batches adapt: they grow up to kMaxBatchRows rows while the service answers within
// kFastAnswer and the body stays under kGrowBodyBytes, and shrink after an answer slower than
// kSlowAnswer or a body over kMaxBodyBytes.
inline constexpr int64_t kMaxBatchRows = 5000;
inline constexpr std::chrono::milliseconds kFastAnswer{2000};
inline constexpr std::chrono::milliseconds kSlowAnswer{20000};
inline constexpr size_t kGrowBodyBytes = 4u << 20;
inline constexpr size_t kMaxBodyBytes = 16u << 20;

// One table's turn through a pass: what is read of it once, and what its batches did.
struct TableTurn {
  bool prepared = false;  // columns read and the key checked
  std::set<std::string> byte_columns;
  std::vector<std::string> keep_columns;  // ON UPDATE CURRENT_TIMESTAMP
  std::set<std::string> bit_columns;      // of type BIT
  std::map<std::string, std::string> column_charsets;  // text columns not in utf8mb4, by name
  int64_t deleted = 0;  // deletes sent before its rows
  int64_t marked = 0;   // rows marked synced
  int64_t batches = 0;  // batches accepted
  bool done = false;    // nothing left, or failed: no more batches this pass
  bool failed = false;
  bool more = false;    // the last batch was full, or is to be sent again smaller
  // Rows of the next batch: batch_limit at first, doubled after a full batch the service took
  // quickly while its body was small, halved after a slow answer, a 413 or a time-out.
  int64_t batch_size = 0;
  int64_t ceiling = kMaxBatchRows;  // below the smallest batch the service found too large
  bool shrunk_on_timeout = false;   // a time-out is tried again smaller once per pass
  std::chrono::seconds wait{0};     // the service asked to wait (429) before the next batch
};


// One batch of a table: up to turn.batch_size pending rows read, posted and marked; turn.more says
// whether the table has more for another round. A batch the service refuses as too large (413),
// or that times out once, is not marked: it goes again, halved, in the next round (a single row
// that is still too large is refused as any answer is). Returns the rows read (0: nothing
// pending); an error fails the table (the caller logs it). The table is pushed only
// when its key columns are its primary key or a unique key of NOT NULL columns ("[%s] a chave
// configurada (%s) não é a PRIMARY KEY nem uma chave UNIQUE ..."), checked at its first batch.
// Answers quoted in errors are cut by base::ClipForLog. Rows changed while in flight stay
// pending and are reported through logx::AgentError; `turn` counts the rows actually marked.
[[nodiscard]] Result<size_t> syncTable(const Pass& pass, const config::TableSpec& table, TableTurn& turn);

// The rows of `table` that match its pending condition (through the pending index for the default
// condition); nothing when the count fails.
std::optional<int64_t> PendingCount(db::Session& session, const config::TableSpec& table);

// The success line of a table's turn: "[%s] sincronizadas %d linha(s)." (", %d exclusão(ões)"
// before the stop when deletes went too), and, when it took more than one batch or rows remain
// (`remaining`), " em %d lote(s); restam %d" before the stop.
std::string SuccessLine(const std::string& table, const TableTurn& turn, std::optional<int64_t> remaining);

// Which of `tables` (by index) have a row matching their pending condition: one statement for up to
// kProbeTables tables at a time, so that a pass over many tables with nothing to send costs a few
// round trips instead of one read per table. Errors: the server's (a table missing, a condition
// that does not parse); the caller then reads each table by itself.
[[nodiscard]] Result<std::vector<bool>> TablesWithPending(db::Session& session,
                                                         const std::vector<config::TableSpec>& tables);
inline constexpr size_t kProbeTables = 200;

// ---- Deletes ----------------------------------------------------------------------------------

// Records of deletes are kept this many days for a service that does not take them.
inline constexpr int kDeleteKeepDays = 30;

// Sends the waiting deletes of `table` (recorded under the name `recorded`), oldest first, at
// most `batch_limit` keys a request, up to the last one recorded when the pass began. A recorded
// key whose row exists again in the table is dropped unsent (the row itself goes as a pending row
// or is already held). Answered ok: the records sent are removed; refused: they get status 9 and
// the answer's text; a paused service leaves them waiting. Returns how many keys were sent.
// A service that asks to wait (429) stops the table's deletes there: `wait` says how long.
[[nodiscard]] Result<int64_t> SyncDeletes(const Pass& pass, const config::TableSpec& table,
                                          const std::string& recorded, std::chrono::seconds& wait);

// The longest wait a pass takes itself when the service asks for one (within its time budget);
// a longer one ends the pass.
inline constexpr std::chrono::seconds kMaxWaitInPass{120};

}  // namespace ovrin::syncrun
