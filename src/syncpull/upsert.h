#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"
#include "db/session.h"
#include "syncpull/page.h"

// Writing one page of rows from the web into the local table: inserted, or overwritten column by
// column where the key exists. The tracking columns are never written.
namespace ovrin::syncpull {

// A row as the web sends it: column name to value, numbers as written.
using Row = base::RawJson;

// Rows per statement.
inline constexpr size_t kUpsertChunk = 100;

// A page made ready to be written: checked, and its values decoded into statement arguments. It
// needs no database, so the next page is prepared while the current one is written.
struct PreparedPage {
  size_t rows = 0;
  std::vector<std::string> columns;         // in byte order
  std::vector<std::string> update_columns;  // the columns that are not key columns
  std::vector<db::Param> params;            // row after row, column after column
  std::optional<Error> refused;             // a check failed: the page writes nothing
  size_t bad_row = SIZE_MAX;                // the first row with a value that cannot be bound
  std::optional<Error> bad_value;           // ... and why; the chunks before its chunk are written
};

// The checks and decoding of upsertBatch. Texts are decoded as text; writePreparedPage makes them
// bytes in the table's byte columns.
[[nodiscard]] PreparedPage preparePage(const std::string& table, const std::vector<std::string>& key_columns,
                                       PageRows rows);

// The writing of upsertBatch for a prepared page.
[[nodiscard]] Status writePreparedPage(db::Session& session, const std::string& table, PreparedPage page);

// Writes `rows` into `table` in statements of 100 rows: "INSERT IGNORE INTO ..." when every
// column is a key column, else "INSERT INTO ... ON DUPLICATE KEY UPDATE `c`=VALUES(`c`),...". All
// values are bound parameters. Checks every row before anything is written: errors "linhas do
// lote com colunas diferentes na tabela %s", "falta coluna PK %s na tabela %s", "ler colunas
// binárias de %s: %w"; a value that is a list or an object fails its chunk. Chunks written before
// a failing one stay written. An empty page does nothing.
// The rows are taken: their texts move into the bound values.
[[nodiscard]] Status upsertBatch(db::Session& session, const std::string& table,
                                 const std::vector<std::string>& key_columns, std::vector<Row> rows);

// "`a`,`b`".
std::string quoteColumns(const std::vector<std::string>& columns);

}  // namespace ovrin::syncpull
