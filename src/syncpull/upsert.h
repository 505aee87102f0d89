#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"
#include "db/session.h"

// Writing one page of rows from the web into the local table: inserted, or overwritten column by
// column where the key exists. The tracking columns are never written.
namespace ovrin::syncpull {

// A row as the web sends it: column name to value, numbers as written.
using Row = base::RawJson;

// Rows per statement.
inline constexpr size_t kUpsertChunk = 100;

// Writes `rows` into `table` in statements of 100 rows: "INSERT IGNORE INTO ..." when every
// column is a key column, else "INSERT INTO ... ON DUPLICATE KEY UPDATE `c`=VALUES(`c`),...". All
// values are bound parameters. Checks every row before anything is written: errors "linhas do
// lote com colunas diferentes na tabela %s", "falta coluna PK %s na tabela %s", "ler colunas
// binárias de %s: %w"; a value that is a list or an object fails its chunk. Chunks written before
// a failing one stay written. An empty page does nothing.
// The rows are taken: their texts move into the bound values.
[[nodiscard]] Status upsertBatch(db::Session& session, const std::string& table,
                                 const std::vector<std::string>& key_columns, std::vector<Row> rows);

// The row without the tracking columns (names beginning "sinc_", exact case) and without names
// outside the identifier pattern.
Row stripSincColumns(const Row& row);

// "`a`,`b`".
std::string quoteColumns(const std::vector<std::string>& columns);

}  // namespace ovrin::syncpull
