#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"
#include "config/config.h"
#include "db/session.h"
#include "httpclient/httpclient.h"
#include "runframe/runframe.h"
#include "syncpull/checkpoint.h"
#include "syncpull/ui.h"

// The restore: rebuilds the shop's local database from the web copy (structure, then the rows of
// every table page by page with a checkpoint, then the triggers), resumably.
namespace ovrin::syncpull {

// What every table of one restore run shares.
struct RunContext {
  httpclient::Client& client;
  UI& ui;
  const config::Config& cfg;
  std::string pull_url;
  std::string origem;
  int64_t page_size = 0;  // rows asked for the first page of a table (they grow while full and small)
  Checkpoint& checkpoint;
  bool fresh = false;
  size_t max_packet = 0;  // the session's max_allowed_packet
};

// One table of a run.
struct TableJob {
  std::string table;
  std::vector<std::string> keys;
  size_t position = 0;  // "[position/count]"
  size_t count = 0;
  int64_t total = 0;  // rows announced by the structure answer; 0 when unknown
};

struct Runner {
  std::string WorkDir;  // absolute kit folder
  // Client for every request of the run; when null the run makes its own with a 15-minute limit,
  // of which no more than 60 seconds may pass without a byte moving.
  httpclient::Client* Client = nullptr;
  // How the pauses between attempts of a page request are waited (tests pass one that records).
  std::function<void(std::chrono::milliseconds)> Sleep;

  // One restore run. `fresh` forgets the checkpoint and starts every table from the beginning;
  // progress goes to `ui` (a ConsoleUI when null). Returns 0 when every table and the triggers
  // were applied, 1 otherwise (the failures in the "Erro_Pull_" log). Blocks for the whole run.
  int Run(const config::Config& cfg, bool fresh, UI* ui) const;

  // Pulls one table page by page into the local database, recording the position after each page
  // that has a successor. Returns the rows imported (earlier runs included); on failure the error
  // with the count so far. A service that repeats a cursor, says there is more with an empty page
  // of rows, or sends a cursor over 64 KiB fails the table; a "has_more" without a cursor ends the
  // table after writing its page (there is no way to ask on). The page asked for next is
  // cancelled as soon as the table fails.
  struct Pulled {
    int64_t imported = 0;
    std::optional<Error> error;
  };
  Pulled pullTable(db::Session& session, const RunContext& run, const TableJob& job) const;

  // Posts `body` with up to 4 attempts, pausing 5, 10 and 15 seconds before attempts 2 to 4, for
  // passing failures: a time-out, a refused, reset or broken connection, an empty or cut-off
  // answer (by kind, or by the words of isRetryableHTTPError), and statuses 408, 429, 502, 503 and
  // 504. A raised `cancel` ends the request or the pause at once (error of kind kCancelled).
  // Returns the answer of status 200 to 299; errors "HTTP %d: %s", the transport error, or "após 4
  // tentativa(s): %w".
  [[nodiscard]] Result<httpclient::Response> postJSONWithRetry(httpclient::Client& client, UI& ui,
                                                               const std::string& url,
                                                               const std::string& body,
                                                               httpclient::Cancel* cancel = nullptr) const;

 private:
  // The steps of Run once the session is open.
  bool pullTables(runframe::Frame& frame, const db::ConnSpec& spec, RunContext& run,
                  const std::vector<config::TableSpec>& tables, const std::map<std::string, int64_t>& totals,
                  int64_t& run_total) const;
};

// The origin text of the restore: the trimmed SyncOrigem + "; script=ovrinfetch", else
// "hostname=$COMPUTERNAME; node=$HOSTNAME; os=<os>; script=ovrinfetch" (empty items left out).
std::string buildOrigem(const config::Config& cfg);

// Whether a transport error is passing: by kind (time-out, refused, reset, closed early), or by
// its text holding "timeout", "deadline exceeded", "connection reset", "connection refused",
// "broken pipe" or "eof" (without regard to case).
bool isRetryableHTTPError(const Error* error);

// Where a table restarts from the local rows: for one key column and a non-empty table, the cursor
// {key: largest local key} (a JSON number for integer keys, the server's text as a string for
// text, decimal, date and time keys, the "$SYNC$B64$" form for binary keys) and the row count.
struct LocalResume {
  base::RawJson cursor;
  int64_t count = 0;
};
std::optional<LocalResume> detectLocalResume(db::Session& session, const std::string& table,
                                             const std::vector<std::string>& key_columns);

}  // namespace ovrin::syncpull
