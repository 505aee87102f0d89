#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/session.h"

// What the agent writes into a shop's tables: the three tracking columns, the insert and update
// triggers that mark the shop's writes as pending, the delete queue and the triggers that fill it
// (statements in queue.h), and the session switch that keeps the agent's own updates out of the
// triggers.
namespace ovrin::tracking {

// sinc_status: where a row stands in the queue.
enum class Status : int { kPending = 0, kSynced = 1, kFailed = 9 };

inline constexpr const char* kStatusColumn = "sinc_status";
inline constexpr const char* kQueuedAtColumn = "sinc_criado_em";
inline constexpr const char* kErrorColumn = "sinc_erro_msg";

// A tracking column and its definition for ALTER TABLE ... ADD COLUMN.
struct ColumnDef {
  const char* name;
  const char* definition;
};
// The three columns, in the order they are added.
inline constexpr ColumnDef kColumns[] = {
    {kQueuedAtColumn,
     "DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP COMMENT 'Fila sync: quando marcou pendente'"},
    {kStatusColumn, "TINYINT NOT NULL DEFAULT 0 COMMENT '0 pendente, 1 ok, 9 erro'"},
    {kErrorColumn, "VARCHAR(500) NULL DEFAULT NULL COMMENT 'Erro curto se sinc_status=9'"},
};

// A tracking column's ALTER TABLE definition: `definition`, then " INVISIBLE" when `invisible`
// (MariaDB 10.3.3 and MySQL 8.0.23 on): an invisible column is left out of SELECT * and of an
// INSERT without a column list, so the shop's software reads and writes the table as before.
std::string ColumnDefinition(const ColumnDef& column, bool invisible);

// What the server can do for the tracking, by its VERSION() text.
struct ServerCaps {
  std::string version;             // VERSION() as the server gives it
  bool invisible_columns = false;  // MariaDB 10.3.3+, MySQL 8.0.23+
  bool multiple_triggers = false;  // more than one trigger per table, timing and event: MariaDB
                                   // 10.2.3+, MySQL 5.7.2+
  static ServerCaps Of(std::string_view version);
};

// The pending-rows index (sinc_status, sinc_criado_em), named within 64 characters.
inline constexpr const char* kPendingIndex = "idx_sinc_pendentes";

// One table the agent pushes and retries: its key columns, how its pending rows are found and
// ordered, and where error texts go.
struct TableSpec {
  std::string Table;                     // "table"
  std::string PrimaryKey;                // "primary_key"
  std::vector<std::string> PrimaryKeys;  // "primary_keys"
  std::string WherePending;              // "where_pending": SQL condition, used as written
  std::string OrderBy;                   // "order_by": SQL ordering, used as written
  std::string ErrorColumn;               // "error_column"

  // The primary-key columns: PrimaryKeys trimmed without blank entries; when none, the trimmed
  // PrimaryKey alone; when blank too, empty.
  std::vector<std::string> PKColumns() const;
};
// The defaults of a table's pending condition and ordering.
inline constexpr const char* kDefaultWherePending = "sinc_status = 0";
inline constexpr const char* kDefaultOrderBy = "sinc_criado_em ASC";

// ---- Trigger names of every generation the agent has used ---------------------------------

// The trigger-name suffix of a table for a name prefix of `prefix_len` characters.
std::string sanitizeTriggerSuffixFromTable(const std::string& table, size_t prefix_len);
// Current generation: "sinc_insert_" / "sinc_update_" + suffix.
std::pair<std::string, std::string> triggerNames(const std::string& table);
// Older plain generation: "tr_sinc_bi_" / "tr_sinc_bu_" + suffix for an 11-character prefix.
std::pair<std::string, std::string> legacyPlainTriggerNames(const std::string& table);
// Older generation with hash: cleaned name cut to 44, "_", first 8 hex digits of MD5(name).
std::pair<std::string, std::string> legacyHash8SuffixTriggerNames(const std::string& table);
// Oldest generation: the full MD5 of the name.
std::pair<std::string, std::string> legacyMD5OnlyTriggerNames(const std::string& table);

// The older generations of the insert and update triggers' names, oldest first, each with the
// setup log's line for its removal (format arguments: the table, the trigger).
struct LegacyTriggers {
  std::pair<std::string, std::string> names;
  const char* removed_line;
};
std::vector<LegacyTriggers> LegacyTriggerGenerations(const std::string& table);

// Every trigger name the agent gives or has given `table`: the current insert and update
// triggers, the older generations, the delete trigger and the two BEFORE triggers of deletes.
std::vector<std::string> AgentTriggerNames(const std::string& table);

// Whether `name` is of a trigger the agent makes, of any generation and for any table: it starts
// with one of the agent's prefixes (any case).
bool IsAgentTriggerName(std::string_view name);

// ---- Trigger texts ------------------------------------------------------------------------

// CREATE TRIGGER statements for `trigger` on `table`, both already checked identifiers (they are
// written between backticks). The insert trigger always marks the row pending; the update
// trigger does so unless @ovrin_sync_job is 1 on the session that updates.
std::string InsertTriggerSQL(const std::string& trigger, const std::string& table);
std::string UpdateTriggerSQL(const std::string& trigger, const std::string& table);

// ---- Deletes ------------------------------------------------------------------------------
//
// A tracked table's deletes are recorded by a third trigger into the agent's own table
// "sinc_exclusoes": one row per deleted row, naming the table and the row's key as text. The key
// text is, for each key column in key order, the hexadecimal digits of the bytes a push reads for
// that cell (character columns in utf8mb4, byte columns as stored, numbers, decimals and dates as
// their text), joined by ",". A key column whose value a push cannot carry exactly (FLOAT, DOUBLE,
// BIT, spatial kinds) leaves its table without delete tracking.

inline constexpr const char* kDeletesTable = "sinc_exclusoes";

// The agent's delete queue. `sinc_status` and `sinc_erro_msg` mean what they mean in a shop's
// table: 0 to be sent, 9 refused by the service with its text.
inline constexpr const char* kDeletesTableSQL =
    "CREATE TABLE IF NOT EXISTS `sinc_exclusoes` ("
    "`id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, "
    "`tabela` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
    "`chave` MEDIUMTEXT CHARACTER SET ascii NOT NULL, "
    "`sinc_criado_em` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP COMMENT 'Fila sync: quando foi excluída', "
    "`sinc_status` TINYINT NOT NULL DEFAULT 0 COMMENT '0 pendente, 9 erro', "
    "`sinc_erro_msg` VARCHAR(500) NULL DEFAULT NULL COMMENT 'Erro curto se sinc_status=9', "
    "PRIMARY KEY (`id`), KEY `idx_sinc_pendentes` (`sinc_status`, `tabela`, `id`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT 'Fila sync: linhas excluídas a enviar'";

// Whether `name` (trimmed, any case) is one of the agent's own tables in the shop's database: the
// delete queue, the notes of changes the triggers missed, the originals of guarded triggers. They
// are never the shop's tables.
bool IsAgentTable(std::string_view name);

// How a key column's value is turned into the bytes a push carries.
enum class KeyKind {
  kNone,     // not carried exactly: the table gets no delete tracking
  kInteger,  // a JSON number
  kText,     // a character column: its text in utf8mb4
  kBytes,    // a byte column: its bytes, flagged as such on the wire
  kOther,    // decimals, dates and times: the server's text of the value
};
// The kind of a column by its information_schema DATA_TYPE (any case).
KeyKind KeyKindOf(std::string_view data_type);

struct KeyColumn {
  std::string name;  // an identifier
  KeyKind kind = KeyKind::kNone;
};

// The SQL expression of a row's key text, with the columns read from `row` ("OLD" or a table
// alias, an identifier). Every column must be carriable (kind other than kNone).
std::string KeyTextSQL(const std::vector<KeyColumn>& key, std::string_view row);

// Splits a key text back into its cells' bytes. Errors: a text that is not `columns` runs of
// hexadecimal digit pairs joined by ",".
[[nodiscard]] Result<std::vector<std::string>> DecodeKeyText(std::string_view text, size_t columns);

// The current name of the delete trigger: "sinc_delete_" + suffix (prefix of 12).
std::string deleteTriggerName(const std::string& table);
// The two BEFORE triggers that go with it (prefix of 12): "sinc_fk_del_" + suffix, BEFORE DELETE,
// records what the foreign keys' ON DELETE actions will do to tracked tables; "sinc_keyupd_" +
// suffix, BEFORE UPDATE, records the old key of a row whose key changes and what the ON UPDATE
// actions will do.
std::pair<std::string, std::string> cascadeTriggerNames(const std::string& table);

// CREATE TRIGGER for the AFTER DELETE trigger: records OLD's key for `table` (both names already
// checked identifiers). Any error inside is swallowed: the shop's delete never fails for it.
std::string DeleteTriggerSQL(const std::string& trigger, const std::string& table,
                             const std::vector<KeyColumn>& key);
// CREATE TRIGGER with `timing` ("BEFORE DELETE" or "BEFORE UPDATE") running `statements` (each
// ended by ";"), errors swallowed as above.
std::string CascadeTriggerSQL(const std::string& trigger, std::string_view timing, const std::string& table,
                              const std::string& statements);

// ---- The application's own update triggers ------------------------------------------------
//
// An application's UPDATE triggers on a tracked table would also fire on the agent's own updates
// (the marking, the retry, the verification's marks) and change the shop's data: bump a version,
// set a changed-at time, write an audit row. The setup wraps each such trigger's body in the same
// condition the agent's update trigger has, keeping its name, definer, sql_mode and order, and
// keeps the original statement in kAppTriggersTable, so that it can be put back.

// The first words of a guarded body.
inline constexpr std::string_view kGuardPrefix = "IF IFNULL(@ovrin_sync_job, 0) <> 1 THEN";
// `body` (a trigger's ACTION_STATEMENT) run only when the update is not the agent's. The body
// keeps its own text; it ends on a line of its own, so a trailing "--" comment ends with it.
std::string GuardedBody(std::string_view body);
// Whether `body` is already guarded.
bool IsGuarded(std::string_view body);

inline constexpr const char* kAppTriggersTable = "sinc_gatilhos_app";
inline constexpr const char* kAppTriggersTableSQL =
    "CREATE TABLE IF NOT EXISTS `sinc_gatilhos_app` ("
    "`gatilho` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
    "`tabela` VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
    "`sql_mode` VARCHAR(8192) CHARACTER SET ascii NOT NULL, "
    "`original` MEDIUMTEXT CHARACTER SET utf8mb4 NOT NULL COMMENT 'CREATE TRIGGER da aplicação, como era', "
    "`protegido_em` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "PRIMARY KEY (`gatilho`)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT 'Sync: triggers de UPDATE da aplicação protegidos das "
    "atualizações do agente'";

// One trigger as information_schema.TRIGGERS describes it.
struct TriggerDef {
  std::string name;
  std::string table;
  std::string timing;  // BEFORE or AFTER
  std::string event;   // INSERT, UPDATE or DELETE
  std::string body;    // ACTION_STATEMENT
  std::string definer;  // "user@host"
  std::string sql_mode;
};
// CREATE TRIGGER for `t` with `body`, its definer written as `user`@`host`.
std::string CreateTriggerSQL(const TriggerDef& t, std::string_view body);

// ---- The agent's own updates --------------------------------------------------------------

// "SET @ovrin_sync_job = 1" on a session, and "SET @ovrin_sync_job = NULL" when the guard ends,
// on every way out (its result is not looked at): the update trigger leaves alone every update
// that runs on the session meanwhile. Move-only.
class JobGuard {
 public:
  // Errors: the server's error of the SET; then the variable was not set.
  [[nodiscard]] static Result<JobGuard> Begin(db::Session& session);
  JobGuard(JobGuard&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}
  JobGuard& operator=(JobGuard&&) = delete;
  ~JobGuard();

 private:
  explicit JobGuard(db::Session* session) : session_(session) {}
  db::Session* session_;
};

// ", `c` = `c`" for each column: assigned to itself, a column declared ON UPDATE
// CURRENT_TIMESTAMP keeps its value through the agent's update.
std::string KeepAssignments(const std::vector<std::string>& columns);

}  // namespace ovrin::tracking
