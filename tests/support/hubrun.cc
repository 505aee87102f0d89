/*
 * Serves a hub from a background thread and runs the kit's programs as child processes. A test
 * starts a hub, passes its base() to WriteKit so that the kit's configuration points there, and
 * calls RunProgram; TableRows and VerificationLog then turn the outcome into text to compare.
 * Failures are reported through GoogleTest without stopping the caller.
 */
#include "tests/support/hubrun.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"

namespace ovrin::testing {

std::string Program(const std::string& name) {
  const char* dir = std::getenv("OVRIN_TEST_BIN_DIR");
  return std::string(dir != nullptr ? dir : "build/bin") + "/" + name;
}

int RunProgram(const std::string& name, std::vector<std::string> args, int expected) {
  args.insert(args.begin(), Program(name));
  auto r = platform::RunCapture(args);
  EXPECT_TRUE(r.has_value()) << name;
  // EXPECT_TRUE does not leave the function, so this return keeps r from being read without a
  // value; -1 stands for no exit code.
  if (!r) return -1;
  ::testing::Test::RecordProperty(name, r->output.substr(0, 2000));
  if (r->exit_code != expected) ADD_FAILURE() << name << " ended with " << r->exit_code << ":\n" << r->output;
  return r->exit_code;
}

RunningHub::RunningHub(hub::store::Store& store) : service_(store) {
  hub::front::ServerOptions options;
  options.port = 0;
  auto server = hub::front::Server::Bind(service_, options, nullptr);
  EXPECT_TRUE(server.has_value());
  server_ = std::move(*server);
  thread_ = std::thread([this] { server_->Run(); });
}

RunningHub::~RunningHub() {
  // Stop comes first so that Run can return and join can finish; a thread destroyed unjoined would
  // end the process.
  server_->Stop();
  thread_.join();
}

std::string RunningHub::base() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

std::unique_ptr<SQLiteHub> SQLiteHub::Start() {
  std::unique_ptr<SQLiteHub> out(new SQLiteHub());
  auto store = hub::store::OpenSQLiteStore(out->data_.path() + "/dados");
  if (!store) {
    ADD_FAILURE() << store.error().message();
    return nullptr;
  }
  out->store_ = std::move(*store);
  // The hub is built on *store_, so member order matters: hub_ is destroyed first, then store_,
  // then the folder.
  out->hub_ = std::make_unique<RunningHub>(*out->store_);
  return out;
}

std::string WriteKit(const TempDir& dir, const std::string& name, const TestDatabase& d, const std::string& base) {
  dir.Write(name + "/config.json",
            fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":7,"empresa_sync_token":"{}"}},)"
                        R"("batch_limit":5000}})",
                        d.LocalPDOJSON(), base, kKitToken));
  return dir.path() + "/" + name;
}

std::vector<std::string> TableRows(TestDatabase& d, const std::string& table, const std::string& order) {
  std::string literal;  // the name as a text literal, quotes doubled
  for (char c : table) literal += c == '\'' ? std::string("''") : c == '\\' ? std::string("\\\\") : std::string(1, c);
  // The escaped underscore matches only itself, so a column such as "sincero" stays in.
  auto cols = d.Column(fmt::format("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                                   "DATABASE() AND TABLE_NAME = '{}' "
                                   "AND COLUMN_NAME NOT LIKE 'sinc\\_%' ORDER BY ORDINAL_POSITION",
                                   literal));
  std::string list;
  // HEX yields only digits and A to F, so 'NULL' and '|' cannot be mistaken for data: "A" and NULL
  // become 41|NULL. Without IFNULL, one NULL would make the whole CONCAT NULL.
  for (const auto& c : cols) list += fmt::format("{}IFNULL(HEX({}), 'NULL')", list.empty() ? "" : ",'|',", db::QuoteIdent(c));
  return d.Column(fmt::format("SELECT CONCAT({}) FROM {} ORDER BY {}", list, db::QuoteIdent(table), order));
}

std::string VerificationLog(const std::string& kit) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(kit + "/log")) {
    if (entry.path().filename().string().starts_with("Verificacao_"))
      all += platform::ReadFile(entry.path().string()).value_or("");
  }
  return all;
}

}  // namespace ovrin::testing
