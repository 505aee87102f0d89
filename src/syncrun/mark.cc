/*
 * Records the outcome of a push in the tracking columns of the rows that were sent, leaving alone
 * any row whose content has changed since. markRowStatus opens a tracking job and then a
 * transaction, reads the rows again under lock, pairs them with the batch through a text of their
 * key, and updates the unchanged ones. Both the second read and the update take their conditions
 * from buildPKWhereIn, so they look rows up in the same way. Large batches are split into chunks,
 * but all chunks share the one transaction, so either every chunk is committed or none is.
 */
#include "syncrun/mark.h"

#include <algorithm>
#include <iterator>
#include <map>

#include <fmt/format.h>

namespace ovrin::syncrun {

namespace {

// Indices of the key columns in the batch, or the first missing column.
Result<std::vector<size_t>> KeyIndices(const std::vector<std::string>& key_columns, const Batch& batch) {
  std::vector<size_t> idx;
  // The result follows the order of key_columns, not of the batch: key (loja, id) over columns
  // (id, v, loja) gives 2, 0.
  for (const auto& k : key_columns) {
    size_t i = 0;
    while (i < batch.columns.size() && batch.columns[i] != k) ++i;
    if (i == batch.columns.size()) return Fail(fmt::format("falta coluna PK {}", k), ErrorKind::kInvalid);
    idx.push_back(i);
  }
  return idx;
}

// An exact, unambiguous text of a row's key values, for matching the rows read again.
std::string KeyText(const std::vector<db::Value>& row, const std::vector<size_t>& key_idx) {
  std::string out;
  for (size_t i : key_idx) {
    const db::Value& v = row[i];
    // Kind and length stand before each part so that neighbouring values cannot run together:
    // 'a','bc' gives 1:a then 2:bc, while 'ab','c' gives 2:ab then 1:c, each after its kind digit.
    out += static_cast<char>('0' + static_cast<int>(v.kind));
    std::string part;
    switch (v.kind) {
      case db::Value::Kind::kNull:
        // NULL and an empty byte string both have length 0; the kind digit alone tells them apart.
        break;
      case db::Value::Kind::kInt:
        part = std::to_string(v.i);
        break;
      case db::Value::Kind::kUInt:
        part = std::to_string(v.u);
        break;
      case db::Value::Kind::kFloat:
      case db::Value::Kind::kDouble:
        part = fmt::format("{}", v.d);
        break;
      case db::Value::Kind::kBytes:
        part = v.bytes;
        break;
    }
    out += std::to_string(part.size()) + ":" + part;
  }
  return out;
}

}  // namespace

std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

Result<KeyCondition> buildPKWhereIn(const std::vector<std::string>& key_columns, const Batch& batch,
                                    const std::vector<size_t>& rows) {
  auto idx = KeyIndices(key_columns, batch);
  if (!idx) return Fail(std::move(idx.error()));
  KeyCondition kc;
  kc.params.reserve(rows.size() * idx->size());
  enum class As { kValue, kNumber, kText };
  std::vector<As> as;
  for (size_t i : *idx) {
    const std::string& c = batch.columns[i];
    // The BIT test comes first, so a column listed in both sets is bound as a number.
    as.push_back(batch.bit_columns.contains(c) ? As::kNumber : batch.byte_columns.contains(c) ? As::kValue : As::kText);
  }
  for (size_t r : rows) {
    for (size_t k = 0; k < idx->size(); ++k) {
      const db::Value& v = batch.rows[r][(*idx)[k]];
      if (v.kind != db::Value::Kind::kBytes || as[k] == As::kValue) {
        kc.params.push_back(db::Param::FromValue(v));
      } else if (as[k] == As::kNumber && v.bytes.size() <= 8) {
        uint64_t n = 0;
        // The first byte is the most significant: bytes 01 02 give 1 * 256 + 2 = 258. The limit of
        // 8 bytes keeps the result within 64 bits; a longer value is bound as text.
        for (unsigned char c : v.bytes) n = (n << 8) | c;
        kc.params.push_back(db::Param::UInt(n));
      } else {
        kc.params.push_back(db::Param::Text(v.bytes));
      }
    }
  }
  if (key_columns.size() == 1) {
    kc.sql = fmt::format("{} IN ({})", db::QuoteIdent(key_columns[0]), placeholders(rows.size()));
    return kc;
  }
  std::string cols, tuple = "(";
  // Each key column adds exactly one mark, inside CONVERT or bare, which keeps the marks in step
  // with the parameters collected above, row by row.
  for (size_t i = 0; i < key_columns.size(); ++i) {
    cols += (i > 0 ? "," : "") + db::QuoteIdent(key_columns[i]);
    auto cs = batch.column_charsets.find(key_columns[i]);
    tuple += i > 0 ? "," : "";
    tuple += cs == batch.column_charsets.end() ? std::string("?") : fmt::format("CONVERT(? USING {})", cs->second);
  }
  tuple += ")";
  std::string tuples;
  tuples.reserve(rows.size() * (tuple.size() + 1));
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) tuples += ',';
    tuples += tuple;
  }
  kc.sql = fmt::format("({}) IN ({})", cols, tuples);
  return kc;
}

Result<size_t> markRowStatus(db::Session& session, const std::string& table,
                             const std::vector<std::string>& key_columns, const std::string& error_column,
                             tracking::Status status, const Batch& batch, const std::string& message,
                             const std::vector<std::string>& keep_columns) {
  // Declared before the transaction and so destroyed after it: on any early return the transaction
  // object goes first, while the job is still set.
  auto job = tracking::JobGuard::Begin(session);
  if (!job) return Fail(std::move(job.error()));

  // Checked before the empty-batch return, so a missing key column is reported even when there are
  // no rows to mark.
  auto key_idx = KeyIndices(key_columns, batch);
  if (!key_idx) return Fail(std::move(key_idx.error()));
  if (batch.rows.empty()) return size_t{0};

  const std::string qtable = db::QuoteIdent(table);
  // A message passed with kSynced is ignored, since that status sets the error column to NULL
  // without a parameter.
  const bool with_message = status != tracking::Status::kSynced && !message.empty();
  const size_t fixed_params = with_message ? 2 : 1;
  // key_columns must not be empty, as its size is the divisor. With the limit of 65,535, a message
  // and a three-column key, (65535 - 2) / 3 gives 21844 rows per UPDATE.
  const size_t rows_per_statement = (db::kMaxParams - fixed_params) / key_columns.size();
  // The re-read has no fixed parameters.
  const size_t rows_per_read = db::kMaxParams / key_columns.size();

  auto txn = db::Transaction::Begin(session, db::Transaction::Isolation::kReadCommitted);
  if (!txn) return Fail(std::move(txn.error()));

  // Read the batch's rows again, locked, and keep those whose content is what was sent.
  std::map<std::string, size_t> by_key;
  // If two rows of the batch share a key text, emplace keeps the first.
  for (size_t r = 0; r < batch.rows.size(); ++r) by_key.emplace(KeyText(batch.rows[r], *key_idx), r);
  std::vector<size_t> unchanged;
  unchanged.reserve(batch.rows.size());
  for (size_t start = 0; start < batch.rows.size(); start += rows_per_read) {
    std::vector<size_t> chunk;
    for (size_t r = start; r < std::min(batch.rows.size(), start + rows_per_read); ++r) chunk.push_back(r);
    auto cond = buildPKWhereIn(key_columns, batch, chunk);
    if (!cond) return Fail(std::move(cond.error()));
    // The lock lasts until the transaction ends, so a row found unchanged here cannot be edited by
    // another session before the UPDATE below reaches it.
    auto now = session.QueryExact(fmt::format("SELECT * FROM {} WHERE {} FOR UPDATE", qtable, cond->sql),
                                  cond->params);
    if (!now) return Fail(std::move(now.error()));
    // Rows are compared by position, so the column names and their order must agree first. The
    // check comes before any UPDATE has run.
    if (now->columns != batch.columns) {
      return Fail(
          fmt::format("a estrutura da tabela {} mudou durante o envio; nenhuma linha foi marcada", table),
          ErrorKind::kInvalid);
    }
    for (const auto& row : now->rows) {
      auto it = by_key.find(KeyText(row, *key_idx));
      // A row the server matched only through its collation, such as 'ABC' for 'abc', has another
      // key text and is passed over.
      if (it != by_key.end() && row == batch.rows[it->second]) unchanged.push_back(it->second);
    }
  }
  // The second read has no ORDER BY; sorting puts the updates back in batch order.
  std::sort(unchanged.begin(), unchanged.end());

  std::string assignments = "sinc_status = ?";
  if (status == tracking::Status::kSynced) {
    assignments += ", " + db::QuoteIdent(error_column) + " = NULL";
  } else if (with_message) {
    assignments += ", " + db::QuoteIdent(error_column) + " = ?";
  }
  assignments += tracking::KeepAssignments(keep_columns);
  for (size_t start = 0; start < unchanged.size(); start += rows_per_statement) {
    std::vector<size_t> chunk(unchanged.begin() + static_cast<std::ptrdiff_t>(start),
                              unchanged.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                      unchanged.size(), start + rows_per_statement)));
    auto cond = buildPKWhereIn(key_columns, batch, chunk);
    if (!cond) return Fail(std::move(cond.error()));
    std::vector<db::Param> params;
    params.reserve(fixed_params + cond->params.size());
    // The order must follow the marks in the statement: status, then the message if there is one,
    // then the keys.
    params.push_back(db::Param::Int(static_cast<int>(status)));
    if (with_message) params.push_back(db::Param::Text(message));
    std::move(cond->params.begin(), cond->params.end(), std::back_inserter(params));
    auto r = session.Exec(fmt::format("UPDATE {} SET {} WHERE {}", qtable, assignments, cond->sql), params);
    if (!r) return Fail(std::move(r.error()));
  }
  if (auto st = txn->Commit(); !st) return Fail(std::move(st.error()));
  // Counts the rows found unchanged, not the server's affected rows, which can leave out rows that
  // already held these values.
  return unchanged.size();
}

}  // namespace ovrin::syncrun
