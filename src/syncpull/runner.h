#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"
#include "config/config.h"
#include "db/session.h"
#include "httpclient/httpclient.h"
#include "syncpull/checkpoint.h"
#include "syncpull/ui.h"

// The restore: rebuilds the shop's local database from the web copy (structure, then the rows of
// every table page by page with a checkpoint, then the triggers), resumably.
namespace ovrin::syncpull {

struct Runner {
  std::string WorkDir;  // absolute kit folder
  // Client for every request of the run; when null the run makes its own with a 15-minute limit.
  httpclient::Client* Client = nullptr;
  // How the pauses between attempts of a page request are waited (tests pass one that records).
  std::function<void(std::chrono::milliseconds)> Sleep;

  // One restore run. `fresh` forgets the checkpoint and starts every table from the beginning;
  // progress goes to `ui` (a ConsoleUI when null). Returns 0 when every table and the triggers
  // were applied, 1 otherwise (the failures in the "Erro_Pull_" log). Blocks for the whole run.
  int Run(const config::Config& cfg, bool fresh, UI* ui) const;

  // Pulls one table page by page into the local database, recording the position after each page
  // that has a successor. Returns the rows imported (earlier runs included); on failure the error
  // (see the Part's messages) with the count so far.
  struct Pulled {
    int64_t imported = 0;
    std::optional<Error> error;
  };
  Pulled pullTable(db::Session& session, httpclient::Client& client, UI& ui, const std::string& pull_url,
                   const config::Config& cfg, const std::string& table, int64_t page_size,
                   const std::vector<std::string>& key_columns, const std::string& origem, size_t position,
                   size_t count, int64_t total, Checkpoint& checkpoint, bool fresh) const;

  // Posts `body` with up to 4 attempts, pausing 5, 10 and 15 seconds before attempts 2 to 4, for
  // passing failures: a time-out, a refused, reset or broken connection, an empty or cut-off
  // answer (by kind, or by the words of isRetryableHTTPError), and statuses 408, 429, 502, 503 and
  // 504. Returns the answer of status 200 to 299; errors "HTTP %d: %s", the transport error, or
  // "após 4 tentativa(s): %w".
  [[nodiscard]] Result<httpclient::Response> postJSONWithRetry(httpclient::Client& client, UI& ui,
                                                               const std::string& url,
                                                               const std::string& body) const;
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
