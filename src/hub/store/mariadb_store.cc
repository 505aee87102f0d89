// The MariaDB/MySQL back end: a small pool of sessions; every process that shares the database
// sees the same shops, rows and commands.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/session.h"
#include "hub/store/store.h"

namespace ovrin::hub::store {

namespace {

using db::Param;

// Run in full at each start, which IF NOT EXISTS allows. It leaves an existing table as it is, so
// a column added here must also go into the list in CreateTables. In "tabelas", total_linhas is -1
// until the rows have been counted; in "comandos", concluido_ms is 0 while a command waits.
// "linhas".chave is VARBINARY, so the server compares and orders keys byte by byte.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS lojas (codigo BIGINT PRIMARY KEY, nome VARCHAR(200) NOT NULL, "
    "token_hash CHAR(64) NOT NULL, pausada TINYINT NOT NULL DEFAULT 0) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
    "CREATE TABLE IF NOT EXISTS tabelas (loja BIGINT NOT NULL, tabela VARCHAR(64) NOT NULL, chaves TEXT NOT "
    "NULL, "
    "ultimo_envio_ms BIGINT NOT NULL, ultima_origem VARCHAR(500) NOT NULL, total_linhas BIGINT NOT NULL DEFAULT -1, "
    "exclusoes BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (loja, tabela)) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS linhas (loja BIGINT NOT NULL, tabela VARCHAR(64) NOT NULL, "
    "chave VARBINARY(2048) NOT NULL, linha LONGTEXT NOT NULL, hash BINARY(16) NULL, PRIMARY KEY (loja, tabela, chave)) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS estrutura (loja BIGINT NOT NULL, posicao INT NOT NULL, tipo VARCHAR(16) NOT "
    "NULL, "
    "nome VARCHAR(64) NOT NULL, tabela VARCHAR(64) NOT NULL, create_sql LONGTEXT NOT NULL, drop_sql TEXT NOT "
    "NULL, "
    "chaves TEXT NOT NULL, PRIMARY KEY (loja, posicao)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 "
    "COLLATE=utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS comandos (id BIGINT AUTO_INCREMENT PRIMARY KEY, loja BIGINT NOT NULL, "
    "tipo VARCHAR(64) NOT NULL, tabela VARCHAR(200) NULL, criado_ms BIGINT NOT NULL, "
    "concluido_ms BIGINT NOT NULL DEFAULT 0, ok TINYINT NOT NULL DEFAULT 0, resultado TEXT NOT NULL, "
    "KEY (loja, concluido_ms)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS ajustes (nome VARCHAR(64) PRIMARY KEY, valor TEXT NOT NULL) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
    "CREATE TABLE IF NOT EXISTS estados (id BIGINT AUTO_INCREMENT PRIMARY KEY, loja BIGINT NOT NULL, "
    "recebido_ms BIGINT NOT NULL, relatorio MEDIUMTEXT NOT NULL, KEY (loja, id)) "
    "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
};

// Rows per INSERT of a push.
constexpr size_t kRowsPerStatement = 500;
// Tries of a write that the server gave up for a conflict (see Retrying).
constexpr int kWriteAttempts = 6;
// Sessions kept open at most; more requests at once wait for one.
constexpr size_t kPoolSize = 8;

Result<int64_t> Int(const db::Value& v) { return v.ToInt64(); }

// Each operation leases one session for its own length. A transaction is declared after the lease,
// so on an early return it is destroyed first, while the session is still held. Row counts are not
// worked out when read: "tabelas".total_linhas is kept in step by the writes that add or remove
// rows, in the same transaction.
class MariaDBStore final : public Store {
 public:
  explicit MariaDBStore(db::ConnSpec spec) : spec_(std::move(spec)) {}

  // A session from the pool, given back when the lease goes; a session that failed is dropped, so
  // a restarted server costs one failed request per session at most.
  class Lease {
   public:
    Lease(MariaDBStore* store, db::Session s) : store_(store), session_(std::move(s)) {}
    // The source loses its store pointer, so just one of the two gives the session back; otherwise
    // the slot would be counted twice. failed_ is not carried over, which holds because a lease is
    // moved on its way out of Take, before its first use.
    Lease(Lease&& o) noexcept : store_(std::exchange(o.store_, nullptr)), session_(std::move(o.session_)) {}
    ~Lease() {
      if (store_ != nullptr) store_->GiveBack(std::move(session_), failed_);
    }
    db::Session& operator*() { return *session_; }
    db::Session* operator->() { return &*session_; }
    template <typename T>
    T Check(T result) {
      // Passes the result through and remembers a failure, whatever its kind: the destructor then
      // has the session dropped instead of reused. An error that says nothing about the session
      // must be looked at before it comes here, as AddShop does.
      if (!result) failed_ = true;
      return result;
    }

   private:
    // Not owned: a lease must not outlive its store.
    MariaDBStore* store_;
    std::optional<db::Session> session_;
    bool failed_ = false;
  };

  // Gives an idle session if there is one, opens a new one while fewer than kPoolSize exist, and
  // otherwise waits for GiveBack.
  Result<Lease> Take() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !idle_.empty() || open_ < kPoolSize; });
      if (!idle_.empty()) {
        // The session given back last goes out first.
        db::Session s = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(s));
      }
      // The slot is reserved before the lock is released. Opening a session can take seconds and
      // must not hold up the other threads, and counting it now keeps them from going past
      // kPoolSize meanwhile.
      ++open_;
    }
    auto s = db::Session::Open(spec_);
    if (!s) {
      // The reserved slot is returned and a waiter woken to try in its turn; without this, failed
      // connections would use up the pool for good.
      std::lock_guard lock(mu_);
      --open_;
      cv_.notify_one();
      return Fail(std::move(s.error()));
    }
    return Lease(this, std::move(*s));
  }

  void GiveBack(std::optional<db::Session> s, bool failed) {
    std::lock_guard lock(mu_);
    // A dropped session frees its slot, and a later Take opens a fresh one in its place.
    if (failed || !s) {
      --open_;
    } else {
      idle_.push_back(std::move(*s));
    }
    // Either way exactly one thing has become available, an idle session or a free slot, so waking
    // one waiter is enough.
    cv_.notify_one();
  }

  // Creates the tables where missing and reads the server's max_allowed_packet.
  Status CreateTables() {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    for (const char* sql : kSchema) {
      if (auto r = s->Check((*s)->Exec(sql)); !r) return Fail(std::move(r.error()));
    }
    // A database made by an earlier version gets the columns it lacks; its row counts are counted
    // this once, and its rows' hashes are worked out when a verification reads them.
    struct Added {
      const char* table;
      const char* column;
      const char* definition;
    };
    for (const auto& [table, column, definition] : {Added{"tabelas", "total_linhas", "BIGINT NOT NULL DEFAULT -1"},
                                                    Added{"tabelas", "exclusoes", "BIGINT NOT NULL DEFAULT 0"},
                                                    Added{"linhas", "hash", "BINARY(16) NULL"}}) {
      // The table and column are bound as values here, but ALTER TABLE below needs them as
      // identifiers, which cannot be parameters; they come from the constant list above.
      const Param name[] = {Param::Text(table), Param::Text(column)};
      auto known = s->Check((*s)->Query(
          "SELECT 1 FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
          "AND COLUMN_NAME = ?",
          name));
      if (!known) return Fail(std::move(known.error()));
      // The column is there already, as it is after the first start, so the ALTER is not repeated.
      if (!known->rows.empty()) continue;
      if (auto r = s->Check((*s)->Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition)));
          !r)
        return Fail(std::move(r.error()));
    }
    // Must follow the ALTERs: a newly added total_linhas holds -1 in the existing rows, and those
    // are the ones counted here. Tables with a count of 0 or more are not touched, so a later
    // start does not go through the rows again.
    if (auto r = s->Check((*s)->Exec("UPDATE tabelas t SET total_linhas = (SELECT COUNT(*) FROM linhas l WHERE "
                                     "l.loja = t.loja AND l.tabela = t.tabela) WHERE total_linhas < 0"));
        !r)
      return Fail(std::move(r.error()));
    auto packet = s->Check((*s)->Query("SELECT @@GLOBAL.max_allowed_packet"));
    if (!packet) return Fail(std::move(packet.error()));
    // A value that is not a positive integer leaves the 16 MiB default. This is the one place that
    // writes max_packet_, before the store is handed out, so other threads read it without the
    // lock.
    if (auto v = packet->rows.at(0).at(0).ToInt64(); v && *v > 0) max_packet_ = static_cast<size_t>(*v);
    return {};
  }

  Status AddShop(const Shop& shop) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    const Param p[] = {Param::Int(shop.codigo), Param::Text(shop.nome), Param::Text(shop.token_hash),
                       Param::Int(shop.paused ? 1 : 0)};
    // Not passed through Check yet: a duplicate key (1062) is an answer about the shop, and the
    // session remains good for reuse. Other errors go through Check below and drop it.
    auto r = (*s)->Exec("INSERT INTO lojas (codigo, nome, token_hash, pausada) VALUES (?, ?, ?, ?)", p);
    if (!r) {
      if (r.error().code() == 1062)
        return Fail(fmt::format("a loja {} já existe", shop.codigo), ErrorKind::kInvalid);
      return Fail(std::move(s->Check(std::move(r)).error()));
    }
    return {};
  }

  // Reads columns by position, so a SELECT that feeds it must list codigo, nome, token_hash and
  // pausada in this order.
  static Result<Shop> ShopOf(const std::vector<db::Value>& row) {
    auto codigo = Int(row[0]);
    auto paused = Int(row[3]);
    if (!codigo || !paused) return Fail("loja ilegível no banco do serviço", ErrorKind::kDatabase);
    return Shop{*codigo, row[1].bytes, row[2].bytes, *paused != 0};
  }

  Result<std::optional<Shop>> FindShop(int64_t codigo) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    const Param p[] = {Param::Int(codigo)};
    auto r = s->Check((*s)->Query("SELECT codigo, nome, token_hash, pausada FROM lojas WHERE codigo = ?", p));
    if (!r) return Fail(std::move(r.error()));
    // An unknown shop is an empty result, not an error; errors are kept for the database.
    if (r->rows.empty()) return std::optional<Shop>();
    auto shop = ShopOf(r->rows[0]);
    if (!shop) return Fail(std::move(shop.error()));
    return std::optional<Shop>(std::move(*shop));
  }

  Result<std::vector<Shop>> Shops() override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    auto r = s->Check((*s)->Query("SELECT codigo, nome, token_hash, pausada FROM lojas ORDER BY codigo"));
    if (!r) return Fail(std::move(r.error()));
    std::vector<Shop> out;
    for (const auto& row : r->rows) {
      auto shop = ShopOf(row);
      if (!shop) return Fail(std::move(shop.error()));
      out.push_back(std::move(*shop));
    }
    return out;
  }

  Status SetPaused(int64_t codigo, bool paused) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    const Param find[] = {Param::Int(codigo)};
    // Looked up first because the UPDATE cannot tell an unknown shop from one already in the
    // wanted state: the server may report no changed row for both.
    auto known = s->Check((*s)->Query("SELECT 1 FROM lojas WHERE codigo = ?", find));
    if (!known) return Fail(std::move(known.error()));
    if (known->rows.empty()) return Fail(fmt::format("loja {} desconhecida", codigo), ErrorKind::kNotFound);
    const Param p[] = {Param::Int(paused ? 1 : 0), Param::Int(codigo)};
    if (auto r = s->Check((*s)->Exec("UPDATE lojas SET pausada = ? WHERE codigo = ?", p)); !r)
      return Fail(std::move(r.error()));
    return {};
  }

  Result<std::optional<std::string>> Setting(const std::string& name) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    const Param p[] = {Param::Text(name)};
    auto r = s->Check((*s)->Query("SELECT valor FROM ajustes WHERE nome = ?", p));
    if (!r) return Fail(std::move(r.error()));
    if (r->rows.empty()) return std::optional<std::string>();
    return std::optional<std::string>(r->rows[0][0].bytes);
  }

  Status SetSetting(const std::string& name, const std::string& value) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    const Param p[] = {Param::Text(name), Param::Text(value)};
    // One statement both creates and replaces the setting, so two writers of the same new name do
    // not fail on a duplicate key.
    if (auto r = s->Check((*s)->Exec(
            "INSERT INTO ajustes (nome, valor) VALUES (?, ?) ON DUPLICATE KEY UPDATE valor = VALUES(valor)", p));
        !r)
      return Fail(std::move(r.error()));
    return {};
  }

  // The statement budget of PutRowsOnce less its 48 bytes of allowance per row and 64 for the
  // table's name. With 16 MiB that is 16777216 - 4208 = 16773008 bytes. A packet of 8192 bytes or
  // less gives 0.
  size_t LargestRow() const override { return max_packet_ > 8192 ? max_packet_ - 4096 - 48 - 64 : 0; }

  Status PutRows(int64_t shop, const std::vector<TableRows>& tables, const std::string& origem,
                 int64_t now_ms) override {
    // Each try takes a session anew, as the one that failed was dropped by its lease.
    return Retrying([&] { return PutRowsOnce(shop, tables, origem, now_ms); });
  }

  // Runs `attempt`, one whole transaction, again when the server gave it up for a conflict that a
  // client is expected to retry: a deadlock, which is also how a Galera cluster reports a failed
  // certification (1213), or a session lost before the commit answered (2006, 2013: its node
  // left). Each write is idempotent (rows replaced by key), so a commit that did happen before the
  // loss is stored once all the same; the answer waits for a commit that is known. At most
  // kWriteAttempts tries, about 1.5 s of pauses in all.
  template <typename F>
  auto Retrying(F&& attempt) -> decltype(attempt()) {
    for (int tries = 1;; ++tries) {
      auto r = attempt();
      // The result of the last try is returned whatever it is, so the caller gets the server's own
      // error.
      if (r || tries == kWriteAttempts) return r;
      const int code = r.error().code();
      // Errors with another code go back at once. Among them is 1205, a lock wait that timed out,
      // which would otherwise be waited for again in each try.
      if (code != 1213 && code != 2006 && code != 2013) return r;
      // A pause of random length, up to twice as long each time, so that two writers that
      // conflicted do not meet again.
      thread_local std::minstd_rand random(std::random_device{}());
      // After the first failure the pause is 5 to 54 ms (the bound is 25 << 1 = 50), after the
      // fifth 5 to 804 ms. The generator belongs to the thread, so it needs no lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % (25u << tries)));
    }
  }

  // One transaction for the whole push, table by table: the row in "tabelas" is written first, old
  // rows are cleared for a replacement, the rows go in by batches while new keys are counted, and
  // the count is added at the end. Tables are locked in the order given, so two pushes that name
  // the same tables in opposite orders can deadlock; Retrying then repeats one of them.
  Status PutRowsOnce(int64_t shop, const std::vector<TableRows>& tables, const std::string& origem,
                     int64_t now_ms) {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    // Each statement sees what the pushes before it committed: the count of a table's new keys is
    // read while its row in "tabelas" is held, so two pushes of one table count in turn.
    if (auto r = s->Check((*s)->Exec("SET TRANSACTION ISOLATION LEVEL READ COMMITTED")); !r)
      return Fail(std::move(r.error()));
    // SET TRANSACTION without SESSION applies to the next transaction alone. It therefore has to
    // come right before this, and the session goes back to the pool with its usual isolation
    // level.
    auto tx = s->Check(db::Transaction::Begin(**s));
    if (!tx) return Fail(std::move(tx.error()));
    std::vector<Param> params;
    // A statement carries its values in one packet: rows are taken while they fit.
    const size_t budget = max_packet_ > 8192 ? max_packet_ - 4096 : max_packet_ / 2;
    for (const auto& t : tables) {
      const Param info[] = {Param::Int(shop), Param::Text(t.table), Param::Text(KeysJSON(t.keys)),
                            Param::Int(now_ms), Param::Text(origem)};
      // Inserting or updating this row locks it until the commit, which makes another push or
      // deletion of the same table wait. A new table starts at 0 and not at the column's default
      // of -1, since the rows below are added to it; the count of a known table is left alone
      // here.
      if (auto r = s->Check(
              (*s)->Exec("INSERT INTO tabelas (loja, tabela, chaves, ultimo_envio_ms, ultima_origem, total_linhas) "
                         "VALUES (?, ?, ?, ?, ?, 0) ON DUPLICATE KEY UPDATE chaves = VALUES(chaves), "
                         "ultimo_envio_ms = VALUES(ultimo_envio_ms), ultima_origem = VALUES(ultima_origem)",
                         info));
          !r)
        return Fail(std::move(r.error()));
      // Old rows go and new ones come in the same transaction, so a push that fails halfway leaves
      // the previous rows in place. The count restarts at 0 because the rows below then all count
      // as new; "exclusoes" does not move.
      if (t.replace) {
        const Param held[] = {Param::Int(shop), Param::Text(t.table)};
        if (auto r = s->Check((*s)->Exec("DELETE FROM linhas WHERE loja = ? AND tabela = ?", held)); !r)
          return Fail(std::move(r.error()));
        if (auto r = s->Check((*s)->Exec("UPDATE tabelas SET total_linhas = 0 WHERE loja = ? AND tabela = ?", held)); !r)
          return Fail(std::move(r.error()));
      }
      int64_t added = 0;
      // Keys already met in this push, across its batches, so that a repeated key counts once. The
      // views point into t.rows, which is const and outlives the set.
      std::unordered_set<std::string_view> seen;
      // `n` is how many rows the inner loop took, and the next batch starts after them.
      for (size_t start = 0, n = 0; start < t.rows.size(); start += n) {
        size_t bytes = 0;
        for (n = 0; start + n < t.rows.size() && n < kRowsPerStatement; ++n) {
          const StoredRow& row = t.rows[start + n];
          // Key, text and table name, plus 48 bytes as an allowance for what else the row takes up
          // in the packet.
          const size_t size = row.key.size() + row.json.size() + t.table.size() + 48;
          if (bytes + size > budget) break;
          bytes += size;
        }
        // The batch is empty, so the row at `start` alone is over the budget. Going on would
        // repeat the same batch without end; the push is refused whole, with nothing committed.
        if (n == 0) {
          return Fail(fmt::format("linha da tabela {} maior que o max_allowed_packet do servidor ({} bytes)", t.table,
                                  max_packet_),
                      ErrorKind::kInvalid);
        }
        // The keys of these rows not seen earlier in the push, and how many of them are stored.
        std::string sql = "SELECT COUNT(*) FROM linhas WHERE loja = ? AND tabela = ? AND chave IN (";
        params = {Param::Int(shop), Param::Text(t.table)};
        for (size_t i = start; i < start + n; ++i) {
          if (!seen.insert(t.rows[i].key).second) continue;
          // The two fixed parameters come first, so a size of 2 means that no key has been added
          // and no comma is needed.
          sql += params.size() == 2 ? "?" : ",?";
          params.push_back(Param::Bytes(t.rows[i].key));
        }
        // When the batch holds just keys seen before, there is nothing to count, and "IN ()" would
        // not be valid SQL.
        if (params.size() > 2) {
          // Asked before the INSERT, after which the keys would all be found.
          auto held = s->Check((*s)->Query(sql + ")", params));
          if (!held) return Fail(std::move(held.error()));
          auto count = Int(held->rows.at(0).at(0));
          if (!count) return Fail(std::move(count.error()));
          // With 500 new-to-this-push keys of which 480 are stored, 20 are added. If a lost
          // session hides a commit that did happen, the next try finds the keys stored and adds 0,
          // so the count stays right.
          added += static_cast<int64_t>(params.size() - 2) - *count;
        }
        sql = "INSERT INTO linhas (loja, tabela, chave, linha, hash) VALUES ";
        params.clear();
        for (size_t i = start; i < start + n; ++i) {
          sql += i == start ? "(?,?,?,?,?)" : ",(?,?,?,?,?)";
          params.push_back(Param::Int(shop));
          params.push_back(Param::Text(t.table));
          params.push_back(Param::Bytes(t.rows[i].key));
          params.push_back(Param::Text(t.rows[i].json));
          // A row that came without a hash is stored with NULL, and not with an empty value.
          params.push_back(t.rows[i].hash.empty() ? Param::Null() : Param::Bytes(t.rows[i].hash));
        }
        // The hash is replaced together with the text, as the old one would describe the old row.
        // If a key is repeated within the batch, its last row stays.
        sql += " ON DUPLICATE KEY UPDATE linha = VALUES(linha), hash = VALUES(hash)";
        if (auto r = s->Check((*s)->Exec(sql, params)); !r) return Fail(std::move(r.error()));
      }
      // Added once per table, after its last batch, with the row in "tabelas" still locked since
      // the start.
      const Param grown[] = {Param::Int(added), Param::Int(shop), Param::Text(t.table)};
      if (auto r = s->Check((*s)->Exec(
              "UPDATE tabelas SET total_linhas = total_linhas + ? WHERE loja = ? AND tabela = ?", grown));
          !r)
        return Fail(std::move(r.error()));
    }
    // Answered only once committed: "ok" means stored.
    if (auto c = s->Check(tx->Commit()); !c) return c;
    return {};
  }

  // The first `limit` keys of `table` after `after`, in key order, each with `column` (an
  // expression written here, never a caller's text).
  Result<db::ResultSet> KeysWith(Lease& s, const char* column, int64_t shop, const std::string& table,
                                 const std::optional<std::string>& after, size_t limit) {
    // The parameters follow the placeholders: shop, table, `after` when there is one, and the
    // limit last.
    std::vector<Param> p = {Param::Int(shop), Param::Text(table)};
    // The comparison is strict, so a page starts past the last key of the one before and does not
    // repeat it.
    if (after) p.push_back(Param::Bytes(*after));
    p.push_back(Param::Int(static_cast<int64_t>(limit)));
    return s.Check(s->Query(fmt::format("SELECT chave, {} FROM linhas WHERE loja = ? AND tabela = ? {}ORDER BY chave "
                                        "LIMIT ?",
                                        column, after ? "AND chave > ? " : ""),
                            p));
  }

  // Reads a page in two queries, so that a large table's text is not fetched just to be thrown
  // away. The two do not share a transaction, which is why the end of the page is checked once
  // more after the second.
  Result<RowPage> ReadRows(int64_t shop, const std::string& table, const std::optional<std::string>& after,
                           size_t limit, size_t max_bytes) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    // First the keys and sizes, to know how many rows fit; then those rows' text alone.
    auto sizes = KeysWith(*s, "LENGTH(linha)", shop, table, after, limit + 1);
    if (!sizes) return Fail(std::move(sizes.error()));
    RowPage page;
    size_t take = 0, bytes = 0;
    for (const auto& row : sizes->rows) {
      auto size = Int(row[1]);
      if (!size) return Fail(std::move(size.error()));
      // One row more than `limit` was asked for, so reaching take == limit here proves that
      // another follows. With max_bytes 100 and sizes 60, 30 and 20, two rows are taken (90) and
      // the third would make 110. The first row is taken whatever its size, or a row larger than
      // max_bytes would block the pull for good.
      if (take == limit || (take > 0 && bytes + static_cast<size_t>(*size) > max_bytes)) {
        page.more = true;
        break;
      }
      bytes += static_cast<size_t>(*size);
      ++take;
    }
    // Nothing after the given key: an empty page with `more` false.
    if (take == 0) return page;
    const std::string last = sizes->rows[take - 1][0].bytes;
    std::vector<Param> p = {Param::Int(shop), Param::Text(table)};
    if (after) p.push_back(Param::Bytes(*after));
    p.push_back(Param::Bytes(last));
    p.push_back(Param::Int(static_cast<int64_t>(take)));
    // Bounded by the last planned key as well as by the count. If rows were inserted in between,
    // the LIMIT stops short of that key; if some were deleted, the bound keeps unplanned rows out.
    auto r = s->Check((*s)->Query(after ? "SELECT chave, linha FROM linhas WHERE loja = ? AND tabela = ? AND "
                                          "chave > ? AND chave <= ? ORDER BY chave LIMIT ?"
                                        : "SELECT chave, linha FROM linhas WHERE loja = ? AND tabela = ? AND "
                                          "chave <= ? ORDER BY chave LIMIT ?",
                                  p));
    if (!r) return Fail(std::move(r.error()));
    page.rows.reserve(r->rows.size());
    for (auto& row : r->rows) page.rows.push_back(StoredRow{std::move(row[0].bytes), std::move(row[1].bytes)});
    // Rows pushed in between may have taken the place of the last one planned: more follow.
    if (page.rows.empty() || page.rows.back().key != last) page.more = true;
    return page;
  }

  // Pages through keys and hashes for a comparison of rows; the text of each row is left empty.
  Result<RowPage> ReadRowHashes(int64_t shop, const std::string& table, const std::optional<std::string>& after,
                                size_t limit) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    auto r = KeysWith(*s, "hash", shop, table, after, limit);
    if (!r) return Fail(std::move(r.error()));
    RowPage page;
    page.rows.reserve(r->rows.size());
    for (auto& row : r->rows) page.rows.push_back(StoredRow{std::move(row[0].bytes), {}, std::move(row[1].bytes)});
    // A full page is taken to mean more. When exactly `limit` rows were left, the next page is
    // empty and ends the reading.
    page.more = page.rows.size() == limit;
    return page;
  }

  Result<int64_t> DeleteRows(int64_t shop, const std::string& table, const std::vector<std::string>& keys) override {
    return Retrying([&] { return DeleteRowsOnce(shop, table, keys); });
  }

  // Locks the table's row, deletes the keys by batches and corrects the counts, in one
  // transaction.
  Result<int64_t> DeleteRowsOnce(int64_t shop, const std::string& table, const std::vector<std::string>& keys) {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    auto tx = s->Check(db::Transaction::Begin(**s));
    if (!tx) return Fail(std::move(tx.error()));
    // The table's row first: a push of the same table waits, so its count of new keys holds.
    const Param who[] = {Param::Int(shop), Param::Text(table)};
    // FOR UPDATE keeps the row locked until the commit. PutRowsOnce writes the same row before it
    // touches "linhas", so both take their locks in the same order.
    auto held = s->Check((*s)->Query("SELECT 1 FROM tabelas WHERE loja = ? AND tabela = ? FOR UPDATE", who));
    if (!held) return Fail(std::move(held.error()));
    // A table that was not pushed has no rows to delete. Nothing has been written yet, so there is
    // nothing to commit.
    if (held->rows.empty()) return int64_t{0};
    int64_t removed = 0;
    const size_t budget = max_packet_ > 8192 ? max_packet_ - 4096 : max_packet_ / 2;
    std::vector<Param> params;
    for (size_t start = 0, n = 0; start < keys.size(); start += n) {
      std::string sql = "DELETE FROM linhas WHERE loja = ? AND tabela = ? AND chave IN (";
      params = {Param::Int(shop), Param::Text(table)};
      size_t bytes = 0;
      for (n = 0; start + n < keys.size() && n < kRowsPerStatement; ++n) {
        const size_t size = keys[start + n].size() + 16;
        // The first key of a batch goes in whatever the budget, so `n` is at least 1 and the loop
        // moves on. Unlike a row, a key is short: the column holds 2048 bytes at most.
        if (n > 0 && bytes + size > budget) break;
        bytes += size;
        sql += n == 0 ? "?" : ",?";
        params.push_back(Param::Bytes(keys[start + n]));
      }
      auto r = s->Check((*s)->Exec(sql + ")", params));
      if (!r) return Fail(std::move(r.error()));
      // Counts the rows the server removed; a key that is not stored, or comes twice, adds
      // nothing.
      removed += static_cast<int64_t>(*r);
    }
    // The two counts differ on purpose in what they take: with 10 keys of which 8 are stored,
    // total_linhas falls by 8 and exclusoes grows by 10.
    const Param counts[] = {Param::Int(removed), Param::Int(static_cast<int64_t>(keys.size())), Param::Int(shop),
                            Param::Text(table)};
    if (auto r = s->Check((*s)->Exec("UPDATE tabelas SET total_linhas = total_linhas - ?, exclusoes = exclusoes + ? "
                                     "WHERE loja = ? AND tabela = ?",
                                     counts));
        !r)
      return Fail(std::move(r.error()));
    if (auto c = s->Check(tx->Commit()); !c) return Fail(std::move(c.error()));
    return removed;
  }

  Result<std::optional<TableInfo>> Table(int64_t shop, const std::string& table) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    const Param p[] = {Param::Int(shop), Param::Text(table)};
    auto r = s->Check((*s)->Query("SELECT tabela, chaves, ultimo_envio_ms, ultima_origem, total_linhas, exclusoes FROM tabelas "
                                  "WHERE loja = ? AND tabela = ?",
                                  p));
    if (!r) return Fail(std::move(r.error()));
    // A table without a row in "tabelas" gives an empty result, not an error.
    if (r->rows.empty()) return std::optional<TableInfo>();
    auto info = InfoOf(r->rows[0]);
    if (!info) return Fail(std::move(info.error()));
    return std::optional<TableInfo>(std::move(*info));
  }

  // Reads columns by position, so the SELECTs of Table and Tables must keep the same order.
  // TableInfo takes the row count before the time of the last push, the reverse of the columns.
  static Result<TableInfo> InfoOf(const std::vector<db::Value>& row) {
    auto when = Int(row[2]);
    auto count = Int(row[4]);
    auto deletes = Int(row[5]);
    if (!when || !count || !deletes) return Fail("tabela ilegível no banco do serviço", ErrorKind::kDatabase);
    return TableInfo{row[0].bytes, KeysFromJSON(row[1].bytes), *count, *when, row[3].bytes, *deletes};
  }

  Result<std::vector<TableInfo>> Tables(int64_t shop) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    const Param p[] = {Param::Int(shop)};
    auto r = s->Check((*s)->Query("SELECT tabela, chaves, ultimo_envio_ms, ultima_origem, total_linhas, exclusoes FROM tabelas "
                                  "WHERE loja = ? ORDER BY tabela",
                                  p));
    if (!r) return Fail(std::move(r.error()));
    std::vector<TableInfo> out;
    for (const auto& row : r->rows) {
      auto info = InfoOf(row);
      if (!info) return Fail(std::move(info.error()));
      out.push_back(std::move(*info));
    }
    return out;
  }

  // Replaces the shop's whole structure in one transaction, so a reader gets the old list or the
  // new one and no mixture. An empty list leaves the shop without a structure. It does not go
  // through Retrying: a deadlock is returned to the caller.
  Status SetStructure(int64_t shop, const std::vector<StructureItem>& items) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    auto tx = s->Check(db::Transaction::Begin(**s));
    if (!tx) return Fail(std::move(tx.error()));
    const Param who[] = {Param::Int(shop)};
    if (auto r = s->Check((*s)->Exec("DELETE FROM estrutura WHERE loja = ?", who)); !r)
      return Fail(std::move(r.error()));
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& it = items[i];
      // The item's index is stored as posicao, part of the primary key; Structure sorts by it to
      // give the items back in the order received.
      const Param p[] = {Param::Int(shop),         Param::Int(static_cast<int64_t>(i)),
                         Param::Text(it.kind),     Param::Text(it.name),
                         Param::Text(it.table),    Param::Text(it.create_sql),
                         Param::Text(it.drop_sql), Param::Text(KeysJSON(it.primary_keys))};
      if (auto r =
              s->Check((*s)->Exec("INSERT INTO estrutura (loja, posicao, tipo, nome, tabela, create_sql, "
                                  "drop_sql, chaves) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                  p));
          !r)
        return Fail(std::move(r.error()));
    }
    if (auto c = s->Check(tx->Commit()); !c) return c;
    return {};
  }

  Result<std::vector<StructureItem>> Structure(int64_t shop) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    const Param p[] = {Param::Int(shop)};
    auto r =
        s->Check((*s)->Query("SELECT tipo, nome, tabela, create_sql, drop_sql, chaves FROM estrutura WHERE "
                             "loja = ? ORDER BY posicao",
                             p));
    if (!r) return Fail(std::move(r.error()));
    std::vector<StructureItem> out;
    for (const auto& row : r->rows) {
      out.push_back(StructureItem{row[0].bytes, row[1].bytes, row[2].bytes, row[3].bytes, row[4].bytes,
                                  KeysFromJSON(row[5].bytes)});
    }
    return out;
  }

  Result<int64_t> QueueCommand(int64_t shop, const std::string& tipo,
                               const std::optional<std::string>& tabela, int64_t now_ms) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    // A command without a table is stored with NULL, which Commands tells apart from an empty
    // name.
    const Param p[] = {Param::Int(shop), Param::Text(tipo), tabela ? Param::Text(*tabela) : Param::Null(),
                       Param::Int(now_ms)};
    // concluido_ms and ok are left to their default of 0, which makes the command a waiting one.
    if (auto r = s->Check((*s)->Exec(
            "INSERT INTO comandos (loja, tipo, tabela, criado_ms, resultado) VALUES (?, ?, ?, ?, '')", p));
        !r)
      return Fail(std::move(r.error()));
    // LAST_INSERT_ID() belongs to the connection, so it must be read through the same lease;
    // inserts made by other sessions do not change it.
    auto id = s->Check((*s)->Query("SELECT LAST_INSERT_ID()"));
    if (!id) return Fail(std::move(id.error()));
    return Int(id->rows[0][0]);
  }

  // Stores the report and then trims the shop's history to the newest kStateHistory.
  Status PutState(int64_t shop, int64_t now_ms, const std::string& json) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    const Param p[] = {Param::Int(shop), Param::Int(now_ms), Param::Text(json)};
    if (auto r = s->Check((*s)->Exec("INSERT INTO estados (loja, recebido_ms, relatorio) VALUES (?, ?, ?)", p)); !r)
      return Fail(std::move(r.error()));
    // The oldest beyond the history go (the server does not delete from a table it reads in the
    // same statement: the bound first).
    const Param q[] = {Param::Int(shop), Param::Int(static_cast<int64_t>(kStateHistory))};
    // Skips the newest kStateHistory reports and returns the next one, the newest to go. With a
    // history of 3 and ids 1 to 5, it skips 5, 4 and 3 and returns 2, and the DELETE below removes
    // 2 and 1.
    auto bound = s->Check((*s)->Query("SELECT id FROM estados WHERE loja = ? ORDER BY id DESC LIMIT 1 OFFSET ?", q));
    if (!bound) return Fail(std::move(bound.error()));
    // The history is not over its length yet, so there is nothing to remove.
    if (bound->rows.empty()) return {};
    auto id = Int(bound->rows[0][0]);
    if (!id) return Fail("relatório ilegível no banco do serviço", ErrorKind::kDatabase);
    const Param d[] = {Param::Int(shop), Param::Int(*id)};
    if (auto r = s->Check((*s)->Exec("DELETE FROM estados WHERE loja = ? AND id <= ?", d)); !r)
      return Fail(std::move(r.error()));
    return {};
  }

  Result<std::vector<StoredState>> States(int64_t shop, size_t limit) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    // The limit is capped before the cast: a larger size_t would turn negative, which LIMIT does
    // not accept. The newest report comes first.
    const Param p[] = {Param::Int(shop), Param::Int(static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)))};
    auto r = s->Check(
        (*s)->Query("SELECT recebido_ms, relatorio FROM estados WHERE loja = ? ORDER BY id DESC LIMIT ?", p));
    if (!r) return Fail(std::move(r.error()));
    std::vector<StoredState> out;
    for (const auto& row : r->rows) {
      auto at = Int(row[0]);
      if (!at) return Fail("relatório ilegível no banco do serviço", ErrorKind::kDatabase);
      out.push_back(StoredState{*at, row[1].bytes});
    }
    return out;
  }

  Result<std::vector<Command>> Commands(int64_t shop, bool waiting_only) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    const Param p[] = {Param::Int(shop)};
    // Oldest first, by id. A command is waiting while its concluido_ms is 0; the key on (loja,
    // concluido_ms) serves that selection.
    auto r =
        s->Check((*s)->Query(waiting_only ? "SELECT id, tipo, tabela, criado_ms, concluido_ms, ok, resultado "
                                            "FROM comandos WHERE loja = ? AND concluido_ms = 0 ORDER BY id"
                                          : "SELECT id, tipo, tabela, criado_ms, concluido_ms, ok, resultado "
                                            "FROM comandos WHERE loja = ? ORDER BY id",
                             p));
    if (!r) return Fail(std::move(r.error()));
    std::vector<Command> out;
    for (const auto& row : r->rows) {
      auto id = Int(row[0]);
      auto created = Int(row[3]);
      auto done = Int(row[4]);
      auto ok = Int(row[5]);
      if (!id || !created || !done || !ok)
        return Fail("comando ilegível no banco do serviço", ErrorKind::kDatabase);
      Command c{*id, row[1].bytes, std::nullopt, *created, *done, *ok != 0, row[6].bytes};
      // The field stays empty for a NULL, the mark of a command that names no table.
      if (!row[2].is_null()) c.tabela = row[2].bytes;
      out.push_back(std::move(c));
    }
    return out;
  }

  // Records the outcome of a command and says whether the shop has it. Completing it again
  // replaces the earlier outcome. now_ms must not be 0, or the command would still count as
  // waiting.
  Result<bool> CompleteCommand(int64_t shop, int64_t id, bool ok, const std::string& resultado,
                               int64_t now_ms) override {
    auto s = Take();
    if (!s) return Fail(std::move(s.error()));
    const Param find[] = {Param::Int(shop), Param::Int(id)};
    auto known = s->Check((*s)->Query("SELECT 1 FROM comandos WHERE loja = ? AND id = ?", find));
    if (!known) return Fail(std::move(known.error()));
    // An id that belongs to another shop counts as unknown too, as both are part of the condition.
    if (known->rows.empty()) return false;
    const Param p[] = {Param::Int(now_ms), Param::Int(ok ? 1 : 0), Param::Text(resultado), Param::Int(shop),
                       Param::Int(id)};
    if (auto r = s->Check((*s)->Exec(
            "UPDATE comandos SET concluido_ms = ?, ok = ?, resultado = ? WHERE loja = ? AND id = ?", p));
        !r)
      return Fail(std::move(r.error()));
    return true;
  }

 private:
  db::ConnSpec spec_;
  // Guards idle_ and open_; it is held just for the bookkeeping, not while a session connects or
  // runs a statement.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<db::Session> idle_;
  // Sessions in existence, whether idle, leased or still being opened; at most kPoolSize.
  size_t open_ = 0;
  size_t max_packet_ = 16u << 20;  // the server's max_allowed_packet, read at the start
};

}  // namespace

Result<std::unique_ptr<Store>> OpenMariaDBStore(const MariaDBTarget& target) {
  db::ConnSpec spec;
  spec.host = target.host;
  spec.port = target.port;
  spec.user = target.user;
  spec.password = target.password;
  spec.database = target.database;
  // The read timeout is well above the lock wait, so a statement stuck on a lock gets the server's
  // error before the client gives up on the connection.
  spec.connect_timeout_s = 10;
  spec.read_timeout_s = 300;
  spec.write_timeout_s = 300;
  spec.lock_wait_timeout_s = 60;
  auto store = std::make_unique<MariaDBStore>(std::move(spec));
  // Runs before the store is handed out, with no other thread using it. It also opens the first
  // session, so an unreachable server or a wrong password fails here and not at the first request.
  if (auto st = store->CreateTables(); !st) return FailWrap("preparar o banco do serviço", st.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace ovrin::hub::store
