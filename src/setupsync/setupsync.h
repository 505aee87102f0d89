#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "db/session.h"
#include "logx/logx.h"
#include "tracking/tracking.h"

// Installs change tracking in the local database: the three tracking columns and the insert and
// update triggers of each table, and the delete tracking (the queue sinc_exclusoes, the delete
// trigger, and the BEFORE triggers of keys that change and of foreign-key actions: up to five
// triggers a table), removing every older generation of the triggers first. Names and texts are
// the tracking package's.
namespace ovrin::setupsync {

// The setup program's session log ("Log_Sync_Atualiza_Tabelas_" daily file, errors also into
// "Erro_Setup_").
class Logger : public logx::SessionLog {
 public:
  explicit Logger(std::string kit)
      : SessionLog(std::move(kit), "ovrinprep (Vanta)", "Log_Sync_Atualiza_Tabelas_", logx::LogSetupError) {}
};

// How the server compares table and trigger names: with lower_case_table_names 1 or 2 (the
// default of MySQL on Windows and macOS) without regard to case, else exactly.
struct ServerNames {
  bool fold = false;
  [[nodiscard]] bool Same(std::string_view a, std::string_view b) const;
  // The name as a key that two names share exactly when the server takes them as one.
  [[nodiscard]] std::string Key(std::string_view name) const;
};
// Reads @@lower_case_table_names.
[[nodiscard]] Result<ServerNames> serverNames(db::Session& session);

// A foreign key between two tables of DATABASE(), with its referential actions in upper case
// ("CASCADE", "SET NULL", "RESTRICT", "NO ACTION", "SET DEFAULT").
struct ForeignKey {
  std::string child, parent;
  std::vector<std::string> child_columns, parent_columns;  // pairwise, in key order
  std::string on_delete, on_update;
};
// Every foreign key whose two tables are in DATABASE().
[[nodiscard]] Result<std::vector<ForeignKey>> ForeignKeys(db::Session& session);

// What the delete tracking of a run knows of the database: its foreign keys, and for each table
// being prepared (by ServerNames::Key) the key its deletes are recorded by (empty when the key
// cannot be carried exactly) and its ON UPDATE CURRENT_TIMESTAMP columns. The key is the push's
// configured key columns when the table is in `tables` of the configuration, else the primary key.
struct DeletePlan {
  struct Tracked {
    std::string name;
    std::vector<tracking::KeyColumn> key;
    std::vector<std::string> keep;
    std::string why;  // why the key is empty
  };
  ServerNames names;
  std::vector<ForeignKey> fks;
  std::map<std::string, Tracked> tracked;
  const Tracked* Find(std::string_view table) const;
};

// Creates sinc_exclusoes where missing and reads what the plan needs for `tables`.
[[nodiscard]] Result<DeletePlan> DeletePlanFor(db::Session& session, logx::SessionLog& log,
                                            const config::Config& cfg, const std::vector<std::string>& tables,
                                            const ServerNames& names);

// The statements of the two BEFORE triggers of `table` (sinc_fk_del_, sinc_keyupd_): what its
// foreign keys' actions will delete (recorded as deletes) and change (marked pending) in tracked
// tables, through the chain of foreign keys (at most kCascadeDepth levels, kCascadeStatements
// statements a trigger), and, in the update trigger, the table's own old key when its key changes.
inline constexpr int kCascadeDepth = 6;
inline constexpr size_t kCascadeStatements = 64;
struct CascadeSQL {
  std::string on_delete, on_update;  // empty: no trigger needed
  bool cut = false;                  // the depth or statement bound left some of the chain out
};
CascadeSQL CascadeStatements(const DeletePlan& plan, const std::string& table);

struct Runner {
  std::string WorkDir;  // absolute kit folder
  db::Limits Limits;    // time limits of the database session (lock waits, reads)
  // When not empty, only these tables are prepared (the push's repair of a table whose triggers
  // went missing, the remote command "preparar"); the delete tracking still sees every table of
  // the setup list, so that their foreign-key chains stay whole.
  std::vector<std::string> Only{};
  // Nothing on the console: the run is made for another program (the push's repair of lost
  // triggers, a remote command), which says what was done in its own line per table; the session
  // block and the error file get every line as ever.
  bool Quiet = false;

  // Prepares every table of the setup list (or `Only`). Returns 0 when all were prepared, else 1.
  // Writes the session block on every way out.
  int Run(const config::Config& cfg) const;

  // Prepares one table. `claimed` maps the current trigger names given out earlier in this run
  // (as names.Key) to their tables. Logs every step; an error fails the table. The triggers are
  // dropped and created while the table is held with LOCK TABLES ... WRITE, so that no write of
  // the shop falls between the drop and the create untracked; then the pending-rows index is
  // added where missing, online (ALGORITHM=INPLACE, LOCK=NONE).
  // `plan`, when given, adds the delete tracking (sinc_exclusoes must exist).
  [[nodiscard]] Status processTable(db::Session& session, Logger& log, const std::string& table,
                                    std::map<std::string, std::string>& claimed,
                                    const ServerNames& names = {}, const DeletePlan* plan = nullptr) const;
};

// Errors "identificador inválido (<label>)" when `name` is not an SQL identifier.
[[nodiscard]] Status assertSQLIdentifier(const std::string& name, const std::string& label);
// `name` between backticks, after the identifier check (label "identificador").
[[nodiscard]] Result<std::string> qid(const std::string& name);

[[nodiscard]] Result<bool> tableExists(db::Session& session, const std::string& table);
[[nodiscard]] Result<bool> columnExists(db::Session& session, const std::string& table,
                                        const std::string& column);
// Adds the missing tracking columns, invisible where the server has invisible columns, and makes
// visible ones invisible there (with their own definition); returns one report line per column.
[[nodiscard]] Result<std::vector<std::string>> installColumns(db::Session& session, const std::string& table,
                                                            const tracking::ServerCaps& caps = {});
// What the session's server can do for the tracking.
[[nodiscard]] Result<tracking::ServerCaps> serverCaps(db::Session& session);
// The table a trigger of this name belongs to in DATABASE(), or empty when there is none.
[[nodiscard]] Result<std::string> triggerTable(db::Session& session, const std::string& trigger);
// Drops the trigger of this name if it exists on `table` (names compared as the server does). A
// trigger of that name on another table is left alone: it is that table's change tracking.
[[nodiscard]] Status dropTriggerIfExists(db::Session& session, const std::string& trigger,
                                         const std::string& table, const ServerNames& names = {});
// Adds the pending-rows index (sinc_status, sinc_criado_em) unless an index starts with those two
// columns; online, so the shop's writes go on. Returns the report line.
[[nodiscard]] Result<std::string> installPendingIndex(db::Session& session, const std::string& table);
[[nodiscard]] Status createTriggerBeforeInsert(db::Session& session, const std::string& table,
                                               const std::string& trigger);
[[nodiscard]] Status createTriggerBeforeUpdate(db::Session& session, const std::string& table,
                                               const std::string& trigger);

}  // namespace ovrin::setupsync
