#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/session.h"

// The agent's delete queue, `sinc_exclusoes` (tracking.h): every statement that writes or reads it,
// for the triggers that record deletes, the push pass that sends them, the retry that puts refused
// ones back and the setup that creates it. A database without the queue (never prepared for
// deletes) reads as an empty queue where that is said.
namespace ovrin::tracking {

// A table's name as an SQL text literal inside a trigger: '<name>' for an identifier, else its
// bytes in hexadecimal as utf8mb4 (_utf8mb4 X'...'), which reads the same under every sql_mode
// whatever quotes or backslashes the name holds.
std::string NameLiteral(std::string_view name);

// Trigger statement recording one key: "INSERT INTO `sinc_exclusoes` (`tabela`, `chave`) VALUES
// ('<table>', <key_sql>);". `table` must be a checked identifier, `key_sql` a KeyTextSQL expression.
std::string QueueKeySQL(std::string_view table, std::string_view key_sql);
// Trigger statement recording the keys of the rows a join finds: "INSERT INTO `sinc_exclusoes`
// (`tabela`, `chave`) SELECT '<table>', <key_sql> FROM <from> WHERE <where>;".
std::string QueueKeysFromSQL(std::string_view table, std::string_view key_sql, std::string_view from,
                             std::string_view where);

// ---- Changes the triggers could not record --------------------------------------------------
//
// A tracking trigger's statement can fail where the shop's statement must not: a cascade that
// marks a child table the statement itself reads (error 1442), a full disk. The trigger then
// notes the table in the agent's table "sinc_rastreio_falhas", and the next pass compares that
// table with the copy.

inline constexpr const char* kMissedTable = "sinc_rastreio_falhas";
inline constexpr const char* kMissedTableSQL =
    "CREATE TABLE IF NOT EXISTS `sinc_rastreio_falhas` ("
    "`tabela` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
    "`vezes` BIGINT UNSIGNED NOT NULL DEFAULT 1, "
    "`ultima_em` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "PRIMARY KEY (`tabela`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT 'Sync: tabelas com alterações que os triggers não registraram'";

// `statement` (ended by ";") in a block of its own whose failure notes `table` in kMissedTable
// instead of failing the shop's statement; a failure of the note itself is swallowed.
std::string WatchedSQL(std::string_view statement, std::string_view table);

struct Missed {
  std::string table;  // as noted
  uint64_t times = 0;
};
// What the triggers noted. No table: nothing.
[[nodiscard]] Result<std::vector<Missed>> ReadMissed(db::Session& session);
// Removes the note of `m.table` if it still counts `m.times` (a newer failure keeps it).
[[nodiscard]] ovrin::Status ClearMissed(db::Session& session, const Missed& m);

// Whether `e` says the queue does not exist.
bool NoDeleteQueue(const Error& e);

// The tables with deletes waiting (status 0), as recorded, one query for all. No queue: none.
[[nodiscard]] Result<std::vector<std::string>> QueuedDeleteTables(db::Session& session);

// How many deletes wait (status 0) per table, as recorded, one query for all. No queue: none.
[[nodiscard]] Result<std::vector<std::pair<std::string, int64_t>>> QueuedDeleteCounts(db::Session& session);

// Removes the records older than `days` days. No queue: nothing. Returns how many.
[[nodiscard]] Result<int64_t> PruneDeleteQueue(db::Session& session, int days);

// The id of the last waiting record of `recorded` (the table's name as recorded), or none.
[[nodiscard]] Result<std::optional<uint64_t>> LastQueuedDelete(db::Session& session, const std::string& recorded);

struct QueuedDelete {
  uint64_t id = 0;
  std::string key;  // the key text as recorded
};
// Up to `limit` waiting records of `recorded` with ids in (after, last], in id order.
[[nodiscard]] Result<std::vector<QueuedDelete>> ReadQueuedDeletes(db::Session& session, const std::string& recorded,
                                                                  uint64_t after, uint64_t last, int64_t limit);

// Records `ids` as refused: status 9 with `message` (cut to 500 bytes on a UTF-8 boundary).
[[nodiscard]] ovrin::Status RefuseQueuedDeletes(db::Session& session, const std::vector<uint64_t>& ids,
                                         const std::string& message);
// Removes `ids` (sent, or no longer deleted).
[[nodiscard]] ovrin::Status RemoveQueuedDeletes(db::Session& session, const std::vector<uint64_t>& ids);

// Puts the refused records (status 9) of `table` (every table when empty) back in the queue with
// no error text; with `reason_like`, only those whose error text is LIKE it. No queue: none.
// Returns how many.
[[nodiscard]] Result<int64_t> RequeueRefusedDeletes(db::Session& session, const std::string& table,
                                                    std::string_view reason_like = {});

}  // namespace ovrin::tracking
