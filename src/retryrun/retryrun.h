#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "db/session.h"
#include "logx/logx.h"

// Returns rows in error (sinc_status 9) to pending, for every table of the run or for one,
// keeping their place in the queue.
namespace ovrin::retryrun {

// The retry's session log ("Log_Ovrinredo_" daily file, errors also into "Erro_Retry_").
class Logger : public logx::SessionLog {
 public:
  explicit Logger(std::string kit)
      : SessionLog(std::move(kit), "ovrinredo (Vanta)", "Log_Ovrinredo_", logx::LogRetryError) {}
};

struct Runner {
  std::string WorkDir;      // absolute kit folder
  std::string TableFilter;  // trimmed and not empty: the only table to retry (exact case)
  db::Limits Limits;        // time limits of the database session (lock waits, reads)

  // One retry run: 0 when every table was handled (also when nothing was in error), 1 on any
  // failure. Never takes the push lock. Writes the session block on every way out.
  int Run(const config::Config& cfg) const;
};

// Puts the table's rows with status 9 back to pending (error column NULL, queued time kept: the
// update runs between "SET @ovrin_sync_job = 1" and the reset; columns declared ON UPDATE
// CURRENT_TIMESTAMP are assigned to themselves, so no column but the tracking ones changes).
// Returns how many rows: the server's changed-row count, or the count read first when that is
// below 1. Logs its lines.
[[nodiscard]] Result<int64_t> retryTable(db::Session& session, Logger& log, const config::TableSpec& table);

// Puts the deletes the service refused (status 9 in sinc_exclusoes) back in the queue, of every
// table or of `table` (exact name) when not empty. A database without the queue has none.
[[nodiscard]] Result<int64_t> retryDeletes(db::Session& session, Logger& log, const std::string& table);

}  // namespace ovrin::retryrun
