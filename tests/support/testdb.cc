/*
 * Gives each test a database of its own on a server described by environment variables. Create
 * makes it over a short administrative session; the test then works through session(), which
 * connects on first use, and the destructor drops everything over another administrative session.
 * Ownership of the database moves with the object, so it is dropped once.
 */
#include "tests/support/testdb.h"

#include <atomic>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process.h"

namespace ovrin::testing {

std::optional<db::ConnSpec> ServerSpec(const char* prefix) {
  auto var = [&](const char* name) { return std::getenv(fmt::format("{}_{}", prefix, name).c_str()); };
  const char* host = var("HOST");
  const char* port = var("PORT");
  const char* user = var("USER");
  const char* password = var("PASSWORD");
  // Only an unset variable counts as missing; an empty password is accepted.
  if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) return std::nullopt;
  db::ConnSpec spec;
  spec.host = host;
  spec.port = static_cast<unsigned>(std::atoi(port));
  spec.user = user;
  spec.password = password;
  return spec;
}

TestDatabase::TestDatabase(db::ConnSpec server, std::string name)
    : server_(std::move(server)), name_(std::move(name)) {}

// Create returns through this move, and the temporary it moves from is destroyed at once. Clearing
// owner_ there keeps that destructor from dropping the new database.
TestDatabase::TestDatabase(TestDatabase&& other) noexcept
    : server_(std::move(other.server_)),
      name_(std::move(other.name_)),
      session_(std::move(other.session_)),
      owner_(std::exchange(other.owner_, false)),
      limited_(other.limited_) {}

std::optional<TestDatabase> TestDatabase::Create(const char* prefix) {
  auto server = ServerSpec(prefix);
  if (!server) {
    ADD_FAILURE() << prefix
                  << "_* is not set: run the tests through scripts/test, which starts "
                     "the private MariaDB servers";
    return std::nullopt;
  }
  static std::atomic<int> counter{0};
  std::random_device rd;
  // For example t_4321_0_1a2b3c: the pid separates running processes, the counter separates calls
  // within one, and up to six random hex digits avoid a leftover from an earlier process with the
  // same pid.
  std::string name = fmt::format("t_{}_{}_{:x}", platform::CurrentPid(), counter++, rd() & 0xffffff);
  auto admin = db::Session::Open(*server);
  if (!admin) {
    ADD_FAILURE() << "cannot reach the private MariaDB server: " << admin.error().message();
    return std::nullopt;
  }
  if (auto r = admin->Exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4"); !r) {
    ADD_FAILURE() << "CREATE DATABASE: " << r.error().message();
    return std::nullopt;
  }
  return TestDatabase(*server, name);
}

TestDatabase::~TestDatabase() {
  if (!owner_) return;
  // The test's own session goes first, so that locks it may hold do not block the DROP.
  session_.reset();
  if (auto admin = db::Session::Open(server_)) {
    (void)admin->Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
    // The account is not part of the database, so dropping the database would leave it on the
    // server.
    if (limited_) (void)admin->Exec("DROP USER IF EXISTS '" + name_ + "'@'" + server_.host + "'");
  }
}

// The test's session() stays on the server's account, because spec() does not change; the limited
// account is for whoever reads LocalPDOJSON().
void TestDatabase::LimitTo(const std::string& privileges) {
  const std::string account = "'" + name_ + "'@'" + server_.host + "'";
  Exec({"CREATE USER " + account + " IDENTIFIED BY 'limitado-" + name_ + "'",
        "GRANT " + privileges + " ON `" + name_ + "`.* TO " + account});
  // Reached even when a statement failed, since the assertion leaves only Exec; IF EXISTS in the
  // destructor covers an account that was not created.
  limited_ = true;
}

db::ConnSpec TestDatabase::spec() const {
  db::ConnSpec s = server_;
  s.database = name_;
  return s;
}

db::Session& TestDatabase::session() {
  if (!session_) {
    auto s = db::Session::Open(spec());
    if (!s) {
      ADD_FAILURE() << "open test database: " << s.error().message();
      // A reference cannot stand for a missing session, so the whole test program stops here.
      std::abort();
    }
    session_.emplace(std::move(*s));
  }
  return *session_;
}

void TestDatabase::Exec(std::initializer_list<std::string> statements) {
  for (const auto& sql : statements) {
    auto r = session().Exec(sql);
    // A failed assertion returns from this function, skipping the remaining statements, but the
    // caller carries on.
    ASSERT_TRUE(r.has_value()) << sql << "\n-> " << r.error().message();
  }
}

std::vector<std::string> TestDatabase::Column(const std::string& sql) {
  auto rs = session().Query(sql);
  // EXPECT is used because ASSERT needs a function returning void. The message is evaluated only
  // on failure, so error() is not asked of a good result; after an error the list is empty.
  EXPECT_TRUE(rs.has_value()) << sql << "\n-> " << rs.error().message();
  std::vector<std::string> out;
  if (rs) {
    for (const auto& r : rs->rows) out.push_back(r[0].bytes);
  }
  return out;
}

// Doubled braces print as single ones in fmt. The limited password must be built just as LimitTo
// builds it, or the login fails.
std::string TestDatabase::LocalPDOJSON() const {
  if (limited_)
    return fmt::format(R"({{"host":"{}","port":{},"dbname":"{}","user":"{}","password":"limitado-{}"}})",
                       server_.host, server_.port, name_, name_, name_);
  return fmt::format(R"({{"host":"{}","port":{},"dbname":"{}","user":"{}","password":"{}"}})", server_.host,
                     server_.port, name_, server_.user, server_.password);
}

}  // namespace ovrin::testing
