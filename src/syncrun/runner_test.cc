/*
 * Runs whole push passes against a real MariaDB test database and a fake web service, and judges
 * them by the requests received, the rows' tracking columns and the daily logs. Most tests create
 * tables, build a Shop around the database, set the service's answers, write config.json with
 * Configure and call Pass, which loads that config again and runs a Runner in the kit folder. The
 * Shop holds the state that successive passes share: the kit folder with its logs and lock, and
 * the service's handlers and recorded requests. The database must exist before the Shop, and
 * answers and configuration must be set before the pass that is to see them.
 */
#include "syncrun/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "config/config.h"
#include "logx/logx.h"
#include "tracking/tracking.h"
#include "runlock/runlock.h"
#include "setupsync/setupsync.h"
#include "tests/support/fake_web.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"
#include "platform/env.h"
#include "platform/system.h"
#include "platform/process.h"
#include "platform/paths.h"
#include "platform/times.h"

namespace ovrin::syncrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeWeb;
using testing::ReadFile;
using testing::TempDir;

// Requests are recorded and answered by path, so a test that counts entries for this path counts
// batches sent, refused ones included.
const char* kPush = "/api/v1/sync/push";
// The defaults make a plainly inserted row pending: status 0 and no message. Tests that need a row
// already synced or in error name sinc_status in their INSERT.
const char* kTracking =
    "sinc_status TINYINT NOT NULL DEFAULT 0, sinc_criado_em DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "sinc_erro_msg VARCHAR(500) NULL";

// A kit folder, a database of its own and the fake web service, wired by config.json.
struct Shop {
  TempDir kit;
  // Held by reference: the database is declared before the Shop in each test and so outlives it,
  // and one database can serve several Shops in turn.
  testing::TestDatabase& tdb;
  FakeWeb web;

  // The default ping says only pong. Deletes, the state report, verification and whole-table
  // copies are each announced by a field of their own in the ping, so a test of one of these must
  // answer the ping again with that field before its pass.
  explicit Shop(testing::TestDatabase& db) : tdb(db) {
    web.Always("/api/v1/ping", Answer{200, R"({"pong":true})"});
    web.Always(kPush, Answer{200, R"({"ok":true})"});
  }
  // `extra` is spliced in directly after the tables array, so it must begin with its own comma, as
  // in ,"batch_limit":2. Double braces are literal braces to fmt. A later call replaces
  // config.json, and the next pass reads the new one.
  void Configure(const std::string& tables_json, const std::string& extra = "") {
    kit.Write("config.json",
              fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":42,)"
                          R"("empresa_sync_token":"tok"}},"sync_origem":"teste","tables":{}{}}})",
                          tdb.LocalPDOJSON(), web.base(), tables_json, extra));
  }
  // Has the shop's software run `statements` when the next batch reaches the web service, before
  // the service answers: the batch is then in flight whatever the machine's speed.
  void EditWhileInFlight(std::vector<std::string> statements) {
    // An atomic cannot be copied, so the flag sits behind a shared_ptr: every copy of the handler
    // then sees the same flag, and the statements run for the first push only.
    auto once = std::make_shared<std::atomic<bool>>(false);
    web.Handle(kPush, [this, once, statements = std::move(statements)](const testing::Recorded&) {
      if (!once->exchange(true)) {
        // A session of its own plays the shop's software: the statements come from another
        // connection than the pass's and have finished before the answer goes out, so the pass
        // marks its rows after the change.
        auto s = db::Session::Open(tdb.spec());
        EXPECT_TRUE(s.has_value());
        // When the session did not open, the loop goes over an empty list, so the test records the
        // failed expectation above and does not use a session that is not there.
        for (const auto& sql : s ? statements : std::vector<std::string>{}) {
          auto r = s->Exec(sql);
          EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message();
        }
      }
      return Answer{200, R"({"ok":true})"};
    });
  }
  // Gives every table with the tracking columns its insert and update triggers, as the setup
  // does: a pass would otherwise create them itself, being its own repair of lost triggers.
  bool prepared = true;
  // Looks for tables that have sinc_status but no BEFORE INSERT trigger, leaving out the delete
  // queue, which has the same column. Any insert trigger counts, whatever its name, so a table
  // that a test armed itself is left as it is. Only the insert trigger is looked for: a test that
  // creates it must create the update trigger too.
  void ArmTriggers() {
    for (const auto& table : tdb.Column(
             "SELECT c.TABLE_NAME FROM information_schema.COLUMNS c WHERE c.TABLE_SCHEMA = DATABASE() AND "
             "c.COLUMN_NAME = 'sinc_status' AND c.TABLE_NAME <> 'sinc_exclusoes' AND NOT EXISTS (SELECT 1 FROM information_schema.TRIGGERS t WHERE "
             "t.EVENT_OBJECT_SCHEMA = DATABASE() AND t.EVENT_OBJECT_TABLE = c.TABLE_NAME AND t.ACTION_TIMING = "
             "'BEFORE' AND t.EVENT_MANIPULATION = 'INSERT')")) {
      const auto [ins, upd] = tracking::triggerNames(table);
      tdb.Exec({tracking::InsertTriggerSQL(ins, table), tracking::UpdateTriggerSQL(upd, table)});
    }
  }
  // Loads config.json afresh at each call, so a Configure between two passes takes effect.
  // `limits` replaces the Runner's own default, including its lock wait of kPushLockWaitSeconds.
  // Client stays null, so the pass makes its own HTTP client. Returns the pass's code: 0, 1 or 2.
  int Pass(db::Limits limits = {}, std::function<bool()> stop = nullptr) {
    // Done before the Runner starts, so the pass finds its triggers in place and logs no repair.
    // Tests about the repair itself set `prepared` to false.
    if (prepared) ArmTriggers();
    auto cfg = config::Load(kit.path());
    EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    Runner r;
    r.WorkDir = kit.path();
    r.Limits = limits;
    r.ShouldStop = std::move(stop);
    r.OnPending = [this](int64_t rows) { left = rows; };
    // The callback can only set the flag to true, so it is cleared here. `left` is not cleared:
    // after a pass that never reached the tables it still holds the number of the one before.
    refused = false;
    r.OnCredentialsRefused = [this] { refused = true; };
    return r.Run(*cfg);
  }
  // The value -1 tells "no pass has reported yet" apart from 0, which means that everything was
  // drained.
  int64_t left = -1;  // what the last pass said it left waiting
  bool refused = false;  // whether the last pass said the shop's credentials were refused
  // The tables of the pushes received, in order.
  std::vector<std::string> PushedTables() const {
    // Takes the table of the first batch in each body. A body that does not parse gives "?"
    // instead of being skipped, so positions in the list still match the order of the requests.
    std::vector<std::string> out;
    for (const auto& r : web.requests_to(kPush)) {
      auto body = base::ParseJSON(r.body);
      out.push_back(body ? (*body)["batches"][0]["table"].get<std::string>() : "?");
    }
    return out;
  }
  std::string Log(const char* prefix) { return testing::TodayLog(kit, prefix); }
  std::vector<std::string> Rows(const std::string& sql) { return tdb.Column(sql); }
};

// Path of the deletes requests. A test that lets deletes through needs both an answer here and a
// ping with "exclusoes":true.
const char* kDeletes = "/api/v1/sync/exclusoes";

// Gives `table` (whose key is `key`) the agent's delete queue and delete trigger, as the setup
// program does.
void TrackDeletes(testing::TestDatabase& tdb, const std::string& table, std::vector<tracking::KeyColumn> key) {
  // The trigger records only deletes made after it exists, so this must run before the test's
  // DELETE. The queue table is created first because the trigger writes into it.
  tdb.Exec({tracking::kDeletesTableSQL,
            tracking::DeleteTriggerSQL(tracking::deleteTriggerName(table), table, key)});
}

// Each key type goes through two passes: the first sends the row, the second sends its delete, and
// the key in the second body must be the same JSON as in the first. Otherwise the service could
// not find the row to remove.
TEST(PushPass, DeletedKeysTravelAsTheRowsKeysDid) {
  struct Case {
    const char* name;
    std::string columns;  // the key's definition
    std::vector<tracking::KeyColumn> key;
    std::string values;  // one row's key values
  } cases[] = {
      {"int", "k INT PRIMARY KEY", {{"k", tracking::KeyKind::kInteger}}, "7"},
      {"negative", "k INT PRIMARY KEY", {{"k", tracking::KeyKind::kInteger}}, "-42"},
      {"bigint max", "k BIGINT UNSIGNED PRIMARY KEY", {{"k", tracking::KeyKind::kInteger}},
       "18446744073709551615"},
      {"varchar binary collation", "k VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin PRIMARY KEY",
       {{"k", tracking::KeyKind::kText}}, "'P\xC3\xA3o \xF0\x9F\x8D\x9E'"},
      {"latin1", "k VARCHAR(20) CHARACTER SET latin1 PRIMARY KEY", {{"k", tracking::KeyKind::kText}},
       "'Jos\xC3\xA9'"},
      {"varbinary", "k VARBINARY(8) PRIMARY KEY", {{"k", tracking::KeyKind::kBytes}}, "X'00FF0041'"},
      {"decimal", "k DECIMAL(12,3) PRIMARY KEY", {{"k", tracking::KeyKind::kOther}}, "-12.5"},
      {"date", "k DATE PRIMARY KEY", {{"k", tracking::KeyKind::kOther}}, "'2024-02-29'"},
      {"datetime(3)", "k DATETIME(3) PRIMARY KEY", {{"k", tracking::KeyKind::kOther}}, "'2024-02-29 10:11:12.5'"},
      {"composite", "a INT, b VARCHAR(10), PRIMARY KEY (b, a)",
       {{"b", tracking::KeyKind::kText}, {"a", tracking::KeyKind::kInteger}}, "3, 'x,y'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a database of its own, since every case creates a table of the same name t and
    // expects an empty delete queue at the end.
    OVRIN_TEST_DATABASE(tdb);
    std::string names;
    for (const auto& k : c.key) names += (names.empty() ? "" : ", ") + k.name;
    // A single key column is inserted under its own name. The composite case is spelled "a, b" by
    // hand because its values are written in that order (3, 'x,y') while its key is declared as
    // (b, a), which checks that the key's order and the columns' order are not mixed up.
    tdb.Exec({fmt::format("CREATE TABLE t ({}, v INT, {})", c.columns, kTracking),
              fmt::format("INSERT INTO t ({}, v) VALUES ({}, 1)", c.key.size() == 1 ? names : "a, b", c.values)});
    TrackDeletes(tdb, "t", c.key);
    Shop shop(tdb);
    shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true,"exclusoes":true})"});
    shop.web.Always(kDeletes, Answer{200, R"({"ok":true,"removidas":1})"});
    // The array is built open, and its closing bracket comes from the format string below. A size
    // above 1 means that a name already follows the bracket, so a comma is due: the composite key
    // gives ["b","a"].
    std::string keys_json = "[";
    for (const auto& k : c.key) keys_json += (keys_json.size() > 1 ? "," : "") + fmt::format("\"{}\"", k.name);
    shop.Configure(fmt::format(R"([{{"table":"t","primary_keys":{}]}}])", keys_json));
    // The row must travel before it is deleted: this first push supplies the key that the delete
    // is compared with.
    ASSERT_EQ(shop.Pass(), 0);
    tdb.Exec({"DELETE FROM t"});
    ASSERT_EQ(shop.Pass(), 0);

    auto pushed = base::ParseJSON(shop.web.requests_to(kPush).at(0).body);
    auto deletes = shop.web.requests_to(kDeletes);
    ASSERT_EQ(deletes.size(), 1u);
    auto sent = base::ParseJSON(deletes[0].body);
    ASSERT_TRUE(pushed && sent);
    const auto& row = (*pushed)["batches"][0]["rows"][0];
    const auto& key = (*sent)["keys"];
    ASSERT_EQ(key.size(), 1u) << deletes[0].body;
    ASSERT_EQ(key[0].size(), c.key.size()) << deletes[0].body;
    // Comparing the dumped text and not the values makes type and digits count: the number 7
    // against the string "7", or a decimal that lost its trailing zeros, would fail here.
    for (const auto& k : c.key) EXPECT_EQ(key[0][k.name].dump(), row[k.name].dump()) << k.name;
    EXPECT_EQ((*sent)["table"], "t");
    EXPECT_EQ((*sent)["empresa_sync_token"], "tok");
    EXPECT_EQ((*sent)["sync_origem"], "teste");
    EXPECT_TRUE(shop.Rows("SELECT CAST(id AS CHAR) FROM sinc_exclusoes").empty());
    // The second pass had no pending row, only the delete, so the success line counts 0 rows and 1
    // delete. A turn that sent nothing but deletes is still logged.
    EXPECT_NE(shop.Log("Sucesso_Sync_").find("] [t] sincronizadas 0 linha(s), 1 exclusão(ões).\n"),
              std::string::npos);
  }
}

// Whatever the key's type, alone or with another column, the rows sent are marked synced by that
// key: none is sent again.
TEST(PushPass, KeysOfEveryTypeMarkTheirRows) {
  struct Case {
    const char* key;                  // the key column's definition
    // The values are mostly the edges of each type. FLOAT 0.1 has no exact binary form, so
    // comparing the column with the plain decimal 0.1 would match nothing. X'FF' in BINARY(4) is
    // stored padded with zero bytes, and the empty VARBINARY and SET values must still work as
    // keys.
    std::vector<std::string> values;  // distinct key values
  } cases[] = {
      {"BIT(8)", {"b'0'", "b'1'", "b'11111111'"}},
      {"BIT(64)", {"b'0'", "18446744073709551615", "256"}},
      {"BIT(1)", {"0", "1"}},
      {"TINYINT", {"-128", "0", "127"}},
      {"BIGINT UNSIGNED", {"0", "1", "18446744073709551615"}},
      {"DECIMAL(20,6)", {"-0.000001", "0", "99999999999999.999999"}},
      {"FLOAT", {"0.1", "-3.4e38", "1.17549e-38"}},
      {"DOUBLE", {"0.1", "-1.7976931348623157e308", "5e-324"}},
      {"CHAR(4) CHARACTER SET latin1", {"'é'", "'a '", "'Z'"}},
      {"VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin", {"'Pão'", "'pão'", "'🍞'"}},
      {"BINARY(4)", {"X'00000000'", "X'FF'", "X'00FF0041'"}},
      {"VARBINARY(8)", {"X''", "X'00'", "X'FFFE'"}},
      {"DATE", {"'1000-01-01'", "'2024-02-29'", "'9999-12-31'"}},
      {"DATETIME(6)", {"'2024-01-01 00:00:00.000001'", "'1970-01-01 00:00:00'", "'9999-12-31 23:59:59.999999'"}},
      {"TIMESTAMP(3)", {"'2024-01-01 00:00:00.001'", "'1970-01-02 00:00:00'", "'2038-01-19 03:14:07.999'"}},
      {"TIME", {"'-838:59:59'", "'00:00:00'", "'838:59:59'"}},
      {"YEAR", {"1901", "2024", "2155"}},
      {"ENUM('a','b','ç')", {"'a'", "'b'", "'ç'"}},
      {"SET('x','y')", {"''", "'x'", "'x,y'"}},
      {"UUID", {"'00000000-0000-0000-0000-000000000000'", "'123e4567-e89b-12d3-a456-426614174000'",
                "'ffffffff-ffff-ffff-ffff-ffffffffffff'"}},
      {"INET6", {"'::'", "'::1'", "'fe80::1'"}},
  };
  for (const auto& c : cases) {
    // The same text serves as the table's PRIMARY KEY clause and chooses the configuration: "k" is
    // configured through primary_key, "k, n" through the primary_keys list.
    for (const char* key : {"k", "k, n"}) {
      SCOPED_TRACE(fmt::format("{} ({})", c.key, key));
      OVRIN_TEST_DATABASE(tdb);
      tdb.Exec({fmt::format("CREATE TABLE t (k {} NOT NULL, n INT NOT NULL, v INT, {}, PRIMARY KEY ({}))", c.key,
                            kTracking, key)});
      // Every row gets n = 0, so in the composite run k alone still tells the rows apart. A key
      // value of k that were matched wrongly could not be rescued by n.
      std::string rows;
      for (const auto& v : c.values) rows += fmt::format("{}({}, 0, 0)", rows.empty() ? "" : ", ", v);
      tdb.Exec({"INSERT INTO t (k, n, v) VALUES " + rows});
      Shop shop(tdb);
      // Wrapping `key` in a string_view compares the text; comparing two const char pointers would
      // compare addresses.
      shop.Configure(std::string_view(key) == "k" ? R"([{"table":"t","primary_key":"k"}])"
                                                  : R"([{"table":"t","primary_keys":["k","n"]}])",
                     "");
      ASSERT_EQ(shop.Pass(), 0) << shop.Log("Erro_Agente_");
      // A key value that does not match its own row leaves that row at status 0 and makes the
      // count fall short. The second pass below then confirms it from the service's side: one push
      // in all.
      EXPECT_EQ(shop.Rows("SELECT CONCAT(COUNT(*)) FROM t WHERE sinc_status = 1"),
                std::vector<std::string>{std::to_string(c.values.size())});
      ASSERT_EQ(shop.Pass(), 0);
      EXPECT_EQ(shop.web.requests_to(kPush).size(), 1u) << "nothing is sent twice";
    }
  }
}

// A table without a primary key goes whole, as one replace, when its content changed; past the
// bound, or to a service that does not take whole tables, it is left out and said so.
TEST(PushPass, TablesWithoutAKeyAreCopiedWholeWhenTheyChange) {
  OVRIN_TEST_DATABASE(tdb);
  // vendas has a key and no rows, so it sends nothing. migracoes holds the value 2 twice, which
  // shows that equal rows of a table without a key are both kept. The two tables without a key
  // have no tracking columns either.
  tdb.Exec({fmt::format("CREATE TABLE vendas (id INT PRIMARY KEY, {})", kTracking), "CREATE TABLE migracoes (versao BIGINT)",
            "CREATE TABLE sessoes (id VARCHAR(10), dados BLOB)", "INSERT INTO migracoes VALUES (1), (2), (2)",
            "INSERT INTO sessoes VALUES ('a', X'00FF')"});
  Shop shop(tdb);
  // Whole tables go only to a service whose ping says "tabelas_inteiras". "estado" is there so
  // that the tables left out can be read from the state report further down.
  shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true,"estado":true,"tabelas_inteiras":true})"});
  shop.web.Always("/api/v1/sync/estado", Answer{200, R"({"ok":true})"});
  shop.kit.Write("config.json",
                 fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":42,)"
                             R"("empresa_sync_token":"tok"}},"sync_origem":"teste","sync_all_tables":true,)"
                             R"("batch_limit":2}})",
                             tdb.LocalPDOJSON(), shop.web.base()));
  ASSERT_EQ(shop.Pass(), 0) << shop.Log("Erro_Agente_");
  // Keeps only the pushes whose key is sinc_linha, the row number sent in place of a key, and
  // writes each as the table, " substituir" when the batch replaces the copy, and its rows. Called
  // anew each time, it sees all pushes since the start of the test.
  auto bodies = [&] {
    std::vector<std::string> out;
    for (const auto& r : shop.web.requests_to(kPush)) {
      auto b = base::ParseJSON(r.body);
      const auto& batch = (*b)["batches"][0];
      if (batch.value("primary_key", std::string()) != "sinc_linha") continue;
      std::string rows;
      for (const auto& row : batch["rows"]) rows += row.dump();
      out.push_back(fmt::format("{}{} {}", batch["table"].get<std::string>(), batch.value("substituir", false) ? " substituir" : "", rows));
    }
    return out;
  };
  // With batch_limit 2 the three rows of migracoes need two requests. Only the first says
  // substituir; the second adds row 3 to it, since replacing again would drop rows 1 and 2 from
  // the copy. The bytes 00 FF of sessoes travel as base64, AP8=.
  EXPECT_EQ(bodies(), (std::vector<std::string>{R"(migracoes substituir {"sinc_linha":1,"versao":1}{"sinc_linha":2,"versao":2})",
                                                R"(migracoes {"sinc_linha":3,"versao":2})",
                                                R"(sessoes substituir {"dados":"$SYNC$B64$AP8=","id":"a","sinc_linha":1})"}));
  // Unchanged: nothing goes again; changed: the table goes whole again.
  ASSERT_EQ(shop.Pass(), 0);
  EXPECT_EQ(bodies().size(), 3u);
  // Nothing records a delete in a table without tracking, so the pass has to notice the changed
  // content. The two rows left are numbered from 1 again and fit in one replacing batch.
  tdb.Exec({"DELETE FROM migracoes WHERE versao = 1"});
  ASSERT_EQ(shop.Pass(), 0);
  EXPECT_EQ(bodies().back(), R"(migracoes substituir {"sinc_linha":1,"versao":2}{"sinc_linha":2,"versao":2})");

  // Past the bound: left out, in the report.
  shop.kit.Write("config.json",
                 fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":42,)"
                             R"("empresa_sync_token":"tok"}},"sync_origem":"teste","sync_all_tables":true,)"
                             R"("sync_whole_table_max_rows":1}})",
                             tdb.LocalPDOJSON(), shop.web.base()));
  // migracoes now has 3 rows against a bound of 1. sessoes has exactly 1 row and stays within it,
  // so the report below names migracoes alone.
  tdb.Exec({"INSERT INTO migracoes VALUES (3)"});
  ASSERT_EQ(shop.Pass(), 0);
  // The newest report is the one that counts: earlier passes of this test have already sent
  // theirs.
  auto report = base::ParseJSON(shop.web.requests_to("/api/v1/sync/estado").back().body);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["estado"]["tabelas_fora"].dump(),
            R"x([{"motivo":"sem PRIMARY KEY e com mais de 1 linhas (sync_whole_table_max_rows)","tabela":"migracoes"}])x");
  EXPECT_NE(shop.Log("Erro_Agente_").find("Ignorada (sem PRIMARY KEY e com mais de 1 linhas"), std::string::npos);

  // A service that does not say it takes whole tables gets none; both are left out.
  shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true,"estado":true})"});
  const size_t sent = bodies().size();
  tdb.Exec({"INSERT INTO sessoes VALUES ('b', NULL)"});
  ASSERT_EQ(shop.Pass(), 0);
  EXPECT_EQ(bodies().size(), sent);
  report = base::ParseJSON(shop.web.requests_to("/api/v1/sync/estado").back().body);
  EXPECT_EQ((*report)["estado"]["tabelas_fora"].size(), 2u);
}

TEST(PushPass, DeletesGoFirstAndOnlyToAServiceThatTakesThem) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({fmt::format("CREATE TABLE t (id INT PRIMARY KEY, v INT, {})", kTracking),
            "INSERT INTO t (id, v) SELECT seq, 0 FROM seq_1_to_9"});
  TrackDeletes(tdb, "t", {{"id", tracking::KeyKind::kInteger}});
  Shop shop(tdb);
  shop.Configure(R"([{"table":"t","primary_key":"id"}])", R"(,"batch_limit":2)");
  // Brings all nine rows to synced before the deletes begin, so that a push seen later can carry
  // only the rows inserted again below.
  ASSERT_EQ(shop.Pass(), 0);
  ASSERT_EQ(shop.Pass(), 0);
  ASSERT_EQ(shop.Pass(), 0);
  ASSERT_EQ(shop.Pass(), 0);
  ASSERT_EQ(shop.Pass(), 0);

  // A service that does not say it takes deletes gets none; records are kept for 30 days.
  tdb.Exec({"DELETE FROM t WHERE id IN (1, 2)"});
  ASSERT_EQ(shop.Pass(), 0);
  EXPECT_TRUE(shop.web.requests_to(kDeletes).empty());
  // Both records wait in the queue although the pass succeeded: a service that takes no deletes is
  // no failure.
  EXPECT_EQ(shop.Rows("SELECT CAST(COUNT(*) AS CHAR) FROM sinc_exclusoes"), std::vector<std::string>{"2"});
  // The queue holds keys in hexadecimal: key 1 is '31' and key 2 is '32'. Only key 1 is aged, to
  // 31 days, one more than kDeleteKeepDays, so the next pass must drop it and keep '32'.
  tdb.Exec({"UPDATE sinc_exclusoes SET sinc_criado_em = NOW() - INTERVAL 31 DAY WHERE chave = HEX('1')"});
  ASSERT_EQ(shop.Pass(), 0);
  EXPECT_EQ(shop.Rows("SELECT chave FROM sinc_exclusoes"), std::vector<std::string>{"32"}) << "key 2 stays";

  // One that does: deletes first, batch_limit keys a request; a key whose row exists again is
  // not sent (its row goes), and a row re-inserted while its delete is in flight ends present.
  shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true,"exclusoes":true})"});
  // The queue now holds 2, 3, 4, 5 and 6, oldest first, while row 4 exists again. Read two at a
  // time they give the requests [2,3], [5] (4 is dropped unsent) and [6].
  tdb.Exec({"DELETE FROM t WHERE id IN (3, 4, 5, 6)", "INSERT INTO t (id, v) VALUES (4, 1)"});
  auto once = std::make_shared<std::atomic<bool>>(false);
  shop.web.Handle(kDeletes, [&, once](const testing::Recorded&) {
    if (!once->exchange(true)) {
      auto s = db::Session::Open(tdb.spec());
      // Row 2 comes back after its delete was sent and before the answer. It is a pending row by
      // then, and rows go after deletes, so the push that follows puts it back in the copy.
      EXPECT_TRUE(s && s->Exec("INSERT INTO t (id, v) VALUES (2, 2)").has_value());
    }
    return Answer{200, R"({"ok":true,"removidas":2})"};
  });
  // Marks where this pass's requests begin, since the list also holds the requests of all earlier
  // passes.
  const size_t before = shop.web.requests().size();
  shop.Configure(R"([{"table":"t","primary_key":"id"}])", R"(,"batch_limit":2)");
  ASSERT_EQ(shop.Pass(), 0);
  std::vector<std::string> calls;
  auto all = shop.web.requests();
  for (size_t i = before; i < all.size(); ++i) {
    auto body = base::ParseJSON(all[i].body);
    // Turns a request into one comparable string: the path, then the keys for a deletes request or
    // just the number of rows for a push. The expected list therefore checks the order of the
    // calls as well as what they carried.
    calls.push_back(all[i].path + (body && body->contains("keys") ? " " + (*body)["keys"].dump() : "") +
                    (body && body->contains("batches") ? " " + (*body)["batches"][0]["rows"].dump().substr(0, 0) +
                                                             std::to_string((*body)["batches"][0]["rows"].size())
                                                       : ""));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"/api/v1/ping", std::string(kDeletes) + R"( [{"id":2},{"id":3}])",
                                             // 4 exists again: read with 5, left out.
                                             std::string(kDeletes) + R"( [{"id":5}])",
                                             std::string(kDeletes) + R"( [{"id":6}])",
                                             std::string(kPush) + " 2"}));
  EXPECT_TRUE(shop.Rows("SELECT chave FROM sinc_exclusoes").empty());
  EXPECT_EQ(shop.Rows("SELECT CONCAT(id, ':', sinc_status) FROM t WHERE id IN (2, 4) ORDER BY id"),
            (std::vector<std::string>{"2:1", "4:1"}));
  // Four deletes are counted, 2, 3, 5 and 6, and not the five recorded, because 4 was never sent.
  // The two rows are 4 and 2.
  EXPECT_NE(shop.Log("Sucesso_Sync_").find("] [t] sincronizadas 2 linha(s), 4 exclusão(ões).\n"),
            std::string::npos);
}

TEST(PushPass, RefusedDeletesWaitForTheRetryAndPausedOnesStay) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({fmt::format("CREATE TABLE t (id INT PRIMARY KEY, {})", kTracking), "INSERT INTO t (id) VALUES (1), (2)"});
  TrackDeletes(tdb, "t", {{"id", tracking::KeyKind::kInteger}});
  Shop shop(tdb);
  shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true,"exclusoes":true})"});
  shop.Configure(R"([{"table":"t","primary_key":"id"}])");
  tdb.Exec({"DELETE FROM t WHERE id = 1", "UPDATE t SET sinc_status = 0"});

  shop.web.Always(kDeletes, Answer{503, R"({"code":"sync_paused"})"});
  // A paused service makes the pass return 1, yet the record keeps status 0 and gets no message,
  // so the next pass sends it again by itself.
  EXPECT_EQ(shop.Pass(), 1);
  // CONCAT gives NULL as soon as one part is NULL, so an absent message is turned into '-' to keep
  // the status readable.
  EXPECT_EQ(shop.Rows("SELECT CONCAT(sinc_status, IFNULL(sinc_erro_msg, '-')) FROM sinc_exclusoes"),
            std::vector<std::string>{"0-"});

  shop.web.Always(kDeletes, Answer{400, "tabela t: chave inválida"});
  EXPECT_EQ(shop.Pass(), 1);
  // Any other refusal is kept on the record: status 9 followed by the answer's text, the same
  // convention as for the rows of a table.
  EXPECT_EQ(shop.Rows("SELECT CONCAT(sinc_status, sinc_erro_msg) FROM sinc_exclusoes"),
            std::vector<std::string>{"9tabela t: chave inválida"});
  EXPECT_NE(shop.Log("Erro_Agente_").find("[t] exclusões: HTTP 400: tabela t: chave inválida"), std::string::npos);
  EXPECT_EQ(shop.Rows("SELECT CONCAT(id, ':', sinc_status) FROM t"), std::vector<std::string>{"2:1"})
      << "the table's rows still go";

  // Refused records are not sent again until the retry puts them back.
  shop.web.Always(kDeletes, Answer{200, R"({"ok":true,"removidas":1})"});
  // The service would accept now, so an unchanged count proves that a record with status 9 is not
  // picked up, and not that the service turned it away again.
  const size_t sent = shop.web.requests_to(kDeletes).size();
  EXPECT_EQ(shop.Pass(), 0);
  EXPECT_EQ(shop.web.requests_to(kDeletes).size(), sent);
}

TEST(PushPass, SendsTheExactBodyAndMarksRowsSynced) {
  OVRIN_TEST_DATABASE(tdb);
  // The INSERT gives values for every column, so the last three are the tracking columns. A fixed
  // sinc_criado_em is what makes the body predictable to the byte.
  tdb.Exec({fmt::format("CREATE TABLE itens (pedido INT, item SMALLINT, preco DECIMAL(10,2), q FLOAT, "
                        "d DOUBLE, big BIGINT UNSIGNED, nome VARCHAR(20), quando DATETIME, foto BLOB, "
                        "bruto VARBINARY(4), nada INT, PRIMARY KEY (pedido, item), {})",
                        kTracking),
            "INSERT INTO itens VALUES (7, 1, 10.5, 0.3, 0.1, 18446744073709551615, 'P\xC3\xA3o', "
            "'2024-05-01 13:45:00', 'abc', X'FFFE', NULL, 0, '2024-05-01 13:45:00', NULL)"});
  Shop shop(tdb);
  shop.Configure(R"([{"table":"itens","primary_keys":["pedido","item"]}])");
  EXPECT_EQ(shop.Pass(), 0);
  auto posts = shop.web.requests_to(kPush);
  ASSERT_EQ(posts.size(), 1u);
  // The body is compared as text. Object keys come in alphabetical order, a DECIMAL travels as a
  // string with its scale ("10.50"), the largest unsigned 64-bit value as a bare number, and
  // binary columns as $SYNC$B64$ plus base64, 'abc' being YWJj. primary_key repeats the first
  // column of primary_keys.
  EXPECT_EQ(posts[0].body,
            R"({"batches":[{"primary_key":"pedido","primary_keys":["pedido","item"],"rows":[{)"
            R"("big":18446744073709551615,"bruto":"$SYNC$B64$//4=","d":0.1,"foto":"$SYNC$B64$YWJj",)"
            R"("item":1,"nada":null,"nome":"P)"
            "\xC3\xA3"
            R"(o","pedido":7,"preco":"10.50","q":0.3,)"
            R"("quando":"2024-05-01 13:45:00","sinc_criado_em":"2024-05-01 13:45:00","sinc_erro_msg":null,)"
            R"("sinc_status":0}],"table":"itens"}],"empresa_sync_token":"tok","empresa_vok_codigo":42,)"
            R"("sync_origem":"teste"})");
  // The status went from 0 to 1 while sinc_criado_em kept its value: marking must not touch the
  // time the row was created.
  EXPECT_EQ(shop.Rows("SELECT CONCAT(sinc_status, '|', sinc_criado_em) FROM itens"),
            std::vector<std::string>{"1|2024-05-01 13:45:00"});
  EXPECT_NE(shop.Log("Sucesso_Sync_").find("] [itens] sincronizadas 1 linha(s).\n"), std::string::npos);
}

TEST(PushPass, AnswersDecideTheRowsStatus) {
  // The two bytes of the accented letter are the 500th and 501st. Cutting at 500 bytes would split
  // it, so the message kept in the row must end at 499, while the log has the whole 600 bytes.
  const std::string long_text = std::string(499, 'x') + "\xC3\xA7" + std::string(99, 'y');  // 600 bytes
  struct Case {
    const char* name;
    Answer answer;
    // Status and message joined by '|', with NULL spelled out. Status 0 marks the answers that say
    // nothing against the rows: a 503 with any text, or the code sync_paused under another HTTP
    // status. A 200 whose "ok" is not the boolean true counts as a refusal.
    std::string status_and_message;
    // Text that must appear in the error log. When empty, it also says that the pass is expected
    // to return 0 instead of 1.
    std::string logged;
  } cases[] = {
      {"accepted", {200, R"({"ok":true,"extra":1})"}, "1|NULL", ""},
      {"refused",
       {422, R"({"ok":false,"error":"tabela desconhecida"})"},
       R"(9|{"ok":false,"error":"tabela desconhecida"})",
       R"([t] HTTP 422: {"ok":false,"error":"tabela desconhecida"})"},
      {"paused 503", {503, "manutenção"}, "0|NULL", "[t] HTTP 503: manutenção"},
      {"paused code",
       {409, R"({"code":"sync_paused"})"},
       "0|NULL",
       R"([t] HTTP 409: {"code":"sync_paused"})"},
      {"ok false", {200, R"({"ok":false})"}, R"(9|{"ok":false})", R"([t] resposta inesperada: {"ok":false})"},
      {"ok string", {200, R"({"ok":"true"})"}, R"(9|{"ok":"true"})", "[t] resposta inesperada: "},
      {"empty body", {200, ""}, "9|NULL", "[t] resposta inesperada: \n"},
      {"array", {201, "[true]"}, "9|[true]", "[t] resposta inesperada: [true]"},
      // The answer's trailing line breaks are dropped, not shown escaped; inner ones are escaped.
      {"trailing line breaks", {500, "erro\r\n\r\n"}, "9|erro\r\n\r\n", "[t] HTTP 500: erro\n"},
      {"lines inside", {500, "linha 1\nlinha 2\n"}, "9|linha 1\nlinha 2\n", "[t] HTTP 500: linha 1\\nlinha 2\n"},
      {"long refusal cut before a split character",
       {500, long_text},
       "9|" + std::string(499, 'x'),
       "[t] HTTP 500: " + long_text},
  };
  for (const auto& c : cases) {
    OVRIN_TEST_DATABASE(tdb);
    tdb.Exec({fmt::format("CREATE TABLE t (id INT PRIMARY KEY, {})", kTracking),
              "INSERT INTO t (id) VALUES (1), (2)"});
    Shop shop(tdb);
    shop.web.Always(kPush, c.answer);
    shop.Configure(R"([{"table":"t","primary_key":"id"}])");
    int code = shop.Pass();
    EXPECT_EQ(code, c.logged.empty() ? 0 : 1) << c.name;
    // Both rows travelled in one batch, and an answer holds for the whole batch, so both must show
    // the same status and message.
    EXPECT_EQ(shop.Rows("SELECT CONCAT(sinc_status, '|', IFNULL(sinc_erro_msg, 'NULL')) FROM t"),
              (std::vector<std::string>{c.status_and_message, c.status_and_message}))
        << c.name;
    if (!c.logged.empty()) {
      EXPECT_NE(shop.Log("Erro_Agente_").find(c.logged), std::string::npos) << c.name << "\n"
                                                                            << shop.Log("Erro_Agente_");
    }
  }
}

TEST(PushPass, ABacklogDrainsInRoundsOverTheTables) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({fmt::format("CREATE TABLE a (id INT PRIMARY KEY, {})", kTracking),
            fmt::format("CREATE TABLE b (id INT PRIMARY KEY, {})", kTracking),
            fmt::format("CREATE TABLE c (id INT PRIMARY KEY, {})", kTracking),
            "INSERT INTO a (id) VALUES (1), (2), (3), (4), (5)", "INSERT INTO b (id) VALUES (1), (2)",
            "INSERT INTO c (id) VALUES (1), (2), (3)"});
  Shop shop(tdb);
  // Table c is refused: it fails once, its turn ends, and the others go on.
  shop.web.Handle(kPush, [](const testing::Recorded& r) {
    // The table is recognised by its name in the body, so the refusal holds for c alone, in
    // whichever round it comes.
    return r.body.find(R"("table":"c")") != std::string::npos ? Answer{500, "erro\r\n"} : Answer{200, R"({"ok":true})"};
  });
  shop.Configure(R"([{"table":"a","primary_key":"id"},{"table":"b","primary_key":"id"},)"
                 R"({"table":"c","primary_key":"id"}])",
                 R"(,"batch_limit":2)");
  EXPECT_EQ(shop.Pass(), 1);
  // One batch of each table per round: a large table does not hold the others back (a's second
  // batch is larger: the service took the first quickly).
  EXPECT_EQ(shop.PushedTables(), (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_EQ(shop.Rows("SELECT CAST(COUNT(*) AS CHAR) FROM a WHERE sinc_status = 1"), std::vector<std::string>{"5"});
  EXPECT_EQ(shop.Rows("SELECT CAST(COUNT(*) AS CHAR) FROM b WHERE sinc_status = 1"), std::vector<std::string>{"2"});
  // Rows 1 and 2 of c were in the refused batch. Row 3 was never sent, as a failed table gets no
  // more batches in the same pass, so it stays pending.
  EXPECT_EQ(shop.Rows("SELECT GROUP_CONCAT(sinc_status ORDER BY id) FROM c"), std::vector<std::string>{"9,9,0"});
  const std::string ok = shop.Log("Sucesso_Sync_"), errors = shop.Log("Erro_Agente_");
  EXPECT_NE(ok.find("[a] sincronizadas 5 linha(s) em 2 lote(s); restam 0.\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("[b] sincronizadas 2 linha(s).\n"), std::string::npos) << ok;
  // The queue line gives the backlog before sending: 5 + 2 + 3 rows over three tables, including
  // those of c that are refused afterwards.
  EXPECT_NE(ok.find("Fila: 10 linha(s) pendente(s) em 3 tabela(s).\n"), std::string::npos) << ok;
  EXPECT_EQ(ok.find("[c]"), std::string::npos) << ok;
  EXPECT_NE(errors.find("[c] HTTP 500: erro\n"), std::string::npos) << errors;
  // The first and last occurrence being the same place means that the text occurs exactly once.
  EXPECT_EQ(errors.find("[c]"), errors.rfind("[c]")) << "logged once\n" << errors;
}

TEST(PushPass, BatchesShrinkOnATooLargeAnswerAndGrowAgainBelowIt) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({fmt::format("CREATE TABLE a (id INT PRIMARY KEY, {})", kTracking),
            "INSERT INTO a (id) SELECT seq FROM seq_1_to_20"});
  Shop shop(tdb);
  // A service that takes at most 3 rows a request.
  shop.web.Handle(kPush, [](const testing::Recorded& r) {
    // Answers by the number of rows in the request, so the sizes the pass tries are driven by the
    // limit of 3 alone and not by time or body size.
    auto body = base::ParseJSON(r.body);
    return body && (*body)["batches"][0]["rows"].size() > 3 ? Answer{413, "corpo grande demais"}
                                                            : Answer{200, R"({"ok":true})"};
  });
  shop.Configure(R"([{"table":"a","primary_key":"id"}])", R"(,"batch_limit":8)");
  EXPECT_EQ(shop.Pass(), 0);
  std::vector<size_t> sizes;
  for (const auto& r : shop.web.requests_to(kPush)) sizes.push_back((*base::ParseJSON(r.body))["batches"][0]["rows"].size());
  // 8 and 4 are refused and halved; 2 is accepted. Doubling would give 4 again, but the ceiling is
  // now one below the smallest size refused, so the batches stay at 3. The accepted ones add up to
  // 2 + 6 × 3 = 20 rows in 7 batches, the number the success line gives.
  EXPECT_EQ(sizes, (std::vector<size_t>{8, 4, 2, 3, 3, 3, 3, 3, 3}));
  EXPECT_EQ(shop.Rows("SELECT CAST(COUNT(*) AS CHAR) FROM a WHERE sinc_status = 1"), std::vector<std::string>{"20"})
      << "nothing refused";
  EXPECT_NE(shop.Log("Erro_Agente_").find("[a] lote de 8 linha(s) grande demais para o serviço (HTTP 413); vai de "
                                          "novo com 4."),
            std::string::npos);
  EXPECT_NE(shop.Log("Sucesso_Sync_").find("[a] sincronizadas 20 linha(s) em 7 lote(s); restam 0."), std::string::npos);

  // A single row the service never takes is refused as any answer is.
  tdb.Exec({"UPDATE a SET sinc_status = 0 WHERE id = 1"});
  shop.web.Handle(kPush, [](const testing::Recorded&) { return Answer{413, "corpo grande demais"}; });
  // A batch of one row cannot be halved, so the 413 is treated as a refusal: status 9 with the
  // answer's text. Without that rule the row would be tried again without end.
  EXPECT_EQ(shop.Pass(), 1);
  EXPECT_EQ(shop.Rows("SELECT CONCAT(sinc_status, sinc_erro_msg) FROM a WHERE id = 1"),
            std::vector<std::string>{"9corpo grande demais"});
}

TEST(PushPass, AServiceThatAsksToWaitIsWaitedForOrLeftForTheNextPass) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({fmt::format("CREATE TABLE a (id INT PRIMARY KEY, {})", kTracking), "INSERT INTO a (id) VALUES (1), (2)"});
  Shop shop(tdb);
  shop.Configure(R"([{"table":"a","primary_key":"id"}])");
  // A short wait is taken within the pass, and the same rows go again.
  shop.web.Sequence(kPush, {Answer{429, R"({"ok":false,"error":"limite"})", {}, {{"Retry-After", "1"}}},
                            Answer{200, R"({"ok":true})"}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(shop.Pass(), 0);
  // The elapsed time proves that the pass really waited the second asked for and did not just send
  // again at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(shop.web.requests_to(kPush).size(), 2u);
  EXPECT_EQ(shop.Rows("SELECT GROUP_CONCAT(sinc_status ORDER BY id) FROM a"), std::vector<std::string>{"1,1"});

  // A long one ends the pass: the rows wait, none in error, and the pass is no failure.
  tdb.Exec({"UPDATE a SET sinc_status = 0"});
  // 600 seconds is more than kMaxWaitInPass (120), so the pass does not wait but ends, returning
  // 0.
  shop.web.Always(kPush, Answer{429, R"({"ok":false,"error":"limite"})", {}, {{"Retry-After", "600"}}});
  EXPECT_EQ(shop.Pass(), 0);
  // Status and newest message in one string: "0,0-" means that both rows are pending and neither
  // carries a message, so the 429 left no trace in them.
  EXPECT_EQ(shop.Rows("SELECT CONCAT(GROUP_CONCAT(sinc_status ORDER BY id), IFNULL(MAX(sinc_erro_msg), '-')) FROM a"),
            std::vector<std::string>{"0,0-"});
  EXPECT_NE(shop.Log("Sucesso_Sync_").find("Envio interrompido: o serviço pediu para aguardar 600 s; as linhas "
                                           "restantes vão na próxima."),
            std::string::npos);
  EXPECT_EQ(shop.Log("Erro_Agente_"), "");
}

TEST(PushPass, AStoppedPassSaysWhatRemainsAndTheNextGoesOn) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({fmt::format("CREATE TABLE a (id INT PRIMARY KEY, {})", kTracking),
            "INSERT INTO a (id) VALUES (1), (2), (3), (4), (5)"});
  Shop shop(tdb);
  shop.Configure(R"([{"table":"a","primary_key":"id"}])", R"(,"batch_limit":2)");
  // The pass asks between batches. The first question gets false, so one batch of 2 rows goes out;
  // the second gets true, which ends the pass with 3 of the 5 rows still waiting.
  int asked = 0;
  // Stopped after its first batch, as the tray's pause does; the rows left wait, none in error.
  EXPECT_EQ(shop.Pass({}, [&] { return ++asked > 1; }), 0);
  EXPECT_EQ(shop.Rows("SELECT GROUP_CONCAT(sinc_status ORDER BY id) FROM a"), std::vector<std::string>{"1,1,0,0,0"});
  const std::string ok = shop.Log("Sucesso_Sync_");
  EXPECT_NE(ok.find("[a] sincronizadas 2 linha(s) em 1 lote(s); restam 3.\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("Passagem interrompida a pedido; as linhas restantes vão na próxima."), std::string::npos) << ok;
  // The number comes from OnPending and must agree with the "restam 3" of the log. After the next,
  // complete pass it is 0.
  EXPECT_EQ(shop.left, 3) << "the tray shows them";
  EXPECT_EQ(shop.Pass(), 0);
  EXPECT_EQ(shop.left, 0);
  EXPECT_EQ(shop.Rows("SELECT GROUP_CONCAT(sinc_status ORDER BY id) FROM a"), std::vector<std::string>{"1,1,1,1,1"});
}

TEST(PushPass, TheShopsWriterBesideADrainIsNotHeldUpAndEveryValueReachesTheCopy) {
  OVRIN_TEST_DATABASE(tdb);
  // The triggers are made here, before the rows, under names of the test's own. ArmTriggers finds
  // the insert trigger and adds nothing. The rows come from seq_1_to_20000, a table MariaDB's
  // sequence engine makes up on demand.
  tdb.Exec({fmt::format("CREATE TABLE t (id INT PRIMARY KEY, v INT, {})", kTracking),
            tracking::InsertTriggerSQL("t_bi", "t"), tracking::UpdateTriggerSQL("t_bu", "t"),
            "INSERT INTO t (id, v) SELECT seq, 0 FROM seq_1_to_20000"});
  Shop shop(tdb);
  // The copy keeps the last value received for each key, as the service does.
  std::mutex mu;
  // A row sent twice overwrites its earlier value, so only a row whose last change was never sent
  // can differ from the table at the end. The map is shared with the service's handler and
  // therefore read and written under `mu`.
  std::map<int64_t, int64_t> copy;
  shop.web.Handle(kPush, [&](const testing::Recorded& r) {
    auto body = base::ParseJSON(r.body);
    std::lock_guard g(mu);
    for (const auto& row : (*body)["batches"][0]["rows"])
      copy[row["id"].get<int64_t>()] = row["v"].get<int64_t>();
    // The 20 ms delay keeps the drain going long enough to write beside it. Even when the size
    // doubles from 50 up to the cap of 5000 each time, 20000 rows take ten batches, so the pass
    // lasts at least 200 ms.
    return Answer{200, R"({"ok":true})", std::chrono::milliseconds(20)};
  });
  shop.Configure(R"([{"table":"t","primary_key":"id"}])", R"(,"batch_limit":50)");
  // The shop's till: a new row and an edit of an old one every 10 ms while the backlog drains,
  // each statement in its own transaction, as the shop's software commits them.
  std::atomic<bool> draining{true};
  // `slowest` and `written` are plain variables: the till's thread alone writes them, and they are
  // read only after the join. `draining` is shared while both sides run and so has to be atomic.
  std::chrono::steady_clock::duration slowest{};
  int written = 0;
  std::thread till([&] {
    auto s = db::Session::Open(tdb.spec());
    // A failed ASSERT in a thread's function leaves that function only. The till then stops and
    // the pass goes on, and the check on `written` catches a till that stopped too early.
    ASSERT_TRUE(s.has_value());
    // The bound of 2000 turns ends the till even if the flag were never cleared. New ids start at
    // 100001, clear of the 20000 rows already there.
    for (int i = 1; draining && i <= 2000; ++i) {
      const auto started = std::chrono::steady_clock::now();
      // The step of 37 shares no factor with 20000, so the edited ids (38, 75, 112 and so on) do
      // not repeat within 2000 turns. The value i is never 0, so each edit really changes its row
      // and the update trigger has something to report.
      for (const auto& sql : {fmt::format("INSERT INTO t (id, v) VALUES ({}, {})", 100000 + i, i),
                              fmt::format("UPDATE t SET v = {} WHERE id = {}", i, 1 + (i * 37) % 20000)}) {
        auto r = s->Exec(sql);
        ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
      }
      slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
      written = i;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_EQ(shop.Pass(), 0);
  draining = false;
  // The till must have ended before its counters are read and before the second pass, or it could
  // still leave new pending rows behind that pass.
  till.join();
  ASSERT_GT(written, 5) << "the till wrote while the backlog drained";
  // Statements that waited on the pass's locks would take the server's lock wait (seconds).
  EXPECT_LT(slowest, std::chrono::seconds(2));
  // What the till wrote after the pass read its last batch goes with the next one.
  EXPECT_EQ(shop.Pass(), 0);
  EXPECT_EQ(shop.Rows("SELECT CAST(COUNT(*) AS CHAR) FROM t WHERE sinc_status <> 1"), std::vector<std::string>{"0"});
  const auto rows = shop.Rows("SELECT CONCAT(id, ' ', v) FROM t ORDER BY id");
  std::lock_guard g(mu);
  std::vector<std::string> copied;
  for (const auto& [id, v] : copy) copied.push_back(fmt::format("{} {}", id, v));
  // Each turn adds one new row and edits an existing one, so the copy must hold exactly the 20000
  // first rows plus one for each turn completed.
  EXPECT_EQ(copied.size(), 20000u + written);
  // Both lists are in numeric order of id, one from the map's key and the other from ORDER BY, so
  // comparing them item by item is enough.
  EXPECT_TRUE(copied == rows) << "every row's last value reached the copy";
}

// An upgrade of the application makes its audit trigger again, without the agent's guard: the next
// pass guards it before it marks anything, so the marking writes no audit row.
TEST(PushPass, AnApplicationTriggerMadeAgainIsGuardedBeforeTheMarking) {
  OVRIN_TEST_DATABASE(tdb);
  // The trigger adds a row to auditoria for every update of p, whoever makes it. Marking a row
  // synced is such an update, which is why the count in auditoria shows whether the agent's own
  // writes were kept out.
  const std::string audit =
      "CREATE TRIGGER app_auditoria AFTER UPDATE ON p FOR EACH ROW INSERT INTO auditoria (p) VALUES (NEW.id)";
  tdb.Exec({"CREATE TABLE p (id INT PRIMARY KEY, v INT)", "CREATE TABLE auditoria (n INT AUTO_INCREMENT PRIMARY KEY, p INT)",
            "INSERT INTO p VALUES (1, 0)", audit});
  Shop shop(tdb);
  shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true,"estado":true,"exclusoes":true})"});
  shop.web.Always("/api/v1/sync/estado", Answer{200, R"({"ok":true})"});
  // The pass has to find and repair the triggers itself here; arming them beforehand would hide
  // part of what is tested.
  shop.prepared = false;
  shop.Configure(R"([{"table":"p","primary_key":"id"}])", R"(,"sync_install_tables":["p"])");
  auto cfg = config::Load(shop.kit.path());
  ASSERT_TRUE(cfg.has_value());
  // The setup run adds the tracking columns and triggers and guards the application's trigger.
  // Without it the table would have no sinc_status to push by.
  ASSERT_EQ((setupsync::Runner{shop.kit.path(), {}}.Run(*cfg)), 0);
  ASSERT_EQ(shop.Pass(), 0);
  // Dropping the trigger and creating it from the same text takes away the guard. The UPDATE that
  // follows writes one audit row, rightly, and makes the row pending, so the next pass has
  // something to mark.
  tdb.Exec({"DROP TRIGGER app_auditoria", audit, "UPDATE p SET v = 1 WHERE id = 1"});
  ASSERT_EQ(shop.Pass(), 0);
  EXPECT_NE(shop.Log("Erro_Agente_").find("[p] trigger de UPDATE da aplicação sem a proteção contra as atualizações "
                                          "do agente; recriados."),
            std::string::npos)
      << shop.Log("Erro_Agente_");
  EXPECT_EQ(shop.Rows("SELECT CONCAT(id, ':', v, ':', sinc_status) FROM p"), std::vector<std::string>{"1:1:1"});
  // One row, from the shop's own UPDATE. The markings of both passes wrote none: the first was
  // covered by the setup's guard, the second by the repair made before it marked.
  EXPECT_EQ(shop.Rows("SELECT CONCAT(COUNT(*)) FROM auditoria"), std::vector<std::string>{"1"}) << "the shop's update only";
}

TEST(PushPass, LostTriggersAreRecreatedAndARecreatedTableIsNotSent) {
  OVRIN_TEST_DATABASE(tdb);
  // c refers to p with ON DELETE CASCADE. The server does not fire a child's triggers for rows
  // removed by a cascade, so those deletes have to be recorded by a trigger on the parent.
  tdb.Exec({"CREATE TABLE p (id INT PRIMARY KEY, v INT)",
            "CREATE TABLE c (id INT PRIMARY KEY, p INT, FOREIGN KEY (p) REFERENCES p (id) ON DELETE CASCADE)",
            "CREATE TABLE r (id INT PRIMARY KEY, v INT)", "INSERT INTO p VALUES (1, 0), (2, 0)",
            "INSERT INTO c VALUES (10, 1), (20, 2)", "INSERT INTO r VALUES (1, 0)"});
  Shop shop(tdb);
  shop.prepared = false;
  shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true,"estado":true,"exclusoes":true})"});
  shop.web.Always("/api/v1/sync/estado", Answer{200, R"({"ok":true})"});
  shop.web.Always(kDeletes, Answer{200, R"({"ok":true,"removidas":1})"});
  shop.Configure(
      R"([{"table":"p","primary_key":"id"},{"table":"c","primary_key":"id"},{"table":"r","primary_key":"id"}])",
      R"(,"sync_install_tables":["p","c","r"])");
  auto cfg = config::Load(shop.kit.path());
  ASSERT_TRUE(cfg.has_value());
  ASSERT_EQ((setupsync::Runner{shop.kit.path(), {}}.Run(*cfg)), 0);
  ASSERT_EQ(shop.Pass(), 0);
  const std::string triggers_sql =
      "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY 1";
  // The full set of names after the setup, in name order; the repair must later bring back the
  // same names.
  const auto armed = shop.Rows(triggers_sql);
  ASSERT_GE(armed.size(), 7u) << "insert, update and delete of each, and the parent's cascade";

  // The shop's software upgrade drops the triggers of p and c, and creates r again.
  std::vector<std::string> kept;  // r's go with the table
  // Triggers whose name ends in _r are not dropped here because DROP TABLE takes them along, and r
  // comes back without tracking columns, so they are not made again. `kept` keeps the name order
  // and can be compared directly with the query's result.
  for (const auto& trigger : armed) {
    if (trigger.ends_with("_r")) continue;
    kept.push_back(trigger);
    tdb.Exec({"DROP TRIGGER `" + trigger + "`"});
  }
  tdb.Exec({"DROP TABLE r", "CREATE TABLE r (id INT PRIMARY KEY, v INT)", "INSERT INTO r VALUES (1, 1)"});
  // p and c have nothing pending at this point and r must not be read, so the number of pushes
  // must stay the same through the next pass.
  const size_t pushes = shop.web.requests_to(kPush).size();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shop.Pass(), 1) << "a table is not being sent";
  const std::string said = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  // One line per table repaired, not the setup's own steps.
  EXPECT_EQ(said.find("removido trigger legado"), std::string::npos) << said;
  EXPECT_EQ(said.find("colunas sinc_*"), std::string::npos) << said;
  EXPECT_NE(said.find("[p] gatilhos de rastreamento ausentes; recriados."), std::string::npos) << said;
  // Equality in both directions: every dropped trigger of p and c is back, and none was created
  // for r.
  EXPECT_EQ(shop.Rows(triggers_sql), kept) << "the same triggers again";
  const std::string errors = shop.Log("Erro_Agente_");
  EXPECT_NE(errors.find("[p] gatilhos de rastreamento ausentes; recriados."), std::string::npos) << errors;
  EXPECT_NE(errors.find("[c] gatilhos de rastreamento ausentes; recriados."), std::string::npos) << errors;
  EXPECT_EQ(shop.web.requests_to(kPush).size(), pushes) << "r is not read";
  auto report = base::ParseJSON(shop.web.requests_to("/api/v1/sync/estado").back().body);
  ASSERT_TRUE(report.has_value());
  // The report lists the tables in the configuration's order, so index 0 is p and index 2 is r.
  const auto& tables = (*report)["estado"]["tabelas"];
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0]["gatilhos"], true) << "read after the repair";
  EXPECT_EQ(tables[2]["tabela"], "r");
  EXPECT_EQ(tables[2]["colunas"], false);
  EXPECT_EQ(tables[2]["ultimo_erro"], "tabela sem as colunas de rastreamento (recriada?); rode ovrinprep");

  // The shop's writes are tracked again; the recreated table is said once a day in the log.
  tdb.Exec({"UPDATE p SET v = 5 WHERE id = 1", "DELETE FROM p WHERE id = 2"});
  // Still 1, since r stays without tracking columns until the setup is run; p and c are served all
  // the same.
  EXPECT_EQ(shop.Pass(), 1);
  EXPECT_EQ(shop.Rows("SELECT CONCAT(id, ':', v, ':', sinc_status) FROM p"), std::vector<std::string>{"1:5:1"});
  const auto deleted = shop.web.requests_to(kDeletes);
  ASSERT_EQ(deleted.size(), 2u) << "the parent's row and its child by the cascade";
  // The search starts where the log ended after the previous pass, so only what this pass added is
  // looked at.
  EXPECT_EQ(shop.Log("Erro_Agente_").find("gatilhos de rastreamento ausentes", errors.size()), std::string::npos)
      << "nothing to repair the second time";
  const std::string line = "tabela sem as colunas de rastreamento (recriada?); rode ovrinprep";
  const std::string log = shop.Log("Erro_Agente_");
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

// A refusal of the shop's code and token is no refusal of its rows: the pass ends at once, saying
// so once, and the rows stay pending; rows an earlier version marked in error for it go back to
// pending by themselves.
TEST(PushPass, RefusedCredentialsLeaveTheRowsPending) {
  OVRIN_TEST_DATABASE(tdb);
  // The same text serves as the message already stored in row 3 and as the service's answer. Row 4
  // has the same status 9 with another message, so status alone must not be enough to put a row
  // back to pending.
  const std::string earlier = R"({"ok":false,"error":"loja ou token inválido"})";
  tdb.Exec({std::string("CREATE TABLE a (id INT PRIMARY KEY, ") + kTracking + ")",
            std::string("CREATE TABLE b (id INT PRIMARY KEY, ") + kTracking + ")",
            "INSERT INTO a (id) VALUES (1), (2)", "INSERT INTO b (id) VALUES (1)",
            "SET @ovrin_sync_job = 1",
            "INSERT INTO a (id, sinc_status, sinc_erro_msg) VALUES (3, 9, '" + earlier + "'), (4, 9, 'HTTP 400: outra')",
            "SET @ovrin_sync_job = NULL"});
  Shop shop(tdb);
  shop.Configure(R"([{"table":"a","primary_key":"id"},{"table":"b","primary_key":"id"}])");
  shop.web.Always(kPush, Answer{401, earlier});
  EXPECT_EQ(shop.Pass(), 1);
  // Both tables have pending rows, yet one request is all: wrong credentials would be refused for
  // every table alike, so the pass stops at the first answer.
  EXPECT_EQ(shop.web.requests_to(kPush).size(), 1u) << "no other table is tried";
  EXPECT_TRUE(shop.refused) << "the tray is told";
  const std::string status = "SELECT CONCAT(id, ':', sinc_status) FROM a ORDER BY id";
  // Row 3 returns to pending even though this pass itself failed, and rows 1 and 2 were sent and
  // refused without being marked.
  EXPECT_EQ(shop.Rows(status), (std::vector<std::string>{"1:0", "2:0", "3:0", "4:9"}))
      << "the earlier version's mark undone, the other error kept";
  EXPECT_EQ(shop.Rows("SELECT CONCAT(sinc_status) FROM b"), (std::vector<std::string>{"0"}));
  const std::string errors = shop.Log("Erro_Agente_");
  const std::string line =
      "a API web recusou as credenciais da loja (HTTP 401: " + earlier +
      "); confira empresa_vok_codigo e empresa_sync_token em config.json; nenhuma linha foi marcada: continuam "
      "pendentes.";
  EXPECT_NE(errors.find(line), std::string::npos) << errors;
  EXPECT_EQ(errors.find(line), errors.rfind(line)) << "said once";
  EXPECT_NE(shop.Log("Erro_Agente_").find("[a] 1 linha(s) marcada(s) em erro por credenciais recusadas voltaram a "
                                          "pendentes."),
            std::string::npos);

  // The token mended: every row goes.
  shop.web.Always(kPush, Answer{200, R"({"ok":true})"});
  EXPECT_EQ(shop.Pass(), 0) << shop.Log("Erro_Agente_");
  EXPECT_FALSE(shop.refused);
  // Row 3 goes with the others once the service accepts. Row 4 stays at 9, because a real refusal
  // is not retried by an ordinary pass.
  EXPECT_EQ(shop.Rows(status), (std::vector<std::string>{"1:1", "2:1", "3:1", "4:9"}));
  EXPECT_EQ(shop.Rows("SELECT CONCAT(sinc_status) FROM b"), (std::vector<std::string>{"1"}));
}

// A password inside base_url authenticates to the service but never reaches a log line.
TEST(PushPass, APasswordInTheServiceAddressIsNeverLogged) {
  OVRIN_TEST_DATABASE(tdb);
  Shop shop(tdb);
  const std::string base = shop.web.base();
  // Inserts user and password after the scheme: find gives the place of "://" and the 3 skips it,
  // so the rest of the address is kept unchanged.
  const std::string with_password = "http://loja:senha-secreta@" + base.substr(base.find("://") + 3);
  shop.kit.Write("config.json",
                 fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":42,)"
                             R"("empresa_sync_token":"tok"}},"tables":[]}})",
                             tdb.LocalPDOJSON(), with_password));
  // A failing ping makes the pass write the service's address to the log, which is the text to be
  // checked.
  shop.web.Always("/api/v1/ping", Answer{503, "fora"});
  EXPECT_EQ(shop.Pass(), 1);
  const std::string log = shop.Log("Erro_Agente_");
  // The log must name the address as it is without user and password, so that the message stays
  // useful to whoever reads it.
  EXPECT_NE(log.find("A API web não respondeu em " + base), std::string::npos) << log;
  EXPECT_EQ(log.find("senha-secreta"), std::string::npos) << log;
  // The ping did arrive, so the address with the password in it was really used; otherwise the log
  // would prove nothing.
  ASSERT_FALSE(shop.web.requests_to("/api/v1/ping").empty());
}

// The privileges the README asks for ovrinpush are enough to send, mark, and repair lost triggers.
TEST(PushPass, RunsWithOnlyTheShopsDatabasePrivileges) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({std::string("CREATE TABLE p (id INT PRIMARY KEY, v INT, ") + kTracking + ")",
            "INSERT INTO p (id, v) VALUES (1, 0), (2, 0)"});
  // Applied after the table and its rows exist. The list has neither DROP nor SUPER, so the pass,
  // trigger repair included, has to manage without them.
  tdb.LimitTo("SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, INDEX, TRIGGER, LOCK TABLES");
  Shop shop(tdb);
  shop.prepared = false;  // the pass creates the lost triggers itself
  shop.Configure(R"([{"table":"p","primary_key":"id"}])");
  EXPECT_EQ(shop.Pass(), 0) << shop.Log("Erro_Agente_");
  EXPECT_EQ(shop.Rows("SELECT CONCAT(id, ':', sinc_status) FROM p ORDER BY id"),
            (std::vector<std::string>{"1:1", "2:1"}));
  EXPECT_EQ(shop.Rows("SELECT CONCAT(COUNT(*)) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()"),
            (std::vector<std::string>{"4"}))
      << "insert, update, delete and key change";
}

// The verification against a service that lies or whose rows change under it: a row the shop
// changed meanwhile is left to the triggers, a wrong answer stops the table's verification and
// nothing of it is marked, and the pass goes on.
TEST(PushPass, VerificationAgainstALyingServiceOrAMovingRow) {
  OVRIN_TEST_DATABASE(tdb);
  // Both rows start as synced, so an ordinary pass would send nothing; only the verification can
  // make them go again.
  tdb.Exec({fmt::format("CREATE TABLE t (id INT PRIMARY KEY, v INT, {})", kTracking),
            "INSERT INTO t (id, v, sinc_status) VALUES (1, 1, 1), (2, 2, 1)"});
  Shop shop(tdb);
  shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true,"verificacao":true})"});
  shop.Configure(R"([{"table":"t","primary_key":"id"}])");
  // Sent as the copy's digest for both rows. It has the length of a digest in hexadecimal and is
  // meant to differ from what the rows themselves give.
  const std::string other(32, '0');
  const char* kVerify = "/api/v1/sync/verificar";

  // The copy "differs" in row 1, which the shop's software changes while the answer is on its way.
  auto once = std::make_shared<std::atomic<bool>>(false);
  shop.web.Handle(kVerify, [&, once](const testing::Recorded&) {
    // The change lands after the pass has read the rows for comparison and before it has the
    // answer, so what it knows of row 1 is out of date when it comes to mark the differences.
    if (!once->exchange(true)) {
      auto s = db::Session::Open(tdb.spec());
      EXPECT_TRUE(s && s->Exec("UPDATE t SET v = 10 WHERE id = 1").has_value());
    }
    // One range, said to differ, with a detail list of pairs: the key as a list of its column
    // values, then the digest. Rows 1 and 2 are both reported as different.
    return Answer{200, R"({"ok":true,"faixas":[{"igual":false,"linhas":2,"detalhe":[[[1],")" + other +
                           R"("],[[2],")" + other + R"("]]}]})"};
  });
  shop.Configure(R"([{"table":"t","primary_key":"id"}])");
  // Builds its own Runner because Shop::Pass does not set Verify. An empty `only` verifies every
  // table. The callbacks stay unset, which the Runner allows.
  auto run = [&](const std::string& only) {
    auto cfg = config::Load(shop.kit.path());
    EXPECT_TRUE(cfg.has_value());
    shop.ArmTriggers();
    Runner r;
    r.WorkDir = shop.kit.path();
    r.Verify = true;
    r.VerifyOnly = only;
    return r.Run(*cfg);
  };
  EXPECT_EQ(run("t"), 0);
  const std::string said = testing::TodayLog(shop.kit, "Verificacao_");
  // Two rows were compared but one difference is counted: row 1 had been changed by the shop
  // meanwhile and is sent because its trigger made it pending.
  EXPECT_NE(said.find("[t] verificada: 2 linha(s); 1 diferente(s), 0 só na web, 0 só na loja; reparo enviado."),
            std::string::npos)
      << "row 2 differs; row 1 moved on and went through the triggers\n" << said;

  // Lies: ranges that are not those asked, lists that are not lists, a key the table cannot have.
  struct Lie {
    // Each body is a well-formed acceptance that breaks one rule: one answer for each range asked,
    // detail as a list, a key with as many values as the table's key, and pages that move forward.
    // Without the last rule the repeated page with "mais" would keep the pass asking for ever.
    const char* body;
    const char* error;
  } lies[] = {
      {R"({"ok":true,"faixas":[]})", "resposta de verificação inválida: 0 faixa(s) em vez de 1"},
      {R"({"ok":true,"faixas":[{"igual":false,"linhas":1,"detalhe":"tudo"}]})", "resposta de verificação inválida: detalhe"},
      {R"({"ok":true,"faixas":[{"igual":false,"linhas":1,"detalhe":[[["x","y"],"00000000000000000000000000000000"]]}]})",
       "verificação: chave da cópia inválida: [\"x\",\"y\"]"},
      // "More" for ever, the same page each time.
      {R"({"ok":true,"faixas":[{"igual":false,"linhas":1,"mais":true,"detalhe":[[[7],"00000000000000000000000000000000"]]}]})",
       "resposta de verificação inválida: a lista não avança"},
  };
  for (const auto& lie : lies) {
    // The handler is replaced at every turn, and it gives the same body however often it is asked,
    // which is what the endless list needs.
    shop.web.Handle(kVerify, [&lie](const testing::Recorded&) { return Answer{200, lie.body}; });
    EXPECT_EQ(run(""), 1) << lie.body;
    EXPECT_NE(shop.Log("Erro_Agente_").find(std::string("[t] verificação interrompida: ") + lie.error), std::string::npos)
        << shop.Log("Erro_Agente_");
  }
  // A service that does not verify, or a table that is not the kit's.
  shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true})"});
  EXPECT_EQ(run(""), 1);
  EXPECT_NE(shop.Log("Erro_Agente_").find("Verificação não feita: o serviço não compara tabelas (ping sem "
                                          "\"verificacao\")."),
            std::string::npos);
  // The ping says again that it verifies, so the failure that follows can only come from the
  // unknown table name.
  shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true,"verificacao":true})"});
  EXPECT_EQ(run("outra"), 1);
  EXPECT_NE(shop.Log("Erro_Agente_").find("Verificação não feita: a tabela outra não está entre as tabelas do kit."),
            std::string::npos);
}

TEST(PushPass, TheShopsStateGoesToAServiceThatTakesIt) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({fmt::format("CREATE TABLE a (id INT PRIMARY KEY, {})", kTracking),
            tracking::InsertTriggerSQL(tracking::triggerNames("a").first, "a"),
            tracking::UpdateTriggerSQL(tracking::triggerNames("a").second, "a"),
            // b was created again by the shop's software, without the tracking columns.
            "CREATE TABLE b (id INT PRIMARY KEY)", "INSERT INTO a (id) VALUES (1), (2), (3)",
            "INSERT INTO b VALUES (1)"});
  TrackDeletes(tdb, "a", {{"id", tracking::KeyKind::kInteger}});
  // Leaves one recorded delete. The ping below says "exclusoes":false, so the record is not sent
  // and must appear in the report as exclusoes_pendentes 1.
  tdb.Exec({"INSERT INTO a (id) VALUES (4)", "DELETE FROM a WHERE id = 4"});
  Shop shop(tdb);
  const char* kState = "/api/v1/sync/estado";
  // The service's clock is two hours behind the shop's.
  shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true,"exclusoes":false,"estado":true})", {},
                                         {{"Date", platform::HttpDate(std::chrono::system_clock::now() - 2h)}}});
  shop.web.Always(kState, Answer{200, R"({"ok":true})"});
  // The service refuses the batch with row 3 (rows 2 and 3: the second batch is larger): they stay
  // in error, and the table's error is the refusal.
  shop.web.Handle(kPush, [](const testing::Recorded& r) {
    return r.body.find(R"("id":3)") != std::string::npos ? Answer{422, "linha 3 recusada"} : Answer{200, R"({"ok":true})"};
  });
  // batch_limit 1 sends row 1 alone, and the size then doubles to 2, which puts rows 2 and 3
  // together in the refused batch. That is why the report says em_erro 2 and pendentes 0.
  shop.Configure(R"([{"table":"a","primary_key":"id"},{"table":"b","primary_key":"id"}])", R"(,"batch_limit":1)");
  EXPECT_EQ(shop.Pass(), 1);
  auto posts = shop.web.requests_to(kState);
  ASSERT_EQ(posts.size(), 1u);
  auto body = base::ParseJSON(posts[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["empresa_vok_codigo"], 42);
  EXPECT_EQ((*body)["empresa_sync_token"], "tok");
  const auto& state = (*body)["estado"];
  // codigo is the pass's own return code. erro stays null because the failures belong to single
  // tables and not to the pass as a whole.
  EXPECT_EQ(state["codigo"], 1);
  EXPECT_EQ(state["erro"], nullptr);
  EXPECT_EQ(state["pausado"], false);
  EXPECT_EQ(state["ultima_verificacao"], nullptr);
  EXPECT_FALSE(state["versao"].get<std::string>().empty());
  EXPECT_FALSE(state["sistema"].get<std::string>().empty());
  EXPECT_NE(state["servidor_banco"].get<std::string>().find("MariaDB"), std::string::npos) << state["servidor_banco"];
  EXPECT_NEAR(state["relogio_diferenca_s"].get<double>(), 7200, 30);
  EXPECT_GT(state["pasta_log_bytes"].get<int64_t>(), 0) << "the pass's own logs";
  ASSERT_EQ(state["tabelas"].size(), 2u);
  // The whole object is compared, so a field added to the report or taken from it shows up here.
  EXPECT_EQ(state["tabelas"][0],
            base::Json::parse(R"({"tabela":"a","pendentes":0,"em_erro":2,"exclusoes_pendentes":1,)"
                              R"("ultimo_erro":"HTTP 422: linha 3 recusada",)"
                              R"("colunas":true,"gatilhos":true,"exclusoes":true,"verificacao":null})"));
  const auto& b = state["tabelas"][1];
  // Without the tracking columns the pending rows cannot be counted, and the report says null,
  // which is not the same as 0.
  EXPECT_EQ(b["pendentes"], nullptr);
  EXPECT_EQ(b["colunas"], false);
  EXPECT_EQ(b["gatilhos"], false);
  EXPECT_EQ(b["ultimo_erro"], "tabela sem as colunas de rastreamento (recriada?); rode ovrinprep") << b;

  // The report is no part of the pass: a refused one is logged, and the pass's code stands.
  tdb.Exec({"DROP TABLE b"});
  shop.Configure(R"([{"table":"a","primary_key":"id"}])");
  shop.web.Always(kState, Answer{500, "falhou"});
  // Clears the logs of the earlier pass, so that what is found next was written by this one. The
  // rows refused before stay at status 9 and are not sent again, which lets the pass return 0.
  std::filesystem::remove_all(shop.kit.file("log"));
  EXPECT_EQ(shop.Pass(), 0);
  EXPECT_NE(shop.Log("Erro_Agente_").find("Relatório de estado não enviado: HTTP 500: falhou"), std::string::npos)
      << shop.Log("Erro_Agente_");
  // Rows left in error by an earlier pass: their newest message is the table's last error.
  shop.web.Always(kState, Answer{200, R"({"ok":true})"});
  EXPECT_EQ(shop.Pass(), 0);
  const auto later = base::ParseJSON(shop.web.requests_to(kState).back().body);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ((*later)["estado"]["tabelas"][0]["em_erro"], 2);
  // No push was refused in this pass, so the error comes from sinc_erro_msg, which holds the
  // answer's text alone, without the "HTTP 422: " that the log line puts before it.
  EXPECT_EQ((*later)["estado"]["tabelas"][0]["ultimo_erro"], "linha 3 recusada") << (*later)["estado"];

  // A database the pass cannot reach is said in the report, with no tables.
  shop.kit.Write("config.json",
                 fmt::format(R"({{"local_pdo":{{"host":"127.0.0.1","port":1,"dbname":"x","user":"u","password":"p"}},)"
                             R"("api":{{"base_url":"{}","empresa_vok_codigo":42,"empresa_sync_token":"tok"}}}})",
                             shop.web.base()));
  shop.web.Always(kState, Answer{200, R"({"ok":true})"});
  // Nothing is expected to listen on port 1, so the connection fails. The ping had succeeded by
  // then, and the report can still be sent.
  EXPECT_EQ(shop.Pass(), 1);
  posts = shop.web.requests_to(kState);
  const auto unreached = base::ParseJSON(posts.back().body);
  ASSERT_TRUE(unreached.has_value());
  EXPECT_EQ((*unreached)["estado"]["servidor_banco"], nullptr);
  EXPECT_TRUE((*unreached)["estado"]["tabelas"].empty());
  EXPECT_FALSE((*unreached)["estado"]["erro"].get<std::string>().empty());

  // A service whose ping does not say it takes the report never hears of it.
  const size_t before = shop.web.requests_to(kState).size();
  shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true})"});
  // The database is still out of reach, hence the 1. The unchanged count shows that the ping alone
  // decides whether a report is sent, even after a failure.
  EXPECT_EQ(shop.Pass(), 1);
  EXPECT_EQ(shop.web.requests_to(kState).size(), before);
}

TEST(PushPass, EarlyFailuresLeaveTheDatabaseAlone) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec(
      {fmt::format("CREATE TABLE t (id INT PRIMARY KEY, {})", kTracking), "INSERT INTO t (id) VALUES (1)"});
  {
    Shop shop(tdb);
    // The answer holds a line break on purpose: the log must show it folded into one line, as
    // "<html> fora </html>".
    shop.web.Always("/api/v1/ping", Answer{503, "<html>\n fora </html>"});
    shop.Configure(R"([{"table":"t","primary_key":"id"}])");
    EXPECT_EQ(shop.Pass(), 1);
    EXPECT_TRUE(shop.web.requests_to(kPush).empty());
    EXPECT_NE(
        shop.Log("Erro_Agente_")
            .find(fmt::format("A API web não respondeu em {}/api/v1/ping (HTTP 503).\nURL de envio: {}{}\n"
                              "Resposta: <html> fora </html>\n",
                              shop.web.base(), shop.web.base(), kPush)),
        std::string::npos)
        << shop.Log("Erro_Agente_");
    // The push lock is given back when a pass ends early too; otherwise the next pass could take
    // it for a running one.
    EXPECT_FALSE(fs::exists(shop.kit.file("log/sync-running.lock")));
  }
  {
    Shop shop(tdb);
    shop.kit.Write(
        "config.json",
        fmt::format(
            R"({{"local_pdo":{{"dsn":"mysql:host=127.0.0.1;port=1;dbname=x","user":"u","password":"p"}},)"
            R"("api":{{"base_url":"{}","empresa_vok_codigo":1,"empresa_sync_token":"t"}}}})",
            shop.web.base()));
    // The service answers its ping normally here, so the failure and its log line come from the
    // local database.
    EXPECT_EQ(shop.Pass(), 1);
    EXPECT_NE(shop.Log("Erro_Agente_").find("] Erro PDO local: "), std::string::npos)
        << shop.Log("Erro_Agente_");
  }
  {
    Shop shop(tdb);
    shop.kit.Write(
        "config.json",
        fmt::format(R"({{"local_pdo":{{"dsn":"mysql:host=h;dbname=x","password_encrypted":"abc"}},)"
                    R"("api":{{"base_url":"{}","empresa_vok_codigo":1,"empresa_sync_token":"t"}}}})",
                    shop.web.base()));
    // config.json has no cipher_secret_key, and with the variable gone from the environment no key
    // can be found, whatever the machine that runs the test has set.
    platform::UnsetEnv("PENDREL_SECRET_KEY");
    EXPECT_EQ(shop.Pass(), 1);
    EXPECT_NE(shop.Log("Erro_Agente_").find("defina cipher_secret_key ou PENDREL_SECRET_KEY"),
              std::string::npos);
    EXPECT_TRUE(shop.web.requests().empty()) << "no ping before the password is known";
  }
  // One check for all three failures: the row is still pending, so none of them had marked it.
  EXPECT_EQ(tdb.session().Query("SELECT sinc_status FROM t")->rows[0][0].i, 0);
}

TEST(PushPass, LockHeldByALivePassExitsWithTwo) {
  OVRIN_TEST_DATABASE(tdb);
  Shop shop(tdb);
  shop.Configure(R"([{"table":"t","primary_key":"id"}])");
  // The lock names the test's own process, which is certainly alive, so the pass must respect it.
  shop.kit.Write("log/sync-running.lock",
                 fmt::format("pid={}\nstarted=2099-01-01T00:00:00Z\n", platform::CurrentPid()));
  EXPECT_EQ(shop.Pass(), 2);
  // The lock is tried before the service is contacted: a second pass sends not even a ping.
  EXPECT_TRUE(shop.web.requests().empty());
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(shop.kit.file("log"))) files.push_back(platform::FromPath(e.path().filename()));
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared. The two expected names also show that no daily log was begun.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"Erro_Sync.txt", "sync-running.lock"}));
  EXPECT_NE(ReadFile(shop.kit.file("log/Erro_Sync.txt"))
                .find("] Sincronização já em execução; nova execução ignorada.\n"),
            std::string::npos);

  // A stale lock (its process is gone) is taken over.
  shop.kit.Write("log/sync-running.lock", "pid=0\n");
  // The table is created only now: the pass turned away above never got as far as looking for it.
  tdb.Exec({fmt::format("CREATE TABLE t (id INT PRIMARY KEY, {})", kTracking)});
  EXPECT_EQ(shop.Pass(), 0);
  EXPECT_FALSE(fs::exists(shop.kit.file("log/sync-running.lock")));
}

TEST(PushPass, TablesFailAloneAndDiscoveryWarningsAreLogged) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({fmt::format("CREATE TABLE a_ok (id BINARY(16) PRIMARY KEY, {})", kTracking),
            fmt::format("CREATE TABLE b_vazia (id INT PRIMARY KEY, {})", kTracking),
            "CREATE TABLE c_sem_chave (x INT)",
            "INSERT INTO a_ok (id) VALUES (UNHEX('00112233445566778899AABBCCDDEEFF'))"});
  Shop shop(tdb);
  // An empty list does not mean "no tables": the pass discovers them and takes those that have a
  // primary key.
  shop.Configure("[]");  // all tables
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(shop.Pass(), 0);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[b_vazia] nada pendente.\n"), std::string::npos) << out;
  // A table without a key is left out with a line in the error log, yet the pass returned 0:
  // leaving it out is a warning, not a failure.
  EXPECT_NE(shop.Log("Erro_Agente_").find("] Ignorada (sem PRIMARY KEY): c_sem_chave\n"), std::string::npos);
  auto posts = shop.web.requests_to(kPush);
  ASSERT_EQ(posts.size(), 1u) << "nothing is posted for an empty table";
  EXPECT_NE(posts[0].body.find(R"("id":"$SYNC$B64$ABEiM0RVZneImaq7zN3u/w==")"), std::string::npos);
  EXPECT_EQ(shop.Rows("SELECT sinc_status FROM a_ok").size(), 1u);
  // The 16 bytes travel as base64 but the row has to be found by the raw bytes. Had the encoded
  // text been used as the key, nothing would have matched and the status would still be 0.
  EXPECT_EQ(tdb.session().Query("SELECT sinc_status FROM a_ok")->rows[0][0].i, 1)
      << "marked by its raw bytes";
  EXPECT_EQ(shop.Log("Sucesso_Sync_").find("b_vazia"), std::string::npos);

  // A configured key column the table lacks fails that table only, after posting.
  tdb.Exec({"UPDATE a_ok SET sinc_status = 0", "INSERT INTO b_vazia (id) VALUES (1)"});
  // ID and id differ only in case. The server takes them for the same column, but the lookup of
  // the key among the row's columns does not, so a_ok fails while b_vazia is still sent.
  shop.Configure(R"([{"table":"a_ok","primary_key":"ID"},{"table":"b_vazia","primary_key":"id"}])");
  EXPECT_EQ(shop.Pass(), 1);
  EXPECT_NE(shop.Log("Erro_Agente_").find("] [a_ok] falta coluna PK ID\n"), std::string::npos);
  EXPECT_EQ(tdb.session().Query("SELECT sinc_status FROM a_ok")->rows[0][0].i, 0);
  EXPECT_EQ(tdb.session().Query("SELECT sinc_status FROM b_vazia")->rows[0][0].i, 1);
}

TEST(PushPass, TablesWithNothingPendingAreFoundInOneStatement) {
  OVRIN_TEST_DATABASE(tdb);
  std::vector<config::TableSpec> tables;
  for (int i = 0; i < 205; ++i) {  // more than one statement's worth
    const std::string name = fmt::format("t{:03d}", i);
    // Every table has one row. It is pending in tables 7 and 107, and in 204, which lies past the
    // first kProbeTables (200) and so needs the second statement; all the others are synced.
    tdb.Exec({fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, {})", name, kTracking),
              fmt::format("INSERT INTO {} (id, sinc_status) VALUES (1, {})", name, i % 100 == 7 || i == 204 ? 0 : 1)});
    tables.push_back({name, "id", {}, "sinc_status = 0", "id", "sinc_erro_msg"});
  }
  // A condition of the shop's own, with a comment that would swallow the rest of a one-line query.
  tables[3].WherePending = "sinc_status = 1 -- as linhas já enviadas";
  // Table 3 has a synced row and a condition that asks for synced rows, so it must be found. The
  // comment in its condition runs to the end of the line, so the statement has to break the line
  // before it goes on.
  auto pending = TablesWithPending(tdb.session(), tables);
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  std::vector<size_t> found;
  for (size_t i = 0; i < pending->size(); ++i) {
    if ((*pending)[i]) found.push_back(i);
  }
  EXPECT_EQ(found, (std::vector<size_t>{3, 7, 107, 204}));

  // A missing table or a condition that does not parse fails the whole check: the pass then reads
  // every table by itself, and each fails alone.
  tables[5].Table = "nao_existe";
  // One bad table makes the whole check an error: the result says nothing about the others, and
  // the caller must not read it as "nothing pending".
  EXPECT_FALSE(TablesWithPending(tdb.session(), tables).has_value());
  Shop shop(tdb);
  shop.Configure(R"([{"table":"t000","primary_key":"id"},{"table":"nao_existe","primary_key":"id"},)"
                 R"({"table":"t007","primary_key":"id"}])");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(shop.Pass(), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The faulty table stands between the other two in the configuration, and both are still
  // handled, in order.
  EXPECT_NE(out.find("[t000] nada pendente.\n[t007] sincronizadas 1 linha(s).\n"), std::string::npos) << out;
  EXPECT_NE(shop.Log("Erro_Agente_").find("erro ao ler nao_existe"), std::string::npos);
}

TEST(PushPass, RowChangedWhileTheBatchIsInFlightIsSentAgain) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({fmt::format("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(9), {})", kTracking),
            "INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')"});
  Shop shop(tdb);
  shop.Configure(R"([{"table":"t","primary_key":"id"}])");
  // The web service takes its time; meanwhile the shop edits row 2 in the same second and
  // deletes row 3.
  shop.EditWhileInFlight({"UPDATE t SET v = 'b2' WHERE id = 2", "DELETE FROM t WHERE id = 3"});
  EXPECT_EQ(shop.Pass(), 0);
  // Each item is id, value and status run together: 1a1 is row 1 synced, 2b20 is row 2 with the
  // value b2, still pending. Row 3 is gone, and its marking finding no row is no error.
  EXPECT_EQ(shop.Rows("SELECT CONCAT(id, v, sinc_status) FROM t ORDER BY id"),
            (std::vector<std::string>{"1a1", "2b20"}));
  // Replaces the handler that made the edits, so the second pass runs undisturbed.
  shop.web.Always(kPush, Answer{200, R"({"ok":true})"});
  EXPECT_EQ(shop.Pass(), 0);
  auto posts = shop.web.requests_to(kPush);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[1].body.find(R"("v":"b2")"), std::string::npos) << "the newer content is sent";
  EXPECT_EQ(shop.Rows("SELECT CONCAT(id, v, sinc_status) FROM t ORDER BY id"),
            (std::vector<std::string>{"1a1", "2b21"}));
}

TEST(PushPass, EveryColumnKindIsSentExactlyAndMarked) {
  OVRIN_TEST_DATABASE(tdb);
  // 16777217 is one more than a FLOAT can hold exactly at that size and is stored as 16777216. The
  // exponents in 0.1e0 + 0.2e0 force double arithmetic, giving 0.30000000000000004; without them
  // the server would add decimals and get 0.3.
  tdb.Exec(
      {fmt::format("CREATE TABLE k (id INT PRIMARY KEY, f FLOAT, d DOUBLE, dec1 DECIMAL(30,10), b BIT(10), "
                   "j JSON, t TIME, t6 TIME(6), y YEAR, e ENUM('a','b'), g POINT, bl BLOB, dt3 DATETIME(3), "
                   "da DATE, s SET('x','y'), {})",
                   kTracking),
       "INSERT INTO k (id, f, d, dec1, b, j, t, t6, y, e, g, bl, dt3, da, s) VALUES "
       "(1, 16777217, 0.1e0 + 0.2e0, 12345678901234567890.0123456789, b'1010101010', '{\"a\": [1,2]}', "
       "'838:59:59', '-12:00:01.5', 2024, 'b', POINT(1,2), x'00ff', '0000-00-00 00:00:00', '2024-02-29', "
       "'x,y'), "
       "(2, 12345.67, 1e300, -0.5, b'0', 'null', '-838:59:59', '00:00:00', 1901, 'a', NULL, '', "
       "'2024-05-01 13:45:00.123', '0000-00-00', '')"});
  Shop shop(tdb);
  shop.Configure(R"([{"table":"k","primary_key":"id"}])");
  EXPECT_EQ(shop.Pass(), 0) << shop.Log("Erro_Agente_");
  auto posts = shop.web.requests_to(kPush);
  ASSERT_EQ(posts.size(), 1u);
  const std::string& body = posts[0].body;
  // Each item is a piece of the body's text, so spelling counts as well as value: fractions are
  // padded to the column's precision (-12:00:01.500000), JSON goes as a string, and an empty BLOB
  // is "" without the base64 prefix. The brace after "y":2024 shows that y is the last key of its
  // row.
  for (const char* cell :
       {R"("f":16777216,)", R"("f":12345.67,)", R"("d":0.30000000000000004,)", R"("d":1e+300,)",
        R"("dec1":"12345678901234567890.0123456789")", R"("t":"838:59:59")", R"("t":"-838:59:59")",
        R"("t6":"-12:00:01.500000")", R"("y":2024})", R"("dt3":"0000-00-00 00:00:00.000")",
        R"("dt3":"2024-05-01 13:45:00.123")", R"("j":"{\"a\": [1,2]}")", R"("bl":"$SYNC$B64$AP8=")",
        R"("bl":"")", R"("s":"x,y")"}) {
    EXPECT_NE(body.find(cell), std::string::npos) << cell << "\n" << body;
  }
  EXPECT_EQ(tdb.session().Query("SELECT COUNT(*) FROM k WHERE sinc_status = 1")->rows[0][0].i, 2)
      << "every row marked once the answer accepted it";
  EXPECT_NE(shop.Log("Sucesso_Sync_").find("[k] sincronizadas 2 linha(s)."), std::string::npos);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(shop.Pass(), 0);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[k] nada pendente."), std::string::npos);
  // Still one push in all: both rows were found again by their key and marked, whatever their
  // other columns held.
  EXPECT_EQ(shop.web.requests_to(kPush).size(), 1u) << "nothing is sent again";
}

TEST(PushPass, KeyThatDoesNotNameOneRowIsNeverUsed) {
  OVRIN_TEST_DATABASE(tdb);
  // Both rows of itens share loja 1, so loja alone does not name one row. notas has a proper key,
  // but one of its column names is not plain ASCII, which matters in the second half.
  tdb.Exec({fmt::format("CREATE TABLE itens (loja INT, numero INT, v INT, PRIMARY KEY (loja, numero), {})",
                        kTracking),
            fmt::format("CREATE TABLE notas (loja INT, `número` INT, PRIMARY KEY (loja, `número`), {})",
                        kTracking),
            "INSERT INTO itens (loja, numero, v) VALUES (1, 1, 0), (1, 2, 0)",
            "INSERT INTO notas (loja, `número`) VALUES (1, 1)"});
  Shop shop(tdb);
  // Part of the real key configured: every row of loja 1 would be marked by the first batch.
  shop.Configure(R"([{"table":"itens","primary_key":"loja"}])");
  EXPECT_EQ(shop.Pass(), 1);
  EXPECT_TRUE(shop.web.requests_to(kPush).empty());
  EXPECT_NE(shop.Log("Erro_Agente_")
                .find("[itens] a chave configurada (loja) não é a PRIMARY KEY nem uma chave "
                      "UNIQUE de colunas NOT NULL da tabela; nada foi enviado"),
            std::string::npos)
      << shop.Log("Erro_Agente_");
  // Number and status run together: "10" and "20" are rows 1 and 2, both with status 0.
  EXPECT_EQ(shop.Rows("SELECT CONCAT(numero, sinc_status) FROM itens ORDER BY numero"),
            (std::vector<std::string>{"10", "20"}));
  // Discovered: a service that takes only the old names gets no table with a column of another.
  shop.Configure("[]");
  // With the tables discovered, itens is taken with its full key and can go, while notas is left
  // out with a log line; that alone does not make the pass fail.
  EXPECT_EQ(shop.Pass(), 0);
  EXPECT_NE(shop.Log("Erro_Agente_")
                .find("Ignorada (nome fora do padrão de identificador (o serviço não aceita outros nomes)): notas"),
            std::string::npos);
  for (const auto& post : shop.web.requests_to(kPush)) {
    EXPECT_EQ(post.body.find(R"("table":"notas")"), std::string::npos);
  }
  EXPECT_EQ(shop.Rows("SELECT CONCAT(loja, sinc_status) FROM notas"), (std::vector<std::string>{"10"}));
}

TEST(PushPass, WhatWasMarkedIsWhatIsReported) {
  struct Case {
    const char* name;
    // Run while the first push is in flight. Editing one row costs only that row its mark.
    // Changing the table's structure means the rows sent can no longer be compared with those
    // stored, so none is marked and the pass returns 1.
    std::string shop_change;
    int code;
    std::string statuses;
    std::string success;  // in Sucesso_Sync_, "" for none
    std::string agent;    // in Erro_Agente_
  } cases[] = {
      {"row edited in flight", "UPDATE t SET v = 9 WHERE id = 2", 0, "1,0", "[t] sincronizadas 1 linha(s).",
       "[t] 1 linha(s) enviada(s) mudaram durante o envio e continuam pendentes"},
      {"table changed shape", "ALTER TABLE t ADD COLUMN novo INT", 1, "0,0", "",
       "a estrutura da tabela t mudou durante o envio; nenhuma linha foi marcada"},
  };
  for (const auto& c : cases) {
    OVRIN_TEST_DATABASE(tdb);
    tdb.Exec({fmt::format("CREATE TABLE t (id INT PRIMARY KEY, v INT, {})", kTracking),
              "INSERT INTO t (id, v) VALUES (1, 0), (2, 0)"});
    Shop shop(tdb);
    shop.Configure(R"([{"table":"t","primary_key":"id"}])");
    shop.EditWhileInFlight({c.shop_change});
    EXPECT_EQ(shop.Pass(), c.code) << c.name;
    // The statuses in order of id: "1,0" means that row 1 was marked and the edited row 2 was not.
    auto rs = tdb.session().Query("SELECT GROUP_CONCAT(sinc_status ORDER BY id) FROM t");
    EXPECT_EQ(rs->rows[0][0].bytes, c.statuses) << c.name;
    if (c.success.empty()) {
      // Nothing was marked, so there must be no success line at all, although the service had
      // accepted the batch.
      EXPECT_EQ(shop.Log("Sucesso_Sync_"), "") << c.name;
    } else {
      EXPECT_NE(shop.Log("Sucesso_Sync_").find(c.success), std::string::npos) << c.name;
    }
    EXPECT_NE(shop.Log("Erro_Agente_").find(c.agent), std::string::npos) << c.name << "\n"
                                                                         << shop.Log("Erro_Agente_");
  }
}

TEST(PushPass, OnlyTheTrackingColumnsChange) {
  OVRIN_TEST_DATABASE(tdb);
  // The server sets atualizado_em to the current time on any UPDATE that changes the row without
  // naming this column. The old fixed date shows at once whether a marking let that happen.
  tdb.Exec({fmt::format("CREATE TABLE t (id INT PRIMARY KEY, v INT, atualizado_em TIMESTAMP NOT NULL DEFAULT "
                        "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, {})",
                        kTracking),
            "INSERT INTO t (id, v, atualizado_em) VALUES (1, 0, '2020-01-02 03:04:05'), (2, 0, '2020-01-02 "
            "03:04:05')"});
  Shop shop(tdb);
  shop.Configure(R"([{"table":"t","primary_key":"id"}])");
  // Refused first, then accepted, so both ways of marking, with 9 and with 1, are checked for
  // leaving the column alone.
  shop.web.Sequence(kPush, {Answer{422, R"({"ok":false})"}, Answer{200, R"({"ok":true})"}});
  EXPECT_EQ(shop.Pass(), 1);  // refused: marked 9
  EXPECT_EQ(shop.Rows("SELECT CONCAT(sinc_status, ' ', atualizado_em) FROM t ORDER BY id"),
            (std::vector<std::string>{"9 2020-01-02 03:04:05", "9 2020-01-02 03:04:05"}));
  tdb.Exec({"UPDATE t SET sinc_status = 0"});  // as a retry would (it keeps the column too)
  // The plain UPDATE before this one moves atualizado_em to now, so the old date is put back by
  // hand before the second pass.
  tdb.Exec({"UPDATE t SET atualizado_em = '2020-01-02 03:04:05'"});
  EXPECT_EQ(shop.Pass(), 0);
  EXPECT_EQ(shop.Rows("SELECT CONCAT(sinc_status, ' ', atualizado_em) FROM t ORDER BY id"),
            (std::vector<std::string>{"1 2020-01-02 03:04:05", "1 2020-01-02 03:04:05"}));
}

TEST(PushPass, TableHeldByAnotherSessionFailsWithinTheLimit) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({fmt::format("CREATE TABLE t (id INT PRIMARY KEY, {})", kTracking),
            fmt::format("CREATE TABLE u (id INT PRIMARY KEY, {})", kTracking),
            "INSERT INTO t (id) VALUES (1)", "INSERT INTO u (id) VALUES (1)"});
  Shop shop(tdb);
  shop.web.Always("/api/v1/ping", Answer{200, R"({"pong":true,"estado":true})"});
  shop.web.Always("/api/v1/sync/estado", Answer{200, R"({"ok":true})"});
  shop.Configure(R"([{"table":"t","primary_key":"id"},{"table":"u","primary_key":"id"}])");
  shop.ArmTriggers();  // before the lock: the fixture's own session would wait for it
  auto holder = db::Session::Open(tdb.spec());
  ASSERT_TRUE(holder.has_value());
  // The holder's session keeps t locked for reading and writing until UNLOCK TABLES; u stays free.
  ASSERT_TRUE(holder->Exec("LOCK TABLES t WRITE").has_value());
  db::Limits limits;
  // One second in place of the usual kPushLockWaitSeconds keeps the test short. The limit of 20
  // seconds below leaves room for several such waits on a slow machine.
  limits.lock_wait_s = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shop.Pass(limits), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(shop.Log("Erro_Agente_").find("[t] erro ao ler t: Lock wait timeout exceeded"), std::string::npos)
      << shop.Log("Erro_Agente_");
  EXPECT_FALSE(fs::exists(shop.kit.file("log/sync-running.lock"))) << "the lock is given back";
  // Must come before t is read: the test's own session would otherwise wait for the same lock.
  ASSERT_TRUE(holder->Exec("UNLOCK TABLES").has_value());
  EXPECT_EQ(shop.Rows("SELECT CONCAT(sinc_status) FROM t"), (std::vector<std::string>{"0"}))
      << "still pending";
  EXPECT_EQ(shop.Rows("SELECT CONCAT(sinc_status) FROM u"), (std::vector<std::string>{"1"}))
      << "other tables go on";
  // The state report does not wait for the held table again: its counts are left unknown.
  auto posts = shop.web.requests_to("/api/v1/sync/estado");
  ASSERT_EQ(posts.size(), 1u);
  const auto tables = (*base::ParseJSON(posts[0].body))["estado"]["tabelas"];
  // null says that the count is not known, where u, counted normally, says 0. The error of t still
  // reaches the report, so the table does not look healthy.
  EXPECT_EQ(tables[0]["pendentes"], nullptr);
  EXPECT_NE(tables[0]["ultimo_erro"].get<std::string>().find("Lock wait timeout exceeded"), std::string::npos);
  EXPECT_EQ(tables[1]["pendentes"], 0);
}

TEST(PushPass, ErrorsWhileReadingRowsAndHugeAnswers) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({fmt::format("CREATE TABLE t (id INT PRIMARY KEY, {})", kTracking),
            "INSERT INTO t (id) VALUES (1), (2)"});
  Shop shop(tdb);
  // The condition fails on the server while the rows are produced, after the result has begun.
  shop.Configure(R"([{"table":"t","primary_key":"id","order_by":"id",)"
                 R"("where_pending":"(SELECT t2.id FROM t t2 WHERE t2.id <= t.id) = 1"}])");
  // For id 1 the subquery gives one row, for id 2 it gives two, which the server refuses. The
  // error therefore comes while rows are being fetched and must not be taken for the end of the
  // result.
  EXPECT_EQ(shop.Pass(), 1);
  EXPECT_NE(shop.Log("Erro_Agente_").find("[t] Subquery returns more than 1 row"), std::string::npos)
      << shop.Log("Erro_Agente_");

  // A little over 3 MiB: 3145728 bytes of x after a letter of two bytes, 3145730 in all, the size
  // that the cut line in the log has to give.
  const std::string huge = "\xC3\xA7" + std::string(3 << 20, 'x');
  shop.web.Always(kPush, Answer{500, huge});
  shop.Configure(R"([{"table":"t","primary_key":"id"}])");
  EXPECT_EQ(shop.Pass(), 1);
  const std::string log = shop.Log("Erro_Agente_");
  // The log has to stay small however long the answer is; this bound covers the lines of both
  // passes.
  EXPECT_LT(log.size(), 16384u);
  EXPECT_NE(log.find("[t] HTTP 500: \xC3\xA7xxx"), std::string::npos);
  EXPECT_NE(log.find(fmt::format("… (cortado; {} bytes ao todo)", huge.size())), std::string::npos);
}

TEST(PushPass, OriginLabel) {
  config::Config cfg;
  // Blanks only: after trimming nothing is left, so the label is put together from the environment
  // instead.
  cfg.SyncOrigem = "   ";
  platform::UnsetEnv("COMPUTERNAME");
  platform::UnsetEnv("HOSTNAME");
  // rfind with position 0 looks at the start only, so this is a "starts with" test. With both
  // variables unset the label begins at os=, without empty hostname or node items.
  EXPECT_EQ(buildOrigem(cfg, "ovrinpush").rfind(fmt::format("os={}; vanta=", platform::OSName()), 0), 0u);
  platform::SetEnv("COMPUTERNAME", "PDV01");
  std::string label = buildOrigem(cfg, "ovrinbar");
  EXPECT_EQ(label.rfind(fmt::format("hostname=PDV01; os={}; vanta=", platform::OSName()), 0), 0u) << label;
  EXPECT_TRUE(label.ends_with("; script=Agente Vanta/ovrinbar")) << label;
  platform::UnsetEnv("COMPUTERNAME");
  // A label that is set wins over everything else: it is trimmed and used alone, with no host,
  // system or script added.
  cfg.SyncOrigem = " loja 1 ";
  EXPECT_EQ(buildOrigem(cfg, "ovrinpush"), "loja 1");
}

}  // namespace
}  // namespace ovrin::syncrun
