#pragma once

#include <cstdint>
#include <string>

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

// Verifies `table` against the copy at `url` (webapi::ResolveVerifyURL): reads its rows in key
// order, in chunks, with consistent reads (no lock on the shop's rows), and pauses between chunks
// while the server is busy. Rows pending or in error are left out on both sides; a row that
// changes between its reading and its repair is left to the triggers. Errors: reading the table,
// the service's refusal ("verificação: HTTP %d: %s") or a lying answer.
[[nodiscard]] Result<Drift> VerifyTable(const Pass& pass, const config::TableSpec& table, const std::string& url);

// "[t] verificada: 120.000 linha(s); 3 diferente(s), 2 só na web, 1 só na loja; reparo enviado."
// (or "; nenhuma diferença."), or, by count, "[t] verificada só pela contagem (a chave não viaja
// exata): N linha(s) na loja, M na web."
std::string DriftLine(const std::string& table, const Drift& drift);

}  // namespace ovrin::syncrun
