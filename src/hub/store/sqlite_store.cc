// The SQLite back end: one connection to "hub.sqlite3", used by one thread at a time.
#include <sqlite3.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hub/store/store.h"

namespace ovrin::hub::store {

namespace {

// Each statement is guarded by IF NOT EXISTS, so the script can run at every opening; it leaves an
// existing table as it is, which is why new columns also need an entry in Migrate(). `linhas` is
// WITHOUT ROWID, so its rows are stored in (loja, tabela, chave) order and a page read is one
// range scan. `chave` is a BLOB, so keys compare byte by byte.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS lojas (
  codigo INTEGER PRIMARY KEY, nome TEXT NOT NULL, token_hash TEXT NOT NULL,
  pausada INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tabelas (
  loja INTEGER NOT NULL, tabela TEXT NOT NULL, chaves TEXT NOT NULL,
  ultimo_envio_ms INTEGER NOT NULL, ultima_origem TEXT NOT NULL, total_linhas INTEGER NOT NULL DEFAULT -1,
  exclusoes INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (loja, tabela));
CREATE TABLE IF NOT EXISTS linhas (
  loja INTEGER NOT NULL, tabela TEXT NOT NULL, chave BLOB NOT NULL, linha TEXT NOT NULL, hash BLOB,
  PRIMARY KEY (loja, tabela, chave)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS estrutura (
  loja INTEGER NOT NULL, posicao INTEGER NOT NULL, tipo TEXT NOT NULL, nome TEXT NOT NULL,
  tabela TEXT NOT NULL, create_sql TEXT NOT NULL, drop_sql TEXT NOT NULL, chaves TEXT NOT NULL,
  PRIMARY KEY (loja, posicao));
CREATE TABLE IF NOT EXISTS comandos (
  id INTEGER PRIMARY KEY AUTOINCREMENT, loja INTEGER NOT NULL, tipo TEXT NOT NULL, tabela TEXT,
  criado_ms INTEGER NOT NULL, concluido_ms INTEGER NOT NULL DEFAULT 0, ok INTEGER NOT NULL DEFAULT 0,
  resultado TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS ajustes (nome TEXT PRIMARY KEY, valor TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS estados (
  id INTEGER PRIMARY KEY AUTOINCREMENT, loja INTEGER NOT NULL, recebido_ms INTEGER NOT NULL,
  relatorio TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS estados_loja ON estados (loja, id);
)SQL";

class SQLiteStore;

// One prepared statement, finalised when it goes.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    // The length is passed, so `sql` needs no terminating zero, and SQLite keeps its own copy, so
    // a temporary string will do. When preparing fails, stmt_ stays null and rc_ holds the error
    // until Done() reports it.
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  // A copy would finalise the same statement twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Int(int i, int64_t v) {
    Check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Stmt& Text(int i, std::string_view v) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's bytes must stay
    // alive and unchanged until the statement has run. Never bind a temporary string here.
    Check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
    return *this;
  }
  Stmt& Blob(int i, std::string_view v) {
    Check(sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
    return *this;
  }
  Stmt& Null(int i) {
    Check(sqlite3_bind_null(stmt_, i));
    return *this;
  }
  // Next row: true with a row, false at the end; failures are kept for Done().
  bool Step() {
    // After a failed prepare or bind the statement is not run at all, so it can't write a row with
    // a parameter missing.
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) return false;
    rc_ = sqlite3_step(stmt_);
    return rc_ == SQLITE_ROW;
  }
  // Runs a statement without rows to its end.
  Status Run() {
    Step();
    return Done();
  }
  // A false from Step() means either the end or a failure, and only this tells them apart, so
  // every reading loop must end with it. SQLITE_ROW counts as success, which lets a caller stop
  // before the last row. The message is the connection's latest, so call this before using the
  // connection for anything else.
  Status Done() const {
    if (rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE) return {};
    return Fail(fmt::format("SQLite: {}", sqlite3_errmsg(db_)), ErrorKind::kDatabase);
  }
  // Needed between two runs of one statement, since SQLite refuses to bind on one that has been
  // stepped and not reset. An error in rc_ is kept, so resetting can't hide a failure.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (rc_ == SQLITE_ROW || rc_ == SQLITE_DONE) rc_ = SQLITE_OK;
  }
  int64_t ColInt(int i) const { return sqlite3_column_int64(stmt_, i); }
  // Reads the bytes with their length, so zero bytes inside a key or hash survive. SQL NULL and an
  // empty value both come out as an empty string; use ColNull() where the difference matters.
  std::string ColText(int i) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  size_t ColBytes(int i) const { return static_cast<size_t>(sqlite3_column_bytes(stmt_, i)); }
  bool ColNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

 private:
  void Check(int rc) {
    // The first error wins: a later good bind doesn't clear it and a later bad one doesn't replace
    // it. This is what lets the binds be chained without a check after each.
    if (rc != SQLITE_OK && rc_ == SQLITE_OK) rc_ = rc;
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// A table's row of `tabelas`, as TableInfo: the columns of kTableInfoSelect, in its order.
constexpr std::string_view kTableInfoSelect =
    "SELECT tabela, chaves, ultimo_envio_ms, ultima_origem, total_linhas, exclusoes FROM tabelas";
TableInfo ReadTableInfo(Stmt& s) {
  // The indexes are out of sequence because TableInfo holds the row count (column 4) before the
  // push time (column 2). A change to kTableInfoSelect must be matched here.
  return TableInfo{s.ColText(0), KeysFromJSON(s.ColText(1)), s.ColInt(4), s.ColInt(2), s.ColText(3), s.ColInt(5)};
}

// Each override takes mu_ for its whole length, then prepares its statements, runs them and turns
// their state into a Status or Result. Exec(), InTransaction() and Migrate() take no lock: the
// overrides call them with mu_ held, and OpenSQLiteStore() before it hands the store out. The
// mutex is not recursive, so an override must not call another one.
class SQLiteStore final : public Store {
 public:
  explicit SQLiteStore(sqlite3* db) : db_(db) {}
  // The store owns the connection from construction on.
  ~SQLiteStore() override { sqlite3_close_v2(db_); }

  Status Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
      // The message is allocated by SQLite and must be released with its own function, after the
      // copy into `text`.
      sqlite3_free(message);
      return Fail("SQLite: " + text, ErrorKind::kDatabase);
    }
    return {};
  }

  // Runs `body` inside one transaction: committed when it succeeds, rolled back when not.
  template <typename F>
  Status InTransaction(F&& body) {
    // IMMEDIATE takes the write lock at the start, so waiting for another process happens here and
    // not halfway through the body, where a read lock would have to be upgraded.
    if (auto st = Exec("BEGIN IMMEDIATE"); !st) return st;
    // Statements declared inside the body are finalised when it returns, so none is still open
    // when COMMIT or ROLLBACK runs.
    Status st = body();
    if (!st) {
      (void)Exec("ROLLBACK");
      // The body's own error is returned, whatever the rollback gave; its text was already copied
      // when Done() built it.
      return st;
    }
    if (auto c = Exec("COMMIT"); !c) {
      (void)Exec("ROLLBACK");
      return c;
    }
    return {};
  }

  // A folder made by an earlier version gets the columns it lacks; its row counts are counted
  // this once, and its rows' hashes are worked out when a verification reads them.
  Status Migrate() {
    struct Added {
      const char* table;
      const char* column;
      const char* definition;
    };
    // A NOT NULL column can be added to a table with rows only if it has a default that is not
    // null. The -1 marks a count not yet made, and a null hash one not known.
    for (const auto& [table, column, definition] : {Added{"tabelas", "total_linhas", "INTEGER NOT NULL DEFAULT -1"},
                                                    Added{"tabelas", "exclusoes", "INTEGER NOT NULL DEFAULT 0"},
                                                    Added{"linhas", "hash", "BLOB"}}) {
      bool known = false;
      {
        Stmt s(db_, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
        s.Text(1, table).Text(2, column);
        known = s.Step();
        if (auto st = s.Done(); !st) return st;
      }
      if (known) continue;
      // Table and column names can't be bound as parameters, so they are formatted in; they come
      // only from the constant list above.
      if (auto st = Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition).c_str()); !st)
        return st;
    }
    // Only rows still at a negative count are touched: a table marked -1 with 5 rows held becomes
    // 5, and later openings find nothing to do.
    return Exec(
        "UPDATE tabelas SET total_linhas = (SELECT COUNT(*) FROM linhas l WHERE l.loja = tabelas.loja AND "
        "l.tabela = tabelas.tabela) WHERE total_linhas < 0");
  }

  Status AddShop(const Shop& shop) override {
    std::lock_guard lock(mu_);
    Stmt s(db_, "INSERT INTO lojas (codigo, nome, token_hash, pausada) VALUES (?, ?, ?, ?)");
    s.Int(1, shop.codigo).Text(2, shop.nome).Text(3, shop.token_hash).Int(4, shop.paused ? 1 : 0);
    if (auto st = s.Run(); !st) {
      // The extended code separates a shop number already in use from other constraint failures,
      // such as a missing value, which go back as database errors.
      if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY)
        return Fail(fmt::format("a loja {} já existe", shop.codigo), ErrorKind::kInvalid);
      return st;
    }
    return {};
  }

  Result<std::optional<Shop>> FindShop(int64_t codigo) override {
    std::lock_guard lock(mu_);
    Stmt s(db_, "SELECT codigo, nome, token_hash, pausada FROM lojas WHERE codigo = ?");
    s.Int(1, codigo);
    std::optional<Shop> out;
    // `codigo` is the primary key, so one step is enough. No row leaves `out` empty, which is a
    // success; a failure is caught by Done() below.
    if (s.Step()) out = Shop{s.ColInt(0), s.ColText(1), s.ColText(2), s.ColInt(3) != 0};
    if (auto st = s.Done(); !st) return Fail(std::move(st.error()));
    return out;
  }

  Result<std::vector<Shop>> Shops() override {
    std::lock_guard lock(mu_);
    Stmt s(db_, "SELECT codigo, nome, token_hash, pausada FROM lojas ORDER BY codigo");
    std::vector<Shop> out;
    while (s.Step()) out.push_back(Shop{s.ColInt(0), s.ColText(1), s.ColText(2), s.ColInt(3) != 0});
    // The loop also stops on an error, so without this check a partial list would pass for a
    // complete one.
    if (auto st = s.Done(); !st) return Fail(std::move(st.error()));
    return out;
  }

  Status SetPaused(int64_t codigo, bool paused) override {
    std::lock_guard lock(mu_);
    Stmt s(db_, "UPDATE lojas SET pausada = ? WHERE codigo = ?");
    s.Int(1, paused ? 1 : 0).Int(2, codigo);
    if (auto st = s.Run(); !st) return st;
    // SQLite counts the rows matched, even when the value stays the same, so pausing a shop that
    // is already paused succeeds and zero means there is no such shop.
    if (sqlite3_changes(db_) == 0)
      return Fail(fmt::format("loja {} desconhecida", codigo), ErrorKind::kNotFound);
    return {};
  }

  Result<std::optional<std::string>> Setting(const std::string& name) override {
    std::lock_guard lock(mu_);
    Stmt s(db_, "SELECT valor FROM ajustes WHERE nome = ?");
    s.Text(1, name);
    std::optional<std::string> out;
    // A setting stored as an empty string comes back as an empty value, distinct from one that is
    // unset.
    if (s.Step()) out = s.ColText(0);
    if (auto st = s.Done(); !st) return Fail(std::move(st.error()));
    return out;
  }

  Status SetSetting(const std::string& name, const std::string& value) override {
    std::lock_guard lock(mu_);
    Stmt s(db_,
           "INSERT INTO ajustes (nome, valor) VALUES (?, ?) ON CONFLICT (nome) DO UPDATE SET valor = excluded.valor");
    s.Text(1, name).Text(2, value);
    return s.Run();
  }

  Status PutRows(int64_t shop, const std::vector<TableRows>& tables, const std::string& origem,
                 int64_t now_ms) override {
    std::lock_guard lock(mu_);
    return InTransaction([&]() -> Status {
      // A new key is inserted; a known one has its row replaced. The table's count grows by the
      // new keys alone.
      Stmt add(db_,
               "INSERT INTO linhas (loja, tabela, chave, linha, hash) VALUES (?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
      Stmt replace(db_, "UPDATE linhas SET linha = ?, hash = ? WHERE loja = ? AND tabela = ? AND chave = ?");
      Stmt info(db_,
                "INSERT INTO tabelas (loja, tabela, chaves, ultimo_envio_ms, ultima_origem, total_linhas) "
                "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (loja, tabela) DO UPDATE SET chaves = excluded.chaves, "
                "ultimo_envio_ms = excluded.ultimo_envio_ms, ultima_origem = excluded.ultima_origem, "
                "total_linhas = tabelas.total_linhas + excluded.total_linhas");
      Stmt drop(db_, "DELETE FROM linhas WHERE loja = ? AND tabela = ?");
      Stmt zero(db_, "UPDATE tabelas SET total_linhas = 0 WHERE loja = ? AND tabela = ?");
      for (const auto& t : tables) {
        // The old rows and their count go before anything is added, because `info` below adds to
        // the stored count. With no rows in the push, the table is left empty with a count of 0.
        if (t.replace) {
          for (Stmt* st : {&drop, &zero}) {
            st->Int(1, shop).Text(2, t.table);
            if (auto r = st->Run(); !r) return r;
            st->Reset();
          }
        }
        // Counts new keys only. With 10 rows held and a push of 3 where one key is known, it ends
        // at 2 and the table's total at 12; with `replace` and 3 distinct keys the total is 3.
        int64_t added = 0;
        for (const auto& row : t.rows) {
          add.Int(1, shop).Text(2, t.table).Blob(3, row.key).Text(4, row.json);
          // An unknown hash is stored as NULL, not as an empty blob. It also overwrites an older
          // hash on replacement, since that one belonged to the previous text.
          if (row.hash.empty()) {
            add.Null(5);
          } else {
            add.Blob(5, row.hash);
          }
          if (auto st = add.Run(); !st) return st;
          add.Reset();
          // DO NOTHING leaves the change count at 0 when the key is already there, and the reset
          // above doesn't alter it. A key repeated within one push thus takes the replace path the
          // second time and is counted once.
          if (sqlite3_changes(db_) > 0) {
            ++added;
            continue;
          }
          replace.Text(1, row.json);
          if (row.hash.empty()) {
            replace.Null(2);
          } else {
            replace.Blob(2, row.hash);
          }
          replace.Int(3, shop).Text(4, t.table).Blob(5, row.key);
          if (auto st = replace.Run(); !st) return st;
          replace.Reset();
        }
        // Kept in a named variable because the binding only points at its bytes until `info` has
        // run.
        const std::string keys_json = KeysJSON(t.keys);
        // `added` is the total for a table's first push and an increment afterwards. This runs for
        // a table without rows too, so the push time and origin are still recorded.
        info.Int(1, shop).Text(2, t.table).Text(3, keys_json).Int(4, now_ms).Text(5, origem).Int(6, added);
        if (auto st = info.Run(); !st) return st;
        info.Reset();
      }
      return {};
    });
  }

  Result<RowPage> ReadRows(int64_t shop, const std::string& table, const std::optional<std::string>& after,
                           size_t limit, size_t max_bytes) override {
    std::lock_guard lock(mu_);
    Stmt s(db_, after
                    ? "SELECT chave, linha FROM linhas WHERE loja = ? AND tabela = ? AND chave > ? "
                      "ORDER BY chave LIMIT ?"
                    : "SELECT chave, linha FROM linhas WHERE loja = ? AND tabela = ? ORDER BY chave LIMIT ?");
    s.Int(1, shop).Text(2, table);
    if (after) {
      // One row more than the page holds is asked for, so that meeting it shows that more rows
      // follow.
      s.Blob(3, *after).Int(4, static_cast<int64_t>(limit) + 1);
    } else {
      s.Int(3, static_cast<int64_t>(limit) + 1);
    }
    RowPage page;
    size_t bytes = 0;
    while (s.Step()) {
      // A row past the page's count or budget is only looked at, never copied.
      const size_t size = s.ColBytes(1);
      // The budget counts the JSON text, not the keys. With `max_bytes` 100 and rows of 60, 30 and
      // 20 bytes, the first two are taken (90) and the third would make 110, so it sets `more`.
      // The first row is exempt, or one larger than the budget would block the paging for good.
      if (page.rows.size() == limit || (!page.rows.empty() && bytes + size > max_bytes)) {
        page.more = true;
        break;
      }
      bytes += size;
      page.rows.push_back(StoredRow{s.ColText(0), s.ColText(1)});
    }
    if (auto st = s.Done(); !st) return Fail(std::move(st.error()));
    return page;
  }

  Result<RowPage> ReadRowHashes(int64_t shop, const std::string& table, const std::optional<std::string>& after,
                                size_t limit) override {
    std::lock_guard lock(mu_);
    // `chave > ?` excludes the last key already read, so passing it back as `after` neither
    // repeats nor skips a row.
    Stmt s(db_, after ? "SELECT chave, hash FROM linhas WHERE loja = ? AND tabela = ? AND chave > ? "
                        "ORDER BY chave LIMIT ?"
                      : "SELECT chave, hash FROM linhas WHERE loja = ? AND tabela = ? ORDER BY chave LIMIT ?");
    s.Int(1, shop).Text(2, table);
    if (after) {
      s.Blob(3, *after).Int(4, static_cast<int64_t>(limit));
    } else {
      s.Int(3, static_cast<int64_t>(limit));
    }
    RowPage page;
    // The reservation is capped, so a very large `limit` doesn't allocate memory for rows that may
    // not exist.
    page.rows.reserve(std::min<size_t>(limit, 20000));
    while (s.Step()) page.rows.push_back(StoredRow{s.ColText(0), {}, s.ColText(1)});
    if (auto st = s.Done(); !st) return Fail(std::move(st.error()));
    // Unlike ReadRows(), no extra row is fetched: if exactly `limit` rows were left, `more` is
    // true and the next page comes back empty.
    page.more = page.rows.size() == limit;
    return page;
  }

  Result<int64_t> DeleteRows(int64_t shop, const std::string& table, const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu_);
    int64_t removed = 0;
    auto st = InTransaction([&]() -> Status {
      Stmt drop(db_, "DELETE FROM linhas WHERE loja = ? AND tabela = ? AND chave = ?");
      for (const auto& key : keys) {
        drop.Int(1, shop).Text(2, table).Blob(3, key);
        if (auto st = drop.Run(); !st) return st;
        drop.Reset();
        // Adds 1 for a key that was held and 0 for one unknown or already removed by this same
        // call.
        removed += sqlite3_changes(db_);
      }
      Stmt info(db_,
                "UPDATE tabelas SET total_linhas = total_linhas - ?, exclusoes = exclusoes + ? "
                "WHERE loja = ? AND tabela = ?");
      // The total falls by the rows really removed, while `exclusoes` grows by the keys received.
      // For keys A, A and B with only A held, the total drops by 1 and `exclusoes` rises by 3. For
      // a table never pushed the update matches no row, which is not an error.
      info.Int(1, removed).Int(2, static_cast<int64_t>(keys.size())).Int(3, shop).Text(4, table);
      return info.Run();
    });
    if (!st) return Fail(std::move(st.error()));
    return removed;
  }

  Result<std::optional<TableInfo>> Table(int64_t shop, const std::string& table) override {
    std::lock_guard lock(mu_);
    Stmt s(db_, std::string(kTableInfoSelect) + " WHERE loja = ? AND tabela = ?");
    s.Int(1, shop).Text(2, table);
    std::optional<TableInfo> out;
    if (s.Step()) out = ReadTableInfo(s);
    if (auto st = s.Done(); !st) return Fail(std::move(st.error()));
    return out;
  }

  Result<std::vector<TableInfo>> Tables(int64_t shop) override {
    std::lock_guard lock(mu_);
    Stmt s(db_, std::string(kTableInfoSelect) + " WHERE loja = ? ORDER BY tabela");
    s.Int(1, shop);
    std::vector<TableInfo> out;
    while (s.Step()) out.push_back(ReadTableInfo(s));
    if (auto st = s.Done(); !st) return Fail(std::move(st.error()));
    return out;
  }

  Status SetStructure(int64_t shop, const std::vector<StructureItem>& items) override {
    std::lock_guard lock(mu_);
    return InTransaction([&]() -> Status {
      // The old items must go first, since positions start again at 0 and (loja, posicao) is the
      // primary key. The transaction keeps the old structure if an insert fails, and an empty list
      // simply clears it.
      Stmt clear(db_, "DELETE FROM estrutura WHERE loja = ?");
      clear.Int(1, shop);
      if (auto st = clear.Run(); !st) return st;
      Stmt put(db_,
               "INSERT INTO estrutura (loja, posicao, tipo, nome, tabela, create_sql, drop_sql, chaves) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      for (size_t i = 0; i < items.size(); ++i) {
        const auto& it = items[i];
        const std::string keys = KeysJSON(it.primary_keys);
        // The index in `items` is stored as the position, and Structure() sorts by it to give back
        // the same order.
        put.Int(1, shop).Int(2, static_cast<int64_t>(i)).Text(3, it.kind).Text(4, it.name).Text(5, it.table);
        put.Text(6, it.create_sql).Text(7, it.drop_sql).Text(8, keys);
        if (auto st = put.Run(); !st) return st;
        put.Reset();
      }
      return {};
    });
  }

  Result<std::vector<StructureItem>> Structure(int64_t shop) override {
    std::lock_guard lock(mu_);
    Stmt s(db_,
           "SELECT tipo, nome, tabela, create_sql, drop_sql, chaves FROM estrutura WHERE loja = ? ORDER BY "
           "posicao");
    s.Int(1, shop);
    std::vector<StructureItem> out;
    while (s.Step()) {
      out.push_back(StructureItem{s.ColText(0), s.ColText(1), s.ColText(2), s.ColText(3), s.ColText(4),
                                  KeysFromJSON(s.ColText(5))});
    }
    if (auto st = s.Done(); !st) return Fail(std::move(st.error()));
    return out;
  }

  Result<int64_t> QueueCommand(int64_t shop, const std::string& tipo,
                               const std::optional<std::string>& tabela, int64_t now_ms) override {
    std::lock_guard lock(mu_);
    Stmt s(db_, "INSERT INTO comandos (loja, tipo, tabela, criado_ms) VALUES (?, ?, ?, ?)");
    s.Int(1, shop).Text(2, tipo).Int(4, now_ms);
    // No table is stored as NULL, which Commands() turns back into an empty optional.
    if (tabela) {
      s.Text(3, *tabela);
    } else {
      s.Null(3);
    }
    if (auto st = s.Run(); !st) return Fail(std::move(st.error()));
    // The last identifier belongs to the connection, so it must be read before mu_ is released or
    // another thread's insert could change it.
    return sqlite3_last_insert_rowid(db_);
  }

  Status PutState(int64_t shop, int64_t now_ms, const std::string& json) override {
    std::lock_guard lock(mu_);
    {
      Stmt s(db_, "INSERT INTO estados (loja, recebido_ms, relatorio) VALUES (?, ?, ?)");
      s.Int(1, shop).Int(2, now_ms).Text(3, json);
      if (auto st = s.Run(); !st) return st;
    }
    // The subquery finds the newest report that is one too many. With 49 reports, OFFSET 48 skips
    // the newest 48 and gives the oldest, which is deleted with anything before it. With 48 or
    // fewer it gives NULL, the comparison is never true and nothing goes. Numbered parameters let
    // ?1 serve twice.
    Stmt prune(db_,
               "DELETE FROM estados WHERE loja = ?1 AND id <= (SELECT id FROM estados WHERE loja = ?1 "
               "ORDER BY id DESC LIMIT 1 OFFSET ?2)");
    prune.Int(1, shop).Int(2, static_cast<int64_t>(kStateHistory));
    return prune.Run();
  }

  Result<std::vector<StoredState>> States(int64_t shop, size_t limit) override {
    std::lock_guard lock(mu_);
    Stmt s(db_, "SELECT recebido_ms, relatorio FROM estados WHERE loja = ? ORDER BY id DESC LIMIT ?");
    // A `limit` above INT64_MAX would turn negative in the cast, and SQLite reads a negative LIMIT
    // as no limit.
    s.Int(1, shop).Int(2, static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
    std::vector<StoredState> out;
    while (s.Step()) out.push_back(StoredState{s.ColInt(0), s.ColText(1)});
    if (auto st = s.Done(); !st) return Fail(std::move(st.error()));
    return out;
  }

  Result<std::vector<Command>> Commands(int64_t shop, bool waiting_only) override {
    std::lock_guard lock(mu_);
    // A command is waiting for as long as `concluido_ms` is 0, so CompleteCommand() must be given
    // a time other than 0 to take it off this list.
    Stmt s(db_, waiting_only
                    ? "SELECT id, tipo, tabela, criado_ms, concluido_ms, ok, resultado FROM comandos "
                      "WHERE loja = ? AND concluido_ms = 0 ORDER BY id"
                    : "SELECT id, tipo, tabela, criado_ms, concluido_ms, ok, resultado FROM comandos "
                      "WHERE loja = ? ORDER BY id");
    s.Int(1, shop);
    std::vector<Command> out;
    while (s.Step()) {
      Command c{s.ColInt(0), s.ColText(1),     std::nullopt, s.ColInt(3),
                s.ColInt(4), s.ColInt(5) != 0, s.ColText(6)};
      // ColText() alone would make NULL look like an empty table name.
      if (!s.ColNull(2)) c.tabela = s.ColText(2);
      out.push_back(std::move(c));
    }
    if (auto st = s.Done(); !st) return Fail(std::move(st.error()));
    return out;
  }

  Result<bool> CompleteCommand(int64_t shop, int64_t id, bool ok, const std::string& resultado,
                               int64_t now_ms) override {
    std::lock_guard lock(mu_);
    // The shop is part of the condition, so a shop naming another shop's command changes nothing
    // and gets false.
    Stmt s(db_, "UPDATE comandos SET concluido_ms = ?, ok = ?, resultado = ? WHERE loja = ? AND id = ?");
    s.Int(1, now_ms).Int(2, ok ? 1 : 0).Text(3, resultado).Int(4, shop).Int(5, id);
    if (auto st = s.Run(); !st) return Fail(std::move(st.error()));
    return sqlite3_changes(db_) > 0;
  }

 private:
  // Guards more than the statements: the change count, last row identifier and error text are
  // state of the one connection, and must be read before another operation runs.
  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Every shop's rows are in there: only the service's own user may read them. A folder that was
  // there before keeps the permissions its owner gave it; the files are the service's own.
  if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
  // Covers both calls above: creating the folder and setting its permissions.
  if (ec) return Fail(fmt::format("criar a pasta de dados {}: {}", folder, ec.message()), ErrorKind::kIO);
  const std::string file = (fs::path(folder) / "hub.sqlite3").string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : "sem memória";
    // SQLite usually gives a handle even when opening fails, and it must be closed; its message is
    // copied first. Closing a null handle does nothing.
    sqlite3_close_v2(db);
    return Fail(fmt::format("abrir {}: {}", file, text), ErrorKind::kDatabase);
  }
  // From here on the store owns `db`, so the early returns below close it.
  auto store = std::make_unique<SQLiteStore>(db);
  // Before the first write: the journal files SQLite makes take the database file's permissions.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string f = file + suffix;
    if (!fs::exists(f, ec)) continue;
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (ec) return Fail(fmt::format("proteger {}: {}", f, ec.message()), ErrorKind::kIO);
  }
  // Another process on the same folder (an administration command while the service runs) waits
  // for the lock instead of failing.
  sqlite3_busy_timeout(db, 30000);
  // "ok" to a push means stored for good: the agent marks the rows synced and never sends them
  // again, so a commit is on the disk before it is answered, power cut or not.
  for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", kSchema}) {
    // The order matters: the journal and sync modes are set before the schema is written, and the
    // schema must exist before Migrate() looks at its tables.
    if (auto st = store->Exec(sql); !st) return FailWrap(fmt::format("preparar {}", file), st.error());
  }
  if (auto st = store->Migrate(); !st) return FailWrap(fmt::format("preparar {}", file), st.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace ovrin::hub::store
