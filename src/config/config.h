#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/session.h"
#include "schemadiscover/schemadiscover.h"
#include "tracking/tracking.h"

// The configuration record of every program, read afresh at each load from the kit folder's
// config.json or, when there is none, from the management system's config.php through PHP.
namespace ovrin::config {

// Local database connection settings ("local_pdo").
struct LocalPDO {
  std::string DSN;                // "dsn": PDO-style connection text
  std::string User;               // "user"
  std::string Password;           // "password"
  std::string PasswordEncrypted;  // "password_encrypted"
  std::string Host;               // "host"
  int64_t Port = 0;               // "port"
  std::string DBName;             // "dbname"
};

// Web service settings ("api").
struct API {
  std::string BaseURL;           // "base_url"
  int64_t EmpresaVokCodigo = 0;  // "empresa_vok_codigo"
  std::string EmpresaSyncToken;  // "empresa_sync_token"
  int64_t VokCodigo = 0;         // "vok_codigo"
  std::string SyncToken;         // "sync_token"
  std::string Token;             // "token"
  std::string PushURL;           // "push_url"
};

// One table to synchronise (an entry of "tables"), as discovery also gives it.
using TableSpec = tracking::TableSpec;

// Tables of a run with the warnings discovery gathered.
struct RunTables {
  std::vector<TableSpec> tables;
  std::vector<std::string> warnings;
  std::vector<schemadiscover::LeftOut> left_out{};  // discovered tables not copied, with why
};
struct InstallTables {
  std::vector<std::string> tables;
  std::vector<std::string> warnings;
  std::vector<schemadiscover::LeftOut> left_out{};
};
// A failure to decide the tables, with the warnings gathered before it.
using TablesFailure = schemadiscover::Failure;

// How long a push pass drains pending rows, by default: a million rows on a shop's line, while a
// stuck service never holds the agent for longer.
inline constexpr int64_t kDefaultPassBudgetSeconds = 900;
inline constexpr int64_t kDefaultVerifyHours = 24;
inline constexpr int64_t kDefaultWholeTableMaxRows = 100000;
// The log folder's default cap, in MiB.
inline constexpr int64_t kDefaultLogFolderMaxMB = 50;

struct Config {
  std::string CipherSecretKey;                 // "cipher_secret_key"
  config::LocalPDO LocalPDO;                   // "local_pdo"
  config::API API;                             // "api"
  std::string SyncOrigem;                      // "sync_origem"
  bool SyncAllTables = false;                  // "sync_all_tables"
  std::vector<std::string> SyncInstallTables;  // "sync_install_tables"
  int64_t SyncIntervalMinutes = 0;             // "sync_interval_minutes"
  int64_t BatchLimit = 0;                      // "batch_limit"
  int64_t SyncPassBudgetSeconds = 0;           // "sync_pass_budget_seconds"
  // Hours between the tray agent's verifications of every table against the copy, begun at a quiet
  // hour when a day or more; 0 never. Absent (below 0): kDefaultVerifyHours.
  int64_t SyncVerifyHours = -1;                // "sync_verify_hours"
  // The most rows of a table without a primary key that a pass copies whole when its content
  // changes (0 to 10,000,000; absent or below 0: kDefaultWholeTableMaxRows). Past it the table is
  // left out, and said so.
  int64_t SyncWholeTableMaxRows = -1;          // "sync_whole_table_max_rows"
  // The most the kit's log folder may hold, in MiB (1 to 10240; absent or below 1:
  // kDefaultLogFolderMaxMB): its oldest files go first, and a file stops growing at a tenth of it.
  int64_t LogFolderMaxMB = 0;                  // "log_folder_max_mb"
  std::vector<TableSpec> Tables;               // "tables"

  // The local database password: decrypted "password_encrypted" when it is set (key text from
  // "cipher_secret_key", else $PENDREL_SECRET_KEY), else "password" as read. Errors: "defina
  // cipher_secret_key ou PENDREL_SECRET_KEY para password_encrypted", the decryption errors,
  // "senha MySQL local ausente (password ou password_encrypted)".
  [[nodiscard]] Result<std::string> ResolvePassword() const;

  // The connection specification for `user` and `password` from LocalPDO.DSN (utf8mb4, no time
  // limits), or the error of parseMySQLDSN.
  [[nodiscard]] Result<db::ConnSpec> MySQLDSN(const std::string& user, const std::string& password) const;

  // ResolvePassword, then MySQLDSN with LocalPDO.User: how every program reaches the local
  // database. Errors are those of the two steps, unchanged.
  [[nodiscard]] Result<db::ConnSpec> LocalConnSpec() const;

  // The database name for display: trimmed DBName, else the one in DSN, else empty.
  std::string LocalDatabaseName() const;

  // The tables of a push or retry run: Tables as normalised, or discovery's list when
  // SyncAllTables is set (with its warnings, which the caller logs).
  // `catalogue`, when given, is what discovery reads instead of asking the server again.
  [[nodiscard]] std::expected<RunTables, TablesFailure> ResolveRunTables(
      db::Session& session, const schemadiscover::Catalogue* catalogue = nullptr) const;

  // The tables of a setup run: SyncInstallTables as normalised, or discovery's names.
  [[nodiscard]] std::expected<InstallTables, TablesFailure> ResolveInstallTables(db::Session& session) const;
};

// Reads the configuration of kit folder `kit` and applies the run flavour (push, retry, restore,
// tray). Errors carry the Portuguese messages of each step ("config.json inválido: ...",
// "config incompleta: ...", "tables[N]: ...", the PHP bridge's messages).
[[nodiscard]] Result<Config> Load(const std::string& kit);

// Reads the configuration and applies the setup flavour (only the connection and the list of
// tables to prepare are checked).
[[nodiscard]] Result<Config> LoadForSetup(const std::string& kit);

// Host, port and database name of a PDO-style connection text.
struct DSNTarget {
  std::string host;
  unsigned port = 3306;
  std::string dbname;
};
// Errors: "DSN MySQL vazio", "DSN MySQL inválido: %s".
[[nodiscard]] Result<DSNTarget> parseMySQLDSN(std::string_view dsn);

// Pieces of the loading route, exposed for tests.
// Turns config.json bytes into UTF-8 text (UTF-16LE with mark, UTF-8 with or without mark).
[[nodiscard]] Result<std::string> decodeConfigJSONBytes(std::string_view bytes);
// Decodes the JSON shape of config.json into a record (keys without regard to case, unknown keys
// ignored, null leaves a field empty, a wrong type fails).
[[nodiscard]] Result<Config> decodeConfig(std::string_view json_text);
// The merge-config.php script to run.
std::string mergeScriptPath();
// Runs the PHP bridge for `kit` and decodes its output.
[[nodiscard]] Result<Config> loadViaPHP(const std::string& kit);

}  // namespace ovrin::config
