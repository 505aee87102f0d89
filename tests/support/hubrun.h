#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/calls/service.h"
#include "hub/front/server.h"
#include "hub/store/store.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

// What the end-to-end tests through the reference web service share: the service on loopback,
// the kit's programs as processes, a kit folder for a test database, and its rows as text.
namespace ovrin::testing {

// The shop's token in the kits of these tests.
inline constexpr const char* kKitToken = "token-da-loja-de-teste";

// The path of a program of the kit (OVRIN_TEST_BIN_DIR, else build/bin).
std::string Program(const std::string& name);

// Runs a program of the kit; returns its exit code, its output added to the test's log (and to
// the failure when the code is not `expected`).
int RunProgram(const std::string& name, std::vector<std::string> args, int expected = 0);

// A hub on a free loopback port, served from its own thread until it goes.
class RunningHub {
 public:
  explicit RunningHub(hub::store::Store& store);
  ~RunningHub();
  std::string base() const;

 private:
  hub::calls::Service service_;
  std::unique_ptr<hub::front::Server> server_;
  std::thread thread_;
};

// The reference service on an SQLite store of its own, in a temporary folder, on loopback.
class SQLiteHub {
 public:
  // Null, with a test failure, when the store cannot be opened.
  static std::unique_ptr<SQLiteHub> Start();
  hub::store::Store& store() { return *store_; }
  std::string base() const { return hub_->base(); }

 private:
  SQLiteHub() = default;
  TempDir data_;
  std::unique_ptr<hub::store::Store> store_;
  std::unique_ptr<RunningHub> hub_;
};

// A kit folder `name` under `dir` for database `d`, shop 7 with kKitToken at `base`, every table;
// returns its path.
std::string WriteKit(const TempDir& dir, const std::string& name, const TestDatabase& d, const std::string& base);

// Every row of `table` without the tracking columns, ordered by `order`, as text (HEX of each
// cell, NULL apart).
std::vector<std::string> TableRows(TestDatabase& d, const std::string& table, const std::string& order);

// What the verification said in the kit's log today.
std::string VerificationLog(const std::string& kit);

}  // namespace ovrin::testing
