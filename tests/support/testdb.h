#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/session.h"

namespace ovrin::testing {

// The private MariaDB servers that the test command starts: the main one, one that stores table
// names in lower case (lower_case_table_names=1, MySQL's default on Windows), and one as old shop
// servers are: sql_mode empty (not strict) and max_allowed_packet 1 MB.
inline constexpr const char* kMainServer = "OVRIN_TEST_DB";
inline constexpr const char* kLowerCaseServer = "OVRIN_TEST_DB_LC";
inline constexpr const char* kOldServer = "OVRIN_TEST_DB_OLD";

// A server as handed over in <prefix>_HOST, _PORT, _USER and _PASSWORD. nullopt when the
// variables are missing.
std::optional<db::ConnSpec> ServerSpec(const char* prefix = kMainServer);

// A database of its own for one test, on the private server: created empty by Create() and
// dropped on destruction. Tests that need the server fail (never skip) when it is not there.
class TestDatabase {
 public:
  // Creates the database on the server of `prefix`; on failure reports a test failure and
  // returns nullopt.
  static std::optional<TestDatabase> Create(const char* prefix = kMainServer);
  TestDatabase(TestDatabase&&) noexcept;
  ~TestDatabase();

  const std::string& name() const { return name_; }
  // Connection to the test database.
  db::ConnSpec spec() const;
  // A session on the test database, opened once.
  db::Session& session();
  // Runs each statement, failing the test on the first error.
  void Exec(std::initializer_list<std::string> statements);
  // The first column of every row of `sql` as text (the server's bytes), failing the test on an
  // error.
  std::vector<std::string> Column(const std::string& sql);
  // The config.json "local_pdo" object for this database: the server's account, or after
  // LimitTo() the test's own.
  std::string LocalPDOJSON() const;
  // An account of the test's own (dropped with the database) that holds only `privileges` on
  // this database, as a shop's agent should; LocalPDOJSON() names it from then on.
  void LimitTo(const std::string& privileges);

 private:
  TestDatabase(db::ConnSpec server, std::string name);
  db::ConnSpec server_;
  std::string name_;
  std::optional<db::Session> session_;
  bool owner_ = true;
  bool limited_ = false;
};

}  // namespace ovrin::testing

// In a test body: creates the test's database or ends the test with a failure.
#define OVRIN_TEST_DATABASE(var) OVRIN_TEST_DATABASE_ON(var, ::ovrin::testing::kMainServer)
// The same on the server of `prefix`.
#define OVRIN_TEST_DATABASE_ON(var, prefix)                               \
  auto var##_opt = ::ovrin::testing::TestDatabase::Create(prefix);        \
  ASSERT_TRUE(var##_opt.has_value()) << "private MariaDB server missing"; \
  ::ovrin::testing::TestDatabase& var = *var##_opt
