#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

// The web service's storage: shops, their rows per table and key, the structure a shop restores,
// and the commands queued for it. One interface, two back ends (SQLite in a data folder, or a
// MariaDB/MySQL server shared by several service processes). Every operation is safe to call from
// several threads; each one is atomic on its own.
namespace ovrin::hub::store {

struct Shop {
  int64_t codigo = 0;
  std::string nome;
  std::string token_hash;  // SHA-256 of the token, lower-case hexadecimal
  bool paused = false;
};

// A stored row: its key as order-preserving bytes (see sortkey.h) and its JSON object text.
struct StoredRow {
  std::string key;
  std::string json;
  // The row's verification hash (webapi::RowHash, 16 bytes) when the push worked it out; empty
  // when not known (a row stored before hashes were kept, or written without one).
  std::string hash{};
};

// The rows of one table in a push.
struct TableRows {
  std::string table;
  std::vector<std::string> keys;
  std::vector<StoredRow> rows;
  bool replace = false;  // every row held of the table goes first (a table copied whole)
};

// A page of stored rows.
struct RowPage {
  std::vector<StoredRow> rows;
  bool more = false;
};

// What is held of one table of a shop.
struct TableInfo {
  std::string table;
  std::vector<std::string> primary_keys;
  int64_t rows = 0;
  int64_t last_push_ms = 0;  // milliseconds since 1970 (UTC), 0 never
  std::string last_origem;
  int64_t deletes = 0;  // keys of deleted rows received
};

// One object of a shop's structure, as imported from a template database.
struct StructureItem {
  std::string kind;  // "table", "view", "function" or "trigger"
  std::string name;
  std::string table;  // the table of a trigger; the table itself for a table
  std::string create_sql;
  std::string drop_sql;                   // empty for tables
  std::vector<std::string> primary_keys;  // tables only, in key order
};

struct Command {
  int64_t id = 0;
  std::string tipo;
  std::optional<std::string> tabela;
  int64_t created_ms = 0;
  int64_t done_ms = 0;  // 0 while waiting
  bool ok = false;
  std::string resultado;
};

// A state report of a shop's agent as the service keeps it: when it arrived and the "estado"
// object as JSON text (webapi/state.h).
struct StoredState {
  int64_t received_ms = 0;
  std::string json;
};
// The reports kept per shop: its newest ones.
inline constexpr size_t kStateHistory = 48;
// What the service adds to a report it keeps: the failed passes in a row up to it, and, when the
// report was cut to kMaxKeptStateBytes, its tables left out and the totals of all of them.
inline constexpr const char* kFailingMember = "falhas_seguidas";
inline constexpr const char* kOmittedMember = "tabelas_omitidas";
inline constexpr const char* kPendingTotalMember = "pendentes_total";
inline constexpr const char* kFailedTotalMember = "em_erro_total";
inline constexpr size_t kMaxKeptStateBytes = 256u << 10;

class Store {
 public:
  virtual ~Store() = default;

  // Errors: "a loja %d já existe", the back end's.
  [[nodiscard]] virtual Status AddShop(const Shop& shop) = 0;
  // The shop, or nothing when it is unknown.
  [[nodiscard]] virtual Result<std::optional<Shop>> FindShop(int64_t codigo) = 0;
  [[nodiscard]] virtual Result<std::vector<Shop>> Shops() = 0;
  // Error "loja %d desconhecida" when there is no such shop.
  [[nodiscard]] virtual Status SetPaused(int64_t codigo, bool paused) = 0;

  // A setting of the service itself (such as the hash of the admin token), or nothing when unset.
  [[nodiscard]] virtual Result<std::optional<std::string>> Setting(const std::string& name) = 0;
  [[nodiscard]] virtual Status SetSetting(const std::string& name, const std::string& value) = 0;

  // The largest row (key and JSON text) this back end can store in one piece.
  virtual size_t LargestRow() const { return SIZE_MAX; }

  // Stores the rows of every table of a push (each replacing a row of the same key), records each
  // table's key columns, the push time and the origin. All or nothing: one transaction, committed
  // (on the disk) before it returns.
  [[nodiscard]] virtual Status PutRows(int64_t shop, const std::vector<TableRows>& tables,
                                       const std::string& origem, int64_t now_ms) = 0;
  // The next rows of `table` in key order, after the key `after` when given: at most `limit` of
  // them, and no more than `max_bytes` of text (but always one, when there is one); `more` says
  // whether rows follow.
  [[nodiscard]] virtual Result<RowPage> ReadRows(int64_t shop, const std::string& table,
                                                 const std::optional<std::string>& after, size_t limit,
                                                 size_t max_bytes) = 0;
  // The verification's reading of `table`: the next rows in key order after `after`, at most
  // `limit` of them, each with its key and its kept hash alone (no text; the hash empty for a row
  // kept without one). `more` says that the page is full.
  [[nodiscard]] virtual Result<RowPage> ReadRowHashes(int64_t shop, const std::string& table,
                                                      const std::optional<std::string>& after, size_t limit) = 0;
  // Removes the rows of `table` under these keys (a key not held removes nothing; one sent twice
  // is fine), keeps the table's count and counts the keys received; all or nothing, committed
  // before it returns. The rows removed; 0 for a table the shop never pushed.
  [[nodiscard]] virtual Result<int64_t> DeleteRows(int64_t shop, const std::string& table,
                                                   const std::vector<std::string>& keys) = 0;
  // One table pushed by the shop, with its row count (kept as rows are stored, never counted), or
  // nothing when the shop never pushed it.
  [[nodiscard]] virtual Result<std::optional<TableInfo>> Table(int64_t shop, const std::string& table) = 0;
  // The tables pushed by the shop, with their row counts, by name.
  [[nodiscard]] virtual Result<std::vector<TableInfo>> Tables(int64_t shop) = 0;

  // Replaces the shop's structure.
  [[nodiscard]] virtual Status SetStructure(int64_t shop, const std::vector<StructureItem>& items) = 0;
  // The shop's structure in the order it was set.
  [[nodiscard]] virtual Result<std::vector<StructureItem>> Structure(int64_t shop) = 0;

  // Queues a command; returns its identifier.
  [[nodiscard]] virtual Result<int64_t> QueueCommand(int64_t shop, const std::string& tipo,
                                                     const std::optional<std::string>& tabela,
                                                     int64_t now_ms) = 0;
  // The shop's commands in the order queued: all, or only those waiting.
  [[nodiscard]] virtual Result<std::vector<Command>> Commands(int64_t shop, bool waiting_only) = 0;
  // Keeps a state report of the shop, received at `now_ms`; only the shop's newest kStateHistory
  // reports stay.
  [[nodiscard]] virtual Status PutState(int64_t shop, int64_t now_ms, const std::string& json) = 0;
  // The shop's newest reports, newest first, at most `limit`.
  [[nodiscard]] virtual Result<std::vector<StoredState>> States(int64_t shop, size_t limit) = 0;
  // Records the outcome of a command of the shop; false when the shop has no such command.
  [[nodiscard]] virtual Result<bool> CompleteCommand(int64_t shop, int64_t id, bool ok,
                                                     const std::string& resultado, int64_t now_ms) = 0;
};

// The key columns as the back ends keep them: a JSON array of names.
std::string KeysJSON(const std::vector<std::string>& keys);
std::vector<std::string> KeysFromJSON(const std::string& text);

// The SQLite back end: the file "hub.sqlite3" in `folder` (created with the folder when missing).
[[nodiscard]] Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::string& folder);

// Where the MariaDB back end keeps its tables: a database of its own on a server.
struct MariaDBTarget {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
};
// The MariaDB/MySQL back end: creates its tables when missing. Several processes may share one.
[[nodiscard]] Result<std::unique_ptr<Store>> OpenMariaDBStore(const MariaDBTarget& target);

}  // namespace ovrin::hub::store
