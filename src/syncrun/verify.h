#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "syncrun/runner.h"

// The verification of a table against its copy on the web service: what slipped past the triggers
// (a TRUNCATE, triggers dropped for a while, a restored backup, a row changed in the copy or marked
// synced by hand) is found by comparing the two, range by range of the key, and repaired through
// the ordinary ways: rows that differ or that the copy lacks are marked pending (the push sends
// them), keys only the copy holds are queued as deletes (the deletes call removes them).
namespace ovrin::syncrun {

// What a table's verification found.
struct Drift {
  int64_t rows = 0;       // the shop's rows read
  int64_t different = 0;  // rows whose copy differs, marked pending
  int64_t only_web = 0;   // keys only the copy holds, queued as deletes
  int64_t only_shop = 0;  // rows the copy lacks, marked pending
  bool count_only = false;  // the key cannot travel exactly: compared by count alone
  int64_t copy_rows = 0;    // count_only: the copy's count
  bool deletes_queued = true;  // false when keys only the copy holds could not be queued
  int64_t Found() const { return different + only_web + only_shop; }
};

// Rows of a chunk are read until a chunk takes about kVerifyChunkTime; ranges that differ are
// split into leaves of kVerifyLeafRows rows, whose rows the service lists.
inline constexpr int64_t kVerifyFirstChunk = 2000;
inline constexpr int64_t kVerifyMaxChunk = 50000;
inline constexpr int64_t kVerifyLeafRows = 64;
// The most answers one range's list of rows may take (kMaxVerifyDetail rows each): 10 million
// rows only in the copy; beyond, the next verification goes on.
inline constexpr int kVerifyMaxPages = 5000;

// Where a table's verification stands: the last key compared (a JSON array of its cells, as the
// rows' keys travel) and what was found up to it.
struct VerifyProgress {
  std::optional<std::string> after;
  Drift drift;
};

// Verifies `table` against the copy at `url` (webapi::ResolveVerifyURL) from `progress` on: reads
// its rows in key order, in chunks, with consistent reads (no lock on the shop's rows), and pauses
// between chunks while the server is busy. Rows pending or in error are left out on both sides; a
// row that changes between its reading and its repair is left to the triggers. True when the table
// is done; false when `deadline` passed between two chunks (`progress` says where to go on).
// Errors: reading the table, the service's refusal ("verificação: HTTP %d: %s") or a lying answer.
[[nodiscard]] Result<bool> VerifyTable(const Pass& pass, const config::TableSpec& table, const std::string& url,
                                       VerifyProgress& progress,
                                       std::optional<std::chrono::steady_clock::time_point> deadline = {});

// The verifications of a kit folder between passes, kept in "log/verificacao.json": the tables
// waiting (in order), the one under way with its progress, and the last result of each table.
struct LastVerification {
  int64_t when_ms = 0;  // when it ended, milliseconds since 1970 (UTC)
  Drift drift;
};
struct VerifyQueue {
  std::vector<std::string> waiting;
  std::optional<std::string> current;
  VerifyProgress progress;
  bool all = false;           // the waiting tables are every table's turn (the schedule's)
  int64_t last_all_ms = 0;    // when every table's turn last ended
  std::map<std::string, LastVerification> last;
};
// The queue as kept; empty when there is none, and when the file does not read (a power cut
// mid-write cannot happen: it is replaced whole) the verification simply begins again.
VerifyQueue LoadVerifyQueue(const std::string& work_dir);
[[nodiscard]] Status SaveVerifyQueue(const std::string& work_dir, const VerifyQueue& queue);
// Adds tables to the queue (none: every table's turn), those already waiting not twice.
[[nodiscard]] Status QueueVerification(const std::string& work_dir, const std::vector<std::string>& tables);

// "[t] verificada: 120.000 linha(s); 3 diferente(s), 2 só na web, 1 só na loja; reparo enviado."
// (or "; nenhuma diferença."), or, by count, "[t] verificada só pela contagem (a chave não viaja
// exata): N linha(s) na loja, M na web."
std::string DriftLine(const std::string& table, const Drift& drift);

}  // namespace ovrin::syncrun
