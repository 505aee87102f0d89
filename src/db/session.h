#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// One MySQL session over MariaDB Connector/C. Everything a run does on the database goes through
// one Session, so session state (the @ovrin_sync_job variable, FOREIGN_KEY_CHECKS) set by one
// statement is seen by the statements that follow it.
namespace ovrin::db {

// Where and how to connect: TCP host and port, login, database, character set utf8mb4, and
// optional time limits in seconds (0 = the client library's default, no limit of our own).
// `lock_wait_timeout_s` bounds how long a statement of the session waits for a lock held by
// another session (table and metadata locks as well as row locks); past it the statement fails
// with the server's "Lock wait timeout exceeded" error.
struct ConnSpec {
  std::string user;
  std::string password;
  std::string host;
  unsigned port = 3306;
  std::string database;
  int connect_timeout_s = 0;
  int read_timeout_s = 0;
  int write_timeout_s = 0;
  int lock_wait_timeout_s = 0;
};

// The time limits of the push, setup and retry runs: nothing of theirs may wait on the shop's
// server for longer than minutes, whatever another session holds.
struct Limits {
  int connect_s = 30;
  int lock_wait_s = 120;
  int read_s = 900;
  int write_s = 900;

  // `spec` with these limits.
  ConnSpec Apply(ConnSpec spec) const {
    spec.connect_timeout_s = connect_s;
    spec.lock_wait_timeout_s = lock_wait_s;
    spec.read_timeout_s = read_s;
    spec.write_timeout_s = write_s;
    return spec;
  }
};

// A value read back from the server. Integer columns come as signed or unsigned 64-bit integers,
// FLOAT and DOUBLE as floating values (kFloat keeps that the column was single precision), NULL as
// kNull, and every other type (DECIMAL, text, dates and times, BIT, JSON, binary) as the exact
// bytes the server sent.
struct Value {
  enum class Kind { kNull, kInt, kUInt, kFloat, kDouble, kBytes };
  Kind kind = Kind::kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;  // for kFloat, the float widened exactly
  std::string bytes;

  static Value Int(int64_t v) { return {Kind::kInt, v, 0, 0, {}}; }
  static Value Bytes(std::string b) { return {Kind::kBytes, 0, 0, 0, std::move(b)}; }
  bool is_null() const { return kind == Kind::kNull; }
  // The value as a signed 64-bit integer. Errors for NULL, non-integers and unsigned values above
  // the signed range: a count never silently reads as 0.
  [[nodiscard]] Result<int64_t> ToInt64() const;
  bool operator==(const Value&) const = default;
};

// A parameter bound to a `?` mark.
struct Param {
  enum class Kind { kNull, kInt, kUInt, kDouble, kText, kBytes };
  Kind kind = Kind::kNull;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;  // kText (UTF-8) or kBytes

  static Param Null() { return {}; }
  static Param Int(int64_t v) { return {Kind::kInt, v, 0, 0, {}}; }
  static Param UInt(uint64_t v) { return {Kind::kUInt, 0, v, 0, {}}; }
  static Param Double(double v) { return {Kind::kDouble, 0, 0, v, {}}; }
  static Param Text(std::string v) { return {Kind::kText, 0, 0, 0, std::move(v)}; }
  static Param Bytes(std::string v) { return {Kind::kBytes, 0, 0, 0, std::move(v)}; }
  // A value read back, bound again as it came.
  static Param FromValue(const Value& v);
  bool operator==(const Param&) const = default;
};

// The result of a statement: column labels and rows, or, for statements without a result set, the
// number of rows changed.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  uint64_t affected_rows = 0;
  bool operator==(const ResultSet&) const = default;
};

// The server's error code for a table that does not exist (ER_NO_SUCH_TABLE).
inline constexpr int kNoSuchTable = 1146;

// The most `?` marks one statement may carry.
inline constexpr size_t kMaxParams = 65535;

class Session {
 public:
  // Connects to spec.host:spec.port over TCP, selects the database and sets utf8mb4. The error
  // carries the client library's text (kind kDatabase, code the MySQL error number).
  [[nodiscard]] static Result<Session> Open(const ConnSpec& spec);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();  // closes the connection

  // Checks that the server answers.
  [[nodiscard]] Status Ping();

  // Runs one statement. Without parameters it goes over the text protocol; with parameters it is
  // prepared and the values are bound (never spliced into the text). Errors carry the server's
  // error text (cut at 4 KiB, control characters escaped: it may quote a value).
  [[nodiscard]] Result<ResultSet> Query(std::string_view sql, std::span<const Param> params = {});

  // Where a statement failed: while the server ran it, or while its rows were read back.
  enum class Stage { kRun, kRead };

  // Runs one statement over the binary protocol (prepared, even without parameters), so that
  // FLOAT and DOUBLE values arrive exactly as stored; every other type arrives as the same bytes
  // the text protocol would send. `failed_at`, when given, tells where a failure happened.
  [[nodiscard]] Result<ResultSet> QueryExact(std::string_view sql, std::span<const Param> params = {},
                                             Stage* failed_at = nullptr);

  // Runs one statement as QueryExact does, handing each row to `on_row` as it arrives instead of
  // keeping them all: the memory is a row's, whatever the number of rows. The row's values are
  // reused for the next row; `on_row` must not use this session, and an error it returns stops
  // the reading (the rest is discarded) and is returned as it is.
  using RowFunction = std::function<Status(const std::vector<std::string>& columns, const std::vector<Value>& row)>;
  [[nodiscard]] Status QueryExactEach(std::string_view sql, std::span<const Param> params, const RowFunction& on_row);

  // Runs one statement that returns no rows and gives the number of rows it changed.
  [[nodiscard]] Result<uint64_t> Exec(std::string_view sql, std::span<const Param> params = {});

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An open transaction on a session: rolled back when destroyed unless committed. Move-only; the
// session must outlive it.
class Transaction {
 public:
  enum class Isolation {
    kSessionDefault,
    // Locks only the rows a statement finds, never the gaps between keys, so that inserts of
    // other sessions are not held up by keys that are missing.
    kReadCommitted,
  };
  // Starts the transaction ("SET TRANSACTION ISOLATION LEVEL ..." for that transaction only,
  // then "START TRANSACTION"). Errors: the server's.
  [[nodiscard]] static Result<Transaction> Begin(Session& session,
                                                 Isolation isolation = Isolation::kSessionDefault);
  Transaction(Transaction&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // "COMMIT". After it (whatever its result) the destructor does nothing.
  [[nodiscard]] Status Commit();

 private:
  explicit Transaction(Session* session) : session_(session) {}
  Session* session_;
};

// `name` between backticks. Callers check the name against the identifier pattern first.
std::string QuoteIdent(std::string_view name);

}  // namespace ovrin::db
