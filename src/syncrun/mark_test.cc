#include "syncrun/mark.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/testdb.h"

namespace ovrin::syncrun {
namespace {

constexpr tracking::Status kSynced = tracking::Status::kSynced;
constexpr tracking::Status kFailed = tracking::Status::kFailed;

// A table with the tracking columns and an update trigger that puts rows edited outside the
// agent's marking back to pending, as installed by the setup program.
void CreateTracked(testing::TestDatabase& tdb, const std::string& name, const std::string& key_sql) {
  tdb.Exec({"CREATE TABLE " + name + " (" + key_sql +
                ", v VARCHAR(20), sinc_status TINYINT NOT NULL DEFAULT 0, "
                "sinc_criado_em DATETIME DEFAULT CURRENT_TIMESTAMP, sinc_erro_msg VARCHAR(500) NULL)",
            tracking::UpdateTriggerSQL(name + "_bu", name)});
}

Batch ReadAll(db::Session& s, const std::string& table) {
  auto rs = s.QueryExact("SELECT * FROM " + table + " ORDER BY 1");
  EXPECT_TRUE(rs.has_value());
  return Batch{rs->columns, rs->rows};
}

std::vector<std::string> Statuses(db::Session& s, const std::string& table) {
  auto rs = s.Query(
      "SELECT CONCAT(sinc_status, '|', IFNULL(sinc_erro_msg, 'NULL'), '|', "
      "IFNULL(sinc_criado_em, '-')) FROM " +
      table + " ORDER BY 1");
  std::vector<std::string> out;
  for (auto& r : rs->rows) out.push_back(r[0].bytes);
  return out;
}

TEST(Placeholders, CommaSeparatedMarks) {
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?,?,?");
}

TEST(BuildPKWhereIn, SingleAndCompositeKeys) {
  Batch b{{"loja", "id", "v"},
          {{db::Value::Int(1), db::Value::Int(10), {}}, {db::Value::Int(2), db::Value::Int(20), {}}}};
  auto one = buildPKWhereIn({"id"}, b, {0, 1});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->sql, "`id` IN (?,?)");
  EXPECT_EQ(one->params, (std::vector<db::Param>{db::Param::Int(10), db::Param::Int(20)}));
  auto two = buildPKWhereIn({"loja", "id"}, b, {0, 1});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->sql, "(`loja`,`id`) IN ((?,?),(?,?))");
  b.column_charsets = {{"loja", "latin1"}};
  EXPECT_EQ(buildPKWhereIn({"loja", "id"}, b, {0, 1})->sql,
            "(`loja`,`id`) IN ((CONVERT(? USING latin1),?),(CONVERT(? USING latin1),?))");
  EXPECT_EQ(two->params, (std::vector<db::Param>{db::Param::Int(1), db::Param::Int(10), db::Param::Int(2),
                                                 db::Param::Int(20)}));
  EXPECT_EQ(buildPKWhereIn({"ID"}, b, {0}).error().message(), "falta coluna PK ID");
}

TEST(MarkRowStatus, OutcomesOnTheRows) {
  OVRIN_TEST_DATABASE(tdb);
  CreateTracked(tdb, "t", "id INT PRIMARY KEY");
  tdb.Exec(
      {"INSERT INTO t (id, v, sinc_status, sinc_criado_em, sinc_erro_msg) VALUES "
       "(1, 'a', 0, '2024-01-01 10:00:00', 'antigo'), (2, 'b', 0, '2024-01-01 10:00:00', 'antigo')"});
  auto& s = tdb.session();

  // Failed with an empty message: only the status changes.
  auto r = markRowStatus(s, "t", {"id"}, "sinc_erro_msg", kFailed, ReadAll(s, "t"), "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(Statuses(s, "t"),
            (std::vector<std::string>{"9|antigo|2024-01-01 10:00:00", "9|antigo|2024-01-01 10:00:00"}));
  ASSERT_TRUE(
      markRowStatus(s, "t", {"id"}, "sinc_erro_msg", kFailed, ReadAll(s, "t"), "recusado").has_value());
  EXPECT_EQ(Statuses(s, "t")[0], "9|recusado|2024-01-01 10:00:00");
  // Synced: the error text is cleared, the queued time kept, the trigger stays out of it.
  ASSERT_TRUE(markRowStatus(s, "t", {"id"}, "sinc_erro_msg", kSynced, ReadAll(s, "t"), "x").has_value());
  EXPECT_EQ(Statuses(s, "t"),
            (std::vector<std::string>{"1|NULL|2024-01-01 10:00:00", "1|NULL|2024-01-01 10:00:00"}));
  auto var = s.Query("SELECT @ovrin_sync_job IS NULL");
  EXPECT_EQ(var->rows[0][0].i, 1) << "the variable is reset after the marking";

  // A key column the table lacks: no update, and the variable is still reset.
  auto missing = markRowStatus(s, "t", {"ID"}, "sinc_erro_msg", kFailed, ReadAll(s, "t"), "m");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "falta coluna PK ID");
  EXPECT_EQ(s.Query("SELECT @ovrin_sync_job IS NULL")->rows[0][0].i, 1);
  EXPECT_EQ(Statuses(s, "t")[0], "1|NULL|2024-01-01 10:00:00");
}

TEST(MarkRowStatus, RowsChangedOrDeletedSinceTheReadKeepTheShopsState) {
  OVRIN_TEST_DATABASE(tdb);
  CreateTracked(tdb, "t", "id INT PRIMARY KEY");
  tdb.Exec(
      {"INSERT INTO t (id, v, sinc_criado_em) VALUES (1, 'a', '2024-01-01 10:00:00'), "
       "(2, 'b', '2024-01-01 10:00:00'), (3, 'c', '2024-01-01 10:00:00')"});
  auto& s = tdb.session();
  Batch sent = ReadAll(s, "t");
  // Another session edits row 2 within the same second as its read, and deletes row 3.
  auto other = db::Session::Open(tdb.spec());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(
      other->Exec("UPDATE t SET v = 'b2', sinc_criado_em = '2024-01-01 10:00:00' WHERE id = 2").has_value());
  ASSERT_TRUE(other->Exec("DELETE FROM t WHERE id = 3").has_value());

  auto marked = markRowStatus(s, "t", {"id"}, "sinc_erro_msg", kSynced, sent, "");
  ASSERT_TRUE(marked.has_value()) << marked.error().message();
  EXPECT_EQ(*marked, 1u);
  auto rows = s.Query("SELECT id, v, sinc_status FROM t ORDER BY id");
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0][2].i, 1);
  EXPECT_EQ(rows->rows[1][1].bytes, "b2");
  EXPECT_EQ(rows->rows[1][2].i, 0) << "the newer content stays pending";
}

TEST(MarkRowStatus, KeysDeletedInFlightDoNotHoldUpTheShopsInserts) {
  OVRIN_TEST_DATABASE(tdb);
  CreateTracked(tdb, "t", "id INT PRIMARY KEY");
  tdb.Exec({"INSERT INTO t (id, v) VALUES (10, 'a'), (20, 'b'), (30, 'c')",
            // The shop's own slow trigger keeps the marking's transaction open for a while once it
            // reaches the last row, past the deleted key.
            "CREATE TRIGGER devagar BEFORE UPDATE ON t FOR EACH ROW SET @ignorado = IF(NEW.id = 30, SLEEP(1.5), 0)"});
  auto& s = tdb.session();
  Batch sent = ReadAll(s, "t");
  auto shop = db::Session::Open(tdb.spec());
  ASSERT_TRUE(shop.has_value());
  ASSERT_TRUE(shop->Exec("DELETE FROM t WHERE id = 20").has_value());

  std::thread marking([&] {
    auto marked = markRowStatus(s, "t", {"id"}, "sinc_erro_msg", kSynced, sent, "");
    EXPECT_TRUE(marked.has_value());
  });
  // While row 30 is being marked (the marking sits in the shop's trigger, its transaction open),
  // the shop inserts into the gap the deleted key left.
  for (int i = 0; i < 1000; ++i) {
    auto sleeping = shop->Query(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User sleep' AND DB = DATABASE()");
    EXPECT_TRUE(sleeping.has_value());
    if (!sleeping || sleeping->rows[0][0].i > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto start = std::chrono::steady_clock::now();
  auto inserted = shop->Exec("INSERT INTO t (id, v) VALUES (25, 'novo')");
  const auto waited = std::chrono::steady_clock::now() - start;
  marking.join();
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  EXPECT_LT(waited, std::chrono::milliseconds(1000)) << "the insert waited for the marking's transaction";
  auto rows = s.Query("SELECT GROUP_CONCAT(id, ':', sinc_status ORDER BY id) FROM t");
  EXPECT_EQ(rows->rows[0][0].bytes, "10:1,25:0,30:1");
}

TEST(MarkRowStatus, LargeBatchesSplitAtTheParameterLimit) {
  OVRIN_TEST_DATABASE(tdb);
  CreateTracked(tdb, "t", "a INT, b INT, c INT, PRIMARY KEY (a, b, c)");
  // 22,000 rows of a three-column key need 66,000 key parameters: more than one statement.
  tdb.Exec({"INSERT INTO t (a, b, c, v) SELECT seq, seq % 7, seq % 11, 'x' FROM seq_1_to_22000"});
  auto& s = tdb.session();
  auto marked = markRowStatus(s, "t", {"a", "b", "c"}, "sinc_erro_msg", kSynced, ReadAll(s, "t"), "");
  ASSERT_TRUE(marked.has_value()) << marked.error().message();
  EXPECT_EQ(*marked, 22000u);
  EXPECT_EQ(s.Query("SELECT COUNT(*) FROM t WHERE sinc_status = 1")->rows[0][0].i, 22000);
}

}  // namespace
}  // namespace ovrin::syncrun
