#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/session.h"

// What the agent writes into a shop's tables: the three tracking columns, the two triggers that
// mark the shop's writes as pending, and the session switch that keeps the agent's own updates
// out of the triggers.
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

// ---- Trigger texts ------------------------------------------------------------------------

// CREATE TRIGGER statements for `trigger` on `table`, both already checked identifiers (they are
// written between backticks). The insert trigger always marks the row pending; the update
// trigger does so unless @ovrin_sync_job is 1 on the session that updates.
std::string InsertTriggerSQL(const std::string& trigger, const std::string& table);
std::string UpdateTriggerSQL(const std::string& trigger, const std::string& table);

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
