#include "db/session.h"

#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace ovrin::db {

namespace {

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    mysql_library_init(0, nullptr, nullptr);
    std::atexit([] { mysql_library_end(); });
  });
}

Error MysqlError(MYSQL* conn) {
  return Error(base::ClipForLog(mysql_error(conn)), ErrorKind::kDatabase, static_cast<int>(mysql_errno(conn)));
}

Error StmtError(MYSQL_STMT* stmt) {
  return Error(base::ClipForLog(mysql_stmt_error(stmt)), ErrorKind::kDatabase,
               static_cast<int>(mysql_stmt_errno(stmt)));
}

// kTemporal: a date, a time or both, with at most 6 digits of fraction; the binary protocol sends
// it as numbers, written here as the text protocol writes it.
enum class Class { kSigned, kUnsigned, kFloat, kDouble, kBytes, kTemporal };

Class Classify(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? Class::kUnsigned : Class::kSigned;
    case MYSQL_TYPE_FLOAT:
      return Class::kFloat;
    case MYSQL_TYPE_DOUBLE:
      return Class::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME:
      return f.decimals <= 6 ? Class::kTemporal : Class::kBytes;
    default:
      return Class::kBytes;
  }
}

// Writes `v` as `width` digits, zeros in front, at `p`; returns the end.
char* Digits(char* p, unsigned long v, int width) {
  for (char* q = p + width; q > p;) {
    *--q = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// A date or time as the text protocol writes it: "2024-05-31", "2024-05-31 18:02:07",
// "-838:59:59", with `decimals` digits of fraction after a point when above 0.
void AppendTemporal(const MYSQL_TIME& t, enum_field_types type, unsigned decimals, std::string& out) {
  char buf[64];
  char* p = buf;
  auto clock = [&](unsigned long hours) {
    p = hours >= 100 ? std::to_chars(p, buf + sizeof buf, hours).ptr : Digits(p, hours, 2);
    *p++ = ':';
    p = Digits(p, t.minute, 2);
    *p++ = ':';
    p = Digits(p, t.second, 2);
    if (decimals > 0) {
      char fraction[6];
      Digits(fraction, t.second_part, 6);
      *p++ = '.';
      p = std::copy_n(fraction, std::min(decimals, 6u), p);
    }
  };
  if (type == MYSQL_TYPE_TIME) {
    if (t.neg) *p++ = '-';
    clock(t.hour);  // the client library counts the days in the hours
  } else {
    p = Digits(p, t.year, 4);
    *p++ = '-';
    p = Digits(p, t.month, 2);
    *p++ = '-';
    p = Digits(p, t.day, 2);
    if (type != MYSQL_TYPE_DATE) {
      *p++ = ' ';
      clock(t.hour);
    }
  }
  out.append(buf, p);
}

// Converts one text-protocol cell. A number that does not parse whole as its column's type (out
// of range, or not a number) is an error: a value is never invented.
Result<Value> FromText(Class c, const char* data, unsigned long len, const std::string& column) {
  Value v;
  if (data == nullptr) return v;
  const char* end = data + len;
  auto whole = [&](std::from_chars_result r) { return r.ec == std::errc() && r.ptr == end && len > 0; };
  switch (c) {
    case Class::kSigned:
      v.kind = Value::Kind::kInt;
      if (whole(std::from_chars(data, end, v.i))) return v;
      break;
    case Class::kUnsigned:
      v.kind = Value::Kind::kUInt;
      if (whole(std::from_chars(data, end, v.u))) return v;
      break;
    case Class::kFloat: {
      float f = 0;
      v.kind = Value::Kind::kFloat;
      if (whole(std::from_chars(data, end, f))) {
        v.d = f;
        return v;
      }
      break;
    }
    case Class::kDouble:
      v.kind = Value::Kind::kDouble;
      if (whole(std::from_chars(data, end, v.d))) return v;
      break;
    case Class::kBytes:
    case Class::kTemporal:
      v.kind = Value::Kind::kBytes;
      v.bytes.assign(data, len);
      return v;
  }
  return Fail(fmt::format("valor numérico fora do intervalo na coluna {}: {}", column,
                          std::string_view(data, std::min<unsigned long>(len, 64))),
              ErrorKind::kInvalid);
}

}  // namespace

Result<int64_t> Value::ToInt64() const {
  if (kind == Kind::kInt) return i;
  if (kind == Kind::kUInt && u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  return Fail("valor inteiro esperado do servidor", ErrorKind::kInvalid);
}

Param Param::FromValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return Null();
    case Value::Kind::kInt:
      return Int(v.i);
    case Value::Kind::kUInt:
      return UInt(v.u);
    case Value::Kind::kFloat:
    case Value::Kind::kDouble:
      return Double(v.d);
    case Value::Kind::kBytes:
      return Bytes(v.bytes);
  }
  return Null();
}

struct Session::Impl {
  MYSQL* conn = nullptr;
  // Statements without a result set (the restore's 100-row upserts, the marking's updates) stay
  // prepared for the next execution of the same text: preparing a statement of 1,500 marks costs
  // the server as much as running it. The most recently used first; a handful at most.
  std::vector<std::pair<std::string, MYSQL_STMT*>> prepared;
  static constexpr size_t kPreparedKept = 8;

  ~Impl() {
    for (auto& [sql, stmt] : prepared) mysql_stmt_close(stmt);
    if (conn != nullptr) mysql_close(conn);
  }

  // The kept statement of this text, taken out of the cache; null when there is none.
  MYSQL_STMT* TakePrepared(std::string_view sql) {
    for (auto it = prepared.begin(); it != prepared.end(); ++it) {
      if (it->first == sql) {
        MYSQL_STMT* stmt = it->second;
        prepared.erase(it);
        return stmt;
      }
    }
    return nullptr;
  }
  void KeepPrepared(std::string_view sql, MYSQL_STMT* stmt) {
    prepared.emplace(prepared.begin(), std::string(sql), stmt);
    if (prepared.size() > kPreparedKept) {
      mysql_stmt_close(prepared.back().second);
      prepared.pop_back();
    }
  }

  Result<ResultSet> TextQuery(std::string_view sql);
  Result<ResultSet> PreparedQuery(std::string_view sql, std::span<const Param> params,
                                  Session::Stage* failed_at = nullptr);
  Status PreparedEach(std::string_view sql, std::span<const Param> params, const Session::RowFunction& on_row);
  // The statement prepared (or taken from those kept) and run with `params`.
  Result<std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)>> Execute(std::string_view sql,
                                                                            std::span<const Param> params);
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<Session> Session::Open(const ConnSpec& spec) {
  InitLibrary();
  auto impl = std::make_unique<Impl>();
  impl->conn = mysql_init(nullptr);
  if (impl->conn == nullptr) return Fail("mysql_init: sem memória", ErrorKind::kDatabase);
  MYSQL* c = impl->conn;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(c, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (spec.connect_timeout_s > 0) {
    unsigned t = static_cast<unsigned>(spec.connect_timeout_s);
    mysql_optionsv(c, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  }
  if (spec.read_timeout_s > 0) {
    unsigned t = static_cast<unsigned>(spec.read_timeout_s);
    mysql_optionsv(c, MYSQL_OPT_READ_TIMEOUT, &t);
  }
  if (spec.write_timeout_s > 0) {
    unsigned t = static_cast<unsigned>(spec.write_timeout_s);
    mysql_optionsv(c, MYSQL_OPT_WRITE_TIMEOUT, &t);
  }
  // The agent never relies on server-side reconnects: a lost session would lose its variables.
  my_bool reconnect = 0;
  mysql_optionsv(c, MYSQL_OPT_RECONNECT, &reconnect);
  // No statement of the agent reads a file of this computer for the server: with LOAD DATA LOCAL
  // refused by the client, a statement that came from outside cannot ask for one.
  unsigned local_infile = 0;
  mysql_optionsv(c, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  if (mysql_real_connect(c, spec.host.c_str(), spec.user.c_str(), spec.password.c_str(),
                         spec.database.empty() ? nullptr : spec.database.c_str(), spec.port, nullptr,
                         0) == nullptr) {
    // The client names the host but not always the port: the message says both.
    Error e = MysqlError(c);
    const std::string where = fmt::format("{}:{}", spec.host, spec.port);
    if (e.message().find(where) == std::string::npos)
      return Fail(Error(fmt::format("{} (servidor {})", e.message(), where), ErrorKind::kDatabase, e.code()));
    return Fail(std::move(e));
  }
  if (spec.lock_wait_timeout_s > 0) {
    // lock_wait_timeout covers table and metadata locks (LOCK TABLES, a running ALTER), whose
    // server default is a year; innodb_lock_wait_timeout covers row locks.
    const std::string set = fmt::format("SET SESSION lock_wait_timeout = {0}, innodb_lock_wait_timeout = {0}",
                                        spec.lock_wait_timeout_s);
    if (mysql_real_query(c, set.data(), set.size()) != 0) return Fail(MysqlError(c));
  }
  return Session(std::move(impl));
}

Status Session::Ping() {
  if (mysql_ping(impl_->conn) != 0) return Fail(MysqlError(impl_->conn));
  return {};
}

Result<ResultSet> Session::Query(std::string_view sql, std::span<const Param> params) {
  if (params.empty()) return impl_->TextQuery(sql);
  return impl_->PreparedQuery(sql, params);
}

Result<ResultSet> Session::QueryExact(std::string_view sql, std::span<const Param> params, Stage* failed_at) {
  return impl_->PreparedQuery(sql, params, failed_at);
}

Status Session::QueryExactEach(std::string_view sql, std::span<const Param> params, const RowFunction& on_row) {
  return impl_->PreparedEach(sql, params, on_row);
}

Result<uint64_t> Session::Exec(std::string_view sql, std::span<const Param> params) {
  auto r = Query(sql, params);
  if (!r) return Fail(std::move(r.error()));
  return r->affected_rows;
}

Result<ResultSet> Session::Impl::TextQuery(std::string_view sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) return Fail(MysqlError(conn));
  ResultSet rs;
  MYSQL_RES* res = mysql_store_result(conn);
  if (res == nullptr) {
    if (mysql_field_count(conn) != 0) return Fail(MysqlError(conn));
    rs.affected_rows = mysql_affected_rows(conn);
    return rs;
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> guard(res, mysql_free_result);
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<Class> classes(n);
  rs.columns.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    rs.columns.emplace_back(fields[i].name, fields[i].name_length);
    classes[i] = Classify(fields[i]);
  }
  rs.rows.reserve(mysql_num_rows(res));
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<Value> values;
    values.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      auto v = FromText(classes[i], row[i], lengths[i], rs.columns[i]);
      if (!v) return Fail(std::move(v.error()));
      values.push_back(std::move(*v));
    }
    rs.rows.push_back(std::move(values));
  }
  return rs;
}

namespace {

using StmtPtr = std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)>;
using ResPtr = std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)>;

// Binds `params` to the marks of `stmt` and runs it. The binds point into `params`, which must
// stay alive until the statement has run.
Status BindAndExecute(MYSQL_STMT* stmt, std::span<const Param> params) {
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    switch (p.kind) {
      case Param::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Param::Kind::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(&p.i);
        break;
      case Param::Kind::kUInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<uint64_t*>(&p.u);
        b.is_unsigned = 1;
        break;
      case Param::Kind::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(&p.d);
        break;
      case Param::Kind::kText:
      case Param::Kind::kBytes:
        b.buffer_type = p.kind == Param::Kind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(p.s.data());
        lengths[i] = static_cast<unsigned long>(p.s.size());
        b.buffer_length = lengths[i];
        b.length = &lengths[i];
        break;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) return Fail(StmtError(stmt));
  if (mysql_stmt_execute(stmt) != 0) return Fail(StmtError(stmt));
  return {};
}

// Reads the rows of an executed statement into values: integers as 64-bit, FLOAT and DOUBLE
// exactly, everything else as the bytes the server sent (strings longer than a small inline
// buffer are fetched again whole).
class RowReader {
 public:
  RowReader(MYSQL_STMT* stmt, MYSQL_RES* meta) : stmt_(stmt) {
    const unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    slots_.resize(n);
    binds_.resize(n);
    columns_.reserve(n);
    for (unsigned c = 0; c < n; ++c) {
      columns_.emplace_back(fields[c].name, fields[c].name_length);
      Bind(c, Classify(fields[c]));
      slots_[c].type = fields[c].type;
      slots_[c].decimals = fields[c].decimals;
    }
  }

  std::vector<std::string> TakeColumns() { return std::move(columns_); }

  Status Start() {
    if (!binds_.empty() && mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return Fail(StmtError(stmt_));
    return {};
  }

  // The next row, nullopt after the last one.
  Result<std::optional<std::vector<Value>>> Next() {
    std::vector<Value> row(slots_.size());
    auto more = NextInto(row);
    if (!more) return Fail(std::move(more.error()));
    if (!*more) return std::optional<std::vector<Value>>();
    return std::optional<std::vector<Value>>(std::move(row));
  }

  // The next row into `row` (as many values as columns; their buffers reused); false after the
  // last one.
  Result<bool> NextInto(std::vector<Value>& row) {
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) return Fail(StmtError(stmt_));
    for (unsigned c = 0; c < slots_.size(); ++c) {
      Value& v = row[c];
      v.kind = Value::Kind::kNull;
      v.i = 0;
      v.u = 0;
      v.d = 0;
      v.bytes.clear();
      if (auto st = Take(c, row[c]); !st) return Fail(std::move(st.error()));
    }
    return true;
  }

 private:
  static constexpr unsigned long kInline = 256;
  struct Slot {
    Class cls = Class::kBytes;
    int64_t i = 0;
    float f = 0;
    double d = 0;
    std::string buf;
    MYSQL_TIME t{};
    enum_field_types type = MYSQL_TYPE_NULL;  // kTemporal: the column's type
    unsigned decimals = 0;                    // kTemporal: digits of fraction
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  void Bind(unsigned c, Class cls) {
    Slot& s = slots_[c];
    MYSQL_BIND& b = binds_[c];
    std::memset(&b, 0, sizeof b);
    s.cls = cls;
    b.is_null = &s.is_null;
    b.length = &s.length;
    b.error = &s.error;
    switch (cls) {
      case Class::kSigned:
      case Class::kUnsigned:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &s.i;
        b.is_unsigned = cls == Class::kUnsigned;
        break;
      case Class::kFloat:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &s.f;
        break;
      case Class::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &s.d;
        break;
      case Class::kBytes:
        s.buf.resize(kInline);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = s.buf.data();
        b.buffer_length = kInline;
        break;
      case Class::kTemporal:
        // As numbers: the client library would write the text with printf, row after row.
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &s.t;
        b.buffer_length = sizeof s.t;
        break;
    }
  }

  Status Take(unsigned c, Value& v) {
    Slot& s = slots_[c];
    if (s.is_null) return {};
    switch (s.cls) {
      case Class::kSigned:
        v.kind = Value::Kind::kInt;
        v.i = s.i;
        return {};
      case Class::kUnsigned:
        v.kind = Value::Kind::kUInt;
        v.u = static_cast<uint64_t>(s.i);
        return {};
      case Class::kFloat:
        v.kind = Value::Kind::kFloat;
        v.d = s.f;
        return {};
      case Class::kDouble:
        v.kind = Value::Kind::kDouble;
        v.d = s.d;
        return {};
      case Class::kBytes:
        v.kind = Value::Kind::kBytes;
        if (s.length <= kInline) {
          v.bytes.assign(s.buf.data(), s.length);
          return {};
        }
        return FetchWhole(c, s.length, v.bytes);
      case Class::kTemporal:
        v.kind = Value::Kind::kBytes;
        AppendTemporal(s.t, s.type, s.decimals, v.bytes);
        return {};
    }
    return {};
  }

  // A column longer than the inline buffer, fetched again into the value itself.
  Status FetchWhole(unsigned c, unsigned long length, std::string& out) {
    out.resize(length);
    MYSQL_BIND full;
    std::memset(&full, 0, sizeof full);
    unsigned long got = 0;
    full.buffer_type = MYSQL_TYPE_STRING;
    full.buffer = out.data();
    full.buffer_length = length;
    full.length = &got;
    if (mysql_stmt_fetch_column(stmt_, &full, c, 0) != 0) return Fail(StmtError(stmt_));
    return {};
  }

  MYSQL_STMT* stmt_;
  std::vector<std::string> columns_;
  std::vector<Slot> slots_;
  std::vector<MYSQL_BIND> binds_;
};

}  // namespace

Result<ResultSet> Session::Impl::PreparedQuery(std::string_view sql, std::span<const Param> params,
                                               Session::Stage* failed_at) {
  if (failed_at != nullptr) *failed_at = Session::Stage::kRun;
  auto executed = Execute(sql, params);
  if (!executed) return Fail(std::move(executed.error()));
  StmtPtr stmt = std::move(*executed);

  ResultSet rs;
  ResPtr meta(mysql_stmt_result_metadata(stmt.get()), mysql_free_result);
  if (meta == nullptr) {
    rs.affected_rows = mysql_stmt_affected_rows(stmt.get());
    if (!params.empty()) KeepPrepared(sql, stmt.release());
    return rs;
  }
  if (failed_at != nullptr) *failed_at = Session::Stage::kRead;
  if (mysql_stmt_store_result(stmt.get()) != 0) return Fail(StmtError(stmt.get()));
  RowReader reader(stmt.get(), meta.get());
  rs.columns = reader.TakeColumns();
  if (auto st = reader.Start(); !st) return Fail(std::move(st.error()));
  rs.rows.reserve(mysql_stmt_num_rows(stmt.get()));
  while (true) {
    auto row = reader.Next();
    if (!row) return Fail(std::move(row.error()));
    if (!row->has_value()) break;
    rs.rows.push_back(std::move(**row));
  }
  return rs;
}

Result<StmtPtr> Session::Impl::Execute(std::string_view sql, std::span<const Param> params) {
  if (params.size() > kMaxParams) {
    return Fail(fmt::format("demasiados parâmetros numa instrução: {}", params.size()), ErrorKind::kInvalid);
  }
  MYSQL_STMT* kept = TakePrepared(sql);
  StmtPtr stmt(kept != nullptr ? kept : mysql_stmt_init(conn), mysql_stmt_close);
  if (stmt == nullptr) return Fail(MysqlError(conn));
  if (kept == nullptr && mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
    return Fail(StmtError(stmt.get()));
  }
  if (mysql_stmt_param_count(stmt.get()) != params.size()) {
    return Fail(fmt::format("a instrução espera {} parâmetros e recebeu {}",
                            mysql_stmt_param_count(stmt.get()), params.size()),
                ErrorKind::kInvalid);
  }
  if (auto st = BindAndExecute(stmt.get(), params); !st) return Fail(std::move(st.error()));
  return stmt;
}

Status Session::Impl::PreparedEach(std::string_view sql, std::span<const Param> params,
                                   const Session::RowFunction& on_row) {
  auto executed = Execute(sql, params);
  if (!executed) return Fail(std::move(executed.error()));
  StmtPtr stmt = std::move(*executed);
  ResPtr meta(mysql_stmt_result_metadata(stmt.get()), mysql_free_result);
  if (meta == nullptr) return {};
  RowReader reader(stmt.get(), meta.get());
  // Rows are read as the server sends them; whatever is left unread is discarded (into the
  // reader's buffers, so before the reader goes) before the session serves another statement.
  struct Discard {
    MYSQL_STMT* stmt;
    ~Discard() {
      for (int rc = 0; rc == 0 || rc == MYSQL_DATA_TRUNCATED;) rc = mysql_stmt_fetch(stmt);
      mysql_stmt_free_result(stmt);
    }
  } discard{stmt.get()};
  const std::vector<std::string> columns = reader.TakeColumns();
  if (auto st = reader.Start(); !st) return st;
  std::vector<Value> row(columns.size());
  for (;;) {
    auto more = reader.NextInto(row);
    if (!more) return Fail(std::move(more.error()));
    if (!*more) return {};
    if (auto st = on_row(columns, row); !st) return st;
  }
}

Result<Transaction> Transaction::Begin(Session& session, Isolation isolation) {
  if (isolation == Isolation::kReadCommitted) {
    if (auto r = session.Exec("SET TRANSACTION ISOLATION LEVEL READ COMMITTED"); !r)
      return Fail(std::move(r.error()));
  }
  if (auto r = session.Exec("START TRANSACTION"); !r) return Fail(std::move(r.error()));
  return Transaction(&session);
}

Transaction::~Transaction() {
  if (session_ != nullptr) (void)session_->Exec("ROLLBACK");
}

Status Transaction::Commit() {
  Session* s = std::exchange(session_, nullptr);
  if (auto r = s->Exec("COMMIT"); !r) return Fail(std::move(r.error()));
  return {};
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

}  // namespace ovrin::db
