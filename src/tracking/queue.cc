/*
 * Builds the SQL with which triggers record deletes and missed changes, and runs the statements
 * that later read and settle those records. A delete record waits at status 0 and is then either
 * removed or set to 9 with an error text, from where RequeueRefusedDeletes brings it back to 0.
 * LastQueuedDelete gives an upper id and ReadQueuedDeletes pages up to it, so records added
 * meanwhile do not stretch the run. The summary, pruning and requeue calls take an absent queue as
 * empty, while the calls that work on single records report it as an error.
 */
#include "tracking/queue.h"

#include <fmt/format.h>

#include "base/ident.h"
#include "base/text.h"
#include "tracking/tracking.h"

namespace ovrin::tracking {

namespace {

constexpr size_t kMaxErrorBytes = 500;

// {3, 7} gives "3,7". The ids are integers, so they go into the statement without quoting; an
// empty list would make "IN ()", a syntax error, which is why the callers return before reaching
// it.
std::string IdList(const std::vector<uint64_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) fmt::format_to(std::back_inserter(out), "{}{}", i > 0 ? "," : "", ids[i]);
  return out;
}

}  // namespace

// The name a'b takes the second way and becomes _utf8mb4 X'612762', with no quote left to end the
// literal early.
std::string NameLiteral(std::string_view name) {
  if (base::IsIdentifier(name)) return fmt::format("'{}'", name);
  std::string out = "_utf8mb4 X'";
  // Unsigned, so that a byte of 0x80 or more prints as two hexadecimal digits and not as a
  // negative number.
  for (unsigned char c : name) fmt::format_to(std::back_inserter(out), "{:02X}", c);
  return out + "'";
}

std::string QueueKeySQL(std::string_view table, std::string_view key_sql) {
  return fmt::format("INSERT INTO `sinc_exclusoes` (`tabela`, `chave`) VALUES ({}, {});", NameLiteral(table), key_sql);
}

std::string QueueKeysFromSQL(std::string_view table, std::string_view key_sql, std::string_view from,
                             std::string_view where) {
  return fmt::format("INSERT INTO `sinc_exclusoes` (`tabela`, `chave`) SELECT {}, {} FROM {} WHERE {};",
                     NameLiteral(table), key_sql, from, where);
}

bool NoDeleteQueue(const Error& e) { return e.code() == db::kNoSuchTable; }

// Two handlers are nested: the outer one catches the failure of `statement` and writes the note,
// and the one declared inside it catches the failure of that note. Both are CONTINUE handlers, so
// the trigger goes on after the block. The first failure inserts a row with `vezes` at its default
// of 1, and later ones add 1 to it.
std::string WatchedSQL(std::string_view statement, std::string_view table) {
  return fmt::format(
      "BEGIN DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN END; "
      "INSERT INTO `sinc_rastreio_falhas` (`tabela`) VALUES ({}) ON DUPLICATE KEY UPDATE `vezes` = `vezes` + 1, "
      "`ultima_em` = NOW(); END; {} END;",
      NameLiteral(table), statement);
}

Result<std::vector<Missed>> ReadMissed(db::Session& session) {
  auto rs = session.Query("SELECT `tabela`, CAST(`vezes` AS CHAR) FROM `sinc_rastreio_falhas` ORDER BY `tabela`");
  if (!rs) {
    // Without the table no trigger can have left a note, so this is an empty answer, not an error.
    if (rs.error().code() == db::kNoSuchTable) return std::vector<Missed>{};
    return Fail(std::move(rs.error()));
  }
  std::vector<Missed> out;
  for (const auto& row : rs->rows) {
    Missed m{row[0].bytes, 0};
    // The count comes as decimal text of an unsigned column, so it holds digits only: "42" goes 4,
    // then 4 * 10 + 2 = 42.
    for (char c : row[1].bytes) m.times = m.times * 10 + static_cast<uint64_t>(c - '0');
    out.push_back(std::move(m));
  }
  return out;
}

// The count works as a version of the note. If 3 was read and a trigger has since made it 4, the
// DELETE matches no row, still succeeds, and the table is compared again later.
ovrin::Status ClearMissed(db::Session& session, const Missed& m) {
  const db::Param params[] = {db::Param::Text(m.table), db::Param::UInt(m.times)};
  auto r = session.Exec("DELETE FROM `sinc_rastreio_falhas` WHERE `tabela` = ? AND `vezes` = ?", params);
  if (!r) return Fail(std::move(r.error()));
  return {};
}

Result<std::vector<std::string>> QueuedDeleteTables(db::Session& session) {
  auto rs = session.Query("SELECT DISTINCT `tabela` FROM `sinc_exclusoes` WHERE `sinc_status` = 0");
  if (!rs) {
    if (NoDeleteQueue(rs.error())) return std::vector<std::string>{};
    return Fail(std::move(rs.error()));
  }
  std::vector<std::string> out;
  for (const auto& row : rs->rows) out.push_back(row[0].bytes);
  return out;
}

Result<std::vector<std::pair<std::string, int64_t>>> QueuedDeleteCounts(db::Session& session) {
  auto rs = session.Query("SELECT `tabela`, COUNT(*) FROM `sinc_exclusoes` WHERE `sinc_status` = 0 GROUP BY `tabela`");
  if (!rs) {
    if (NoDeleteQueue(rs.error())) return std::vector<std::pair<std::string, int64_t>>{};
    return Fail(std::move(rs.error()));
  }
  std::vector<std::pair<std::string, int64_t>> out;
  // A count that does not convert is given as 0 instead of failing the counts of the other tables.
  for (const auto& row : rs->rows) out.emplace_back(row[0].bytes, row[1].ToInt64().value_or(0));
  return out;
}

// Age alone decides: waiting and refused records go alike once `sinc_criado_em` is older than the
// limit.
Result<int64_t> PruneDeleteQueue(db::Session& session, int days) {
  const db::Param params[] = {db::Param::Int(days)};
  auto rs = session.Query("DELETE FROM `sinc_exclusoes` WHERE `sinc_criado_em` < NOW() - INTERVAL ? DAY", params);
  if (!rs) {
    if (NoDeleteQueue(rs.error())) return 0;
    return Fail(std::move(rs.error()));
  }
  return static_cast<int64_t>(rs->affected_rows);
}

Result<std::optional<uint64_t>> LastQueuedDelete(db::Session& session, const std::string& recorded) {
  const db::Param params[] = {db::Param::Text(recorded)};
  auto last =
      session.Query("SELECT MAX(`id`) FROM `sinc_exclusoes` WHERE `sinc_status` = 0 AND `tabela` = ?", params);
  if (!last) return Fail(std::move(last.error()));
  // MAX over no rows still answers one row, holding NULL; that NULL is how an empty queue for this
  // table shows.
  if (last->rows.empty() || last->rows[0].empty() || last->rows[0][0].is_null()) return std::optional<uint64_t>{};
  auto id = last->rows[0][0].ToInt64();
  if (!id) return Fail(std::move(id.error()));
  return std::optional<uint64_t>{static_cast<uint64_t>(*id)};
}

// To page, pass the last id received as the next `after`: with after 10 and last 25, the ids 11 to
// 25 qualify, lowest first. Refused records are passed over by the status test, so one bad key
// does not hold up those behind it.
Result<std::vector<QueuedDelete>> ReadQueuedDeletes(db::Session& session, const std::string& recorded,
                                                    uint64_t after, uint64_t last, int64_t limit) {
  const db::Param params[] = {db::Param::Text(recorded), db::Param::UInt(after), db::Param::UInt(last),
                              db::Param::Int(limit)};
  auto rs = session.Query(
      "SELECT `id`, `chave` FROM `sinc_exclusoes` WHERE `sinc_status` = 0 AND `tabela` = ? AND `id` > ? AND "
      "`id` <= ? ORDER BY `id` LIMIT ?",
      params);
  if (!rs) return Fail(std::move(rs.error()));
  std::vector<QueuedDelete> out;
  out.reserve(rs->rows.size());
  for (auto& row : rs->rows) {
    auto id = row[0].ToInt64();
    if (!id) return Fail(std::move(id.error()));
    out.push_back({static_cast<uint64_t>(*id), std::move(row[1].bytes)});
  }
  return out;
}

// Once at 9, a record is no longer seen by the readers, which ask for status 0, until it is
// requeued.
ovrin::Status RefuseQueuedDeletes(db::Session& session, const std::vector<uint64_t>& ids, const std::string& message) {
  if (ids.empty()) return {};
  const db::Param params[] = {db::Param::Text(std::string(base::TruncateUTF8(message, kMaxErrorBytes)))};
  auto r = session.Query(
      fmt::format("UPDATE `sinc_exclusoes` SET `sinc_status` = 9, `sinc_erro_msg` = ? WHERE `id` IN ({})",
                  IdList(ids)),
      params);
  if (!r) return Fail(std::move(r.error()));
  return {};
}

ovrin::Status RemoveQueuedDeletes(db::Session& session, const std::vector<uint64_t>& ids) {
  if (ids.empty()) return {};
  auto r = session.Exec(fmt::format("DELETE FROM `sinc_exclusoes` WHERE `id` IN ({})", IdList(ids)));
  if (!r) return Fail(std::move(r.error()));
  return {};
}

// Each optional condition adds its "?" and its parameter together, table first, so that the two
// stay in step. Both arguments empty requeues every refused record; waiting ones are untouched,
// since status 9 is always required.
Result<int64_t> RequeueRefusedDeletes(db::Session& session, const std::string& table, std::string_view reason_like) {
  std::vector<db::Param> params;
  std::string sql = "UPDATE `sinc_exclusoes` SET `sinc_status` = 0, `sinc_erro_msg` = NULL WHERE `sinc_status` = 9";
  if (!table.empty()) {
    sql += " AND `tabela` = ?";
    params.push_back(db::Param::Text(table));
  }
  if (!reason_like.empty()) {
    sql += " AND `sinc_erro_msg` LIKE ?";
    params.push_back(db::Param::Text(std::string(reason_like)));
  }
  auto changed = session.Query(sql, params);
  if (!changed) {
    if (NoDeleteQueue(changed.error())) return 0;
    return Fail(std::move(changed.error()));
  }
  // Each matched row goes from 9 to 0, so it really changes and is counted.
  return static_cast<int64_t>(changed->affected_rows);
}

}  // namespace ovrin::tracking
