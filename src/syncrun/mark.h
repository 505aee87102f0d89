#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/session.h"
#include "tracking/tracking.h"

// Writing a push outcome into the tracking columns of the rows of one batch.
namespace ovrin::syncrun {

// Rows of one table as the pass read them: column labels and values exactly as the server sent
// them.
struct Batch {
  std::vector<std::string> columns;
  std::vector<std::vector<db::Value>> rows;
  // Columns of type BIT: the server sends their bits as bytes, but compares them as numbers, so a
  // key of this kind is looked up by its number.
  std::set<std::string> bit_columns{};
  // Columns that hold raw bytes (BLOB, BINARY, VARBINARY): their keys are looked up as bytes. Any
  // other key is looked up as text, which the server converts to the column's character set
  // (latin1, say) or type (UUID, INET6); as bytes it would be compared byte for byte.
  std::set<std::string> byte_columns{};
  // Text columns of a character set other than utf8mb4, by name: in a composite key their values
  // are converted to it (MariaDB's row IN misses such values once it lists two rows or more).
  std::map<std::string, std::string> column_charsets{};
};

// Key condition and its parameters for some rows of a batch.
struct KeyCondition {
  std::string sql;                // "`id` IN (?,?)" or "(`a`,`b`) IN ((?,?),(?,?))"
  std::vector<db::Param> params;  // key values in the order of their marks
};

// n question marks joined by "," (n >= 1).
[[nodiscard]] std::string placeholders(size_t n);

// The key condition for `rows` (indices into batch.rows). Error "falta coluna PK %s" when a key
// column is not among the batch's columns (exact case).
[[nodiscard]] Result<KeyCondition> buildPKWhereIn(const std::vector<std::string>& key_columns,
                                                  const Batch& batch, const std::vector<size_t>& rows);

// Marks the rows of `batch` with `status` (kSynced: error column NULL; kFailed: error column =
// `message` when not empty), but only the rows whose content is still what was read: inside one
// READ COMMITTED transaction (which locks only the rows it finds, never the gaps of keys deleted
// in flight, so the shop's inserts are not held up) the rows are read again by key with
// SELECT ... FOR UPDATE over the binary protocol and compared column by column, exactly; a row
// changed or deleted since the read keeps what the shop's software left (pending, with its newer
// content, sent again by the next pass). The batch must have been read with
// db::Session::QueryExact, so that both sides compare like with like.
//
// The update runs on this session between "SET @ovrin_sync_job = 1" and "SET @ovrin_sync_job =
// NULL" (the reset runs on every way out) so that the update trigger leaves the marking alone,
// and assigns each of `keep_columns` (the columns declared ON UPDATE CURRENT_TIMESTAMP) to itself,
// so that no column other than the tracking columns changes. One UPDATE per batch, split only
// where it would pass the server's 65,535 parameters.
//
// Returns how many rows were marked. Errors: "falta coluna PK %s"; "a estrutura da tabela %s
// mudou durante o envio; nenhuma linha foi marcada" when the table's columns are no longer those
// read; the server's errors unchanged. On an error nothing is marked.
[[nodiscard]] Result<size_t> markRowStatus(db::Session& session, const std::string& table,
                                           const std::vector<std::string>& key_columns,
                                           const std::string& error_column, tracking::Status status,
                                           const Batch& batch, const std::string& message,
                                           const std::vector<std::string>& keep_columns = {});

}  // namespace ovrin::syncrun
