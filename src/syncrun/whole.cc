/*
 * Compares the server's checksum of each keyless table with the one saved after its last copy, and
 * posts in full the tables that differ. SyncWholeTables drives it: it takes all the checksums
 * first, then for each table reads the rows, hands them to SendWhole and records the checksum once
 * every batch was accepted. The map of checksums is loaded once, changed in memory and written at
 * the end, so a table that fails halfway keeps its old entry.
 */
#include "syncrun/whole.h"

#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "logx/logx.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "webapi/answers.h"
#include "webapi/bodies.h"
#include "webapi/protocol.h"

namespace ovrin::syncrun {

namespace {

using Sums = std::map<std::string, std::string>;

std::string StatePath(const std::string& work_dir) {
  return platform::JoinPath(logx::LogDir(work_dir), kWholeStateFile);
}

// A file that is absent, unreadable or not a JSON object gives an empty map. No table then matches
// its checksum, so a lost file costs a new copy of each table, not a missed change.
Sums LoadSums(const std::string& work_dir) {
  Sums out;
  auto text = platform::ReadFile(StatePath(work_dir));
  if (!text) return out;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return out;
  for (const auto& [table, v] : j->items()) {
    if (v.is_string()) out[table] = v.get<std::string>();
  }
  return out;
}

Status SaveSums(const std::string& work_dir, const Sums& sums) {
  base::Json j = base::Json::object();
  for (const auto& [table, sum] : sums) j[table] = sum;
  // ec is not looked at: the status returned is that of ReplaceFile alone.
  std::error_code ec;
  std::filesystem::create_directories(platform::ToPath(logx::LogDir(work_dir)), ec);
  return platform::ReplaceFile(StatePath(work_dir), base::WriteJSON(j));
}

// The checksum of each table as text ("" for a table the server does not find), one statement.
Result<Sums> Checksums(db::Session& session, const std::vector<std::string>& tables) {
  std::string sql = "CHECKSUM TABLE ";
  for (size_t i = 0; i < tables.size(); ++i) sql += (i > 0 ? ", " : "") + db::QuoteIdent(tables[i]);
  auto rs = session.Query(sql);
  if (!rs) return Fail(std::move(rs.error()));
  // Answers are matched to tables by position below, so another number of rows could pin a
  // checksum on the wrong table.
  if (rs->rows.size() != tables.size()) return Fail("CHECKSUM TABLE sem uma linha por tabela");
  Sums out;
  // The server answers in the order asked, naming each "db.table".
  for (size_t i = 0; i < tables.size(); ++i) {
    // A NULL or a missing second cell ends as "", which SyncWholeTables takes as unknown: such a
    // table is sent whatever was saved for it.
    const db::Value& v = rs->rows[i].size() > 1 ? rs->rows[i][1] : db::Value{};
    out[tables[i]] = v.kind == db::Value::Kind::kBytes ? v.bytes
                     : v.kind == db::Value::Kind::kUInt ? std::to_string(v.u)
                     : v.kind == db::Value::Kind::kInt  ? std::to_string(v.i)
                                                        : "";
  }
  return out;
}

// Sends every row of `table` (read whole) as a replace, in batches; the number of rows.
Result<int64_t> SendWhole(const Pass& pass, const std::string& table, db::ResultSet& read) {
  std::set<std::string> byte_columns;
  if (auto columns = schemadiscover::TableColumns(pass.session, table, pass.catalogue)) {
    byte_columns = schemadiscover::ByteColumns(*columns);
  }
  // The table has no key of its own, so the body names kWholeKeyColumn as its key; the column is
  // added last and holds each row's number in the read.
  config::TableSpec spec;
  spec.Table = table;
  spec.PrimaryKeys = {std::string(webapi::kWholeKeyColumn)};
  spec.PrimaryKey = spec.PrimaryKeys[0];
  std::vector<std::string> columns = read.columns;
  columns.push_back(std::string(webapi::kWholeKeyColumn));
  // At least 1, or the loop would not advance. With 5 rows and batches of 2, start takes 0, 2 and
  // 4, and only the batch at 0 asks for the replace.
  const size_t per_batch = static_cast<size_t>(std::max<int64_t>(1, pass.batch_limit));
  // An empty table is sent too: the replace leaves the copy empty.
  for (size_t start = 0; start == 0 || start < read.rows.size(); start += per_batch) {
    std::vector<std::vector<db::Value>> rows;
    for (size_t r = start; r < std::min(read.rows.size(), start + per_batch); ++r) {
      // Moving empties the row but leaves read.rows its size, on which the loop and the returned
      // count depend.
      rows.push_back(std::move(read.rows[r]));
      // Numbered over the whole read, not per batch: with batches of 2 the second one begins at 3,
      // so no two rows share a key.
      rows.back().push_back(db::Value::Int(static_cast<int64_t>(r + 1)));
    }
    const std::string body =
        webapi::PushBody(pass.shop, pass.origem, spec, columns, rows, byte_columns, /*replace=*/start == 0);
    const webapi::Posted posted = webapi::PostBatch(pass.client, pass.push_url, body);
    switch (posted.outcome) {
      case webapi::Posted::Outcome::kAccepted:
        break;
      case webapi::Posted::Outcome::kTransport:
        return FailWrap(fmt::format("[{}] falha HTTP", table), *posted.error);
      case webapi::Posted::Outcome::kUnauthorized:
        return Fail(webapi::CredentialsRefused(posted));
      default:
        return Fail(fmt::format("[{}] {}", table, posted.Refusal()));
    }
  }
  return static_cast<int64_t>(read.rows.size());
}

}  // namespace

WholeOutcome SyncWholeTables(const Pass& pass, const std::vector<std::string>& tables, int64_t max_rows,
                             const std::function<void(const std::string&, const Error&)>& fail_table, bool all) {
  WholeOutcome out;
  if (tables.empty()) return out;
  // Taken before the rows are read: a change made in between is sent under the older checksum, so
  // the next pass sees a difference and sends the table again.
  auto now = Checksums(pass.session, tables);
  if (!now) {
    out.failed = true;
    fail_table("", Error::Wrap("erro ao ler as somas das tabelas sem PRIMARY KEY", now.error()));
    return out;
  }
  Sums sent = LoadSums(pass.work_dir);
  bool changed = false;
  for (const auto& table : tables) {
    const std::string& sum = (*now)[table];
    // Looking up a table not yet sent adds an empty entry, which cannot equal the non-empty sum
    // tested here.
    if (!all && !sum.empty() && sent[table] == sum) continue;
    // Read with one row past the bound: a table over it is not held whole in memory.
    auto read = pass.session.QueryExact(
        fmt::format("SELECT * FROM {} LIMIT {}", db::QuoteIdent(table), max_rows + 1));
    if (!read) {
      out.failed = true;
      fail_table(table, Error::Wrap(fmt::format("erro ao ler {}", table), read.error()));
      continue;
    }
    if (static_cast<int64_t>(read->rows.size()) > max_rows) {
      const std::string reason =
          fmt::format("sem PRIMARY KEY e com mais de {} linhas (sync_whole_table_max_rows)", max_rows);
      // No checksum is recorded for it, so the next pass counts its rows again and copies it if it
      // has shrunk.
      out.left_out.push_back({table, reason});
      const std::string line = out.left_out.back().Line();
      platform::WriteErr(line + "\n");
      logx::AgentErrorOncePerDay(pass.work_dir, line);
      continue;
    }
    auto rows = SendWhole(pass, table, *read);
    if (!rows) {
      out.failed = true;
      fail_table(table, rows.error());
      continue;
    }
    out.rows_sent += *rows;
    sent[table] = sum;
    changed = true;
    const std::string line = fmt::format("[{}] copiada inteira: {} linha(s) (tabela sem PRIMARY KEY).", table, *rows);
    platform::WriteOut(line + "\n");
    logx::Success(pass.work_dir, table, fmt::format("copiada inteira: {} linha(s) (tabela sem PRIMARY KEY).", *rows));
  }
  // A failed save is only logged: the copies are already made, and the next pass merely repeats
  // them.
  if (changed) {
    if (auto st = SaveSums(pass.work_dir, sent); !st) logx::AgentError(pass.work_dir, st.error().message());
  }
  return out;
}

}  // namespace ovrin::syncrun
