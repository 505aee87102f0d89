#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"
#include "db/session.h"
#include "webapi/page.h"

// Writing one page of rows from the web into the local table: inserted, or overwritten column by
// column where the key exists. The tracking columns are never written.
namespace ovrin::syncpull {

// A row as the web sends it: column name to value, numbers as written.
using Row = base::RawJson;

// Rows per statement, at the most.
inline constexpr size_t kUpsertChunk = 100;

// A page made ready to be written: checked, with the cell of every column of every row found. It
// needs no database, so the next page is prepared while the current one is written. It keeps the
// page's cells and binds them a statement at a time.
struct PreparedPage {
  size_t rows = 0;
  std::vector<std::string> columns;         // in byte order
  std::vector<std::string> update_columns;  // the columns that are not key columns
  std::vector<size_t> key_positions;        // where the key columns stand in `columns`
  webapi::PageRows source;
  // The cell of each column relative to its row's first cell, for rows named as the first row.
  std::vector<uint32_t> layout;
  // Rows named otherwise (ascending) and, `columns.size()` per such row, their cells.
  std::vector<uint32_t> odd_rows;
  std::vector<uint32_t> odd_cells;
  std::optional<Error> refused;   // a check failed: the page writes nothing
  size_t bad_row = SIZE_MAX;      // the first row with a value that cannot be bound
  std::optional<Error> bad_value;  // ... and why; the chunks before its chunk are written

  // The cell of column `c` in row `r`.
  size_t CellOf(size_t r, size_t c) const;
};

// The checks of upsertBatch, before anything is written.
[[nodiscard]] PreparedPage preparePage(const std::string& table, const std::vector<std::string>& key_columns,
                                       webapi::PageRows rows);

// The session's max_allowed_packet, which a statement must fit in. Errors: the server's.
[[nodiscard]] Result<size_t> maxAllowedPacket(db::Session& session);

// The writing of upsertBatch for a prepared page, in statements that each fit in `max_packet`
// bytes (the session's max_allowed_packet): at most 100 rows, fewer where the rows are large. A
// single row too large for it fails with "a linha (%s) da tabela %s tem %d bytes, mais que o
// max_allowed_packet do servidor (%d bytes)", naming the row by its key.
[[nodiscard]] Status writePreparedPage(db::Session& session, const std::string& table, PreparedPage page,
                                       size_t max_packet);

// Writes `rows` into `table`: "INSERT IGNORE INTO ..." when every column is a key column, else
// "INSERT INTO ... ON DUPLICATE KEY UPDATE `c`=VALUES(`c`),...", in statements as
// writePreparedPage makes them. All values are bound parameters. Checks every row before anything
// is written: errors "linhas do lote com colunas diferentes na tabela %s", "falta coluna PK %s na
// tabela %s", "ler colunas binárias de %s: %w"; a value that is a list or an object fails its
// chunk. Chunks written before a failing one stay written. An empty page does nothing.
[[nodiscard]] Status upsertBatch(db::Session& session, const std::string& table,
                                 const std::vector<std::string>& key_columns, std::vector<Row> rows);

// "`a`,`b`".
std::string quoteColumns(const std::vector<std::string>& columns);

}  // namespace ovrin::syncpull
