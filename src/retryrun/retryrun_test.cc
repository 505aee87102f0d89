/*
 * Runs the retry against a test database and checks exit codes, the rows left behind and the text
 * of the logs. Kit writes a config.json into a temporary folder, loads it again for each Run and
 * reads back the day's session log, in which successive runs pile up. The database tests start
 * with OVRIN_TEST_DATABASE and create their own tables; the early-failure test needs no server and
 * uses a bare folder instead.
 */
#include "retryrun/retryrun.h"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"
#include "tracking/tracking.h"

namespace ovrin::retryrun {
namespace {

using testing::ReadFile;
using testing::TempDir;

// There are two error columns so that a table can name "erro" as its error_column while the others
// use sinc_erro_msg.
const char* kTracked =
    "(id INT PRIMARY KEY, sinc_status TINYINT NOT NULL DEFAULT 0, sinc_criado_em DATETIME, "
    "erro VARCHAR(500), sinc_erro_msg VARCHAR(500))";
// The update trigger of the tracking setup: edits outside the agent's marking become pending now.
std::string UpdateTrigger(const std::string& t) { return tracking::UpdateTriggerSQL("sinc_update_" + t, t); }

// Holds the database by reference, so the TestDatabase must outlive it. The API address is only
// there to complete the config; these tests check nothing sent to it.
struct Kit {
  TempDir dir;
  testing::TestDatabase& tdb;
  Kit(testing::TestDatabase& db, const std::string& tables) : tdb(db) {
    dir.Write(
        "config.json",
        fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"http://127.0.0.1:1","empresa_vok_codigo":1,)"
                    R"("empresa_sync_token":"t"}},"tables":{}}})",
                    tdb.LocalPDOJSON(), tables));
  }
  int Run(const std::string& filter = "") {
    auto cfg = config::Load(dir.path());
    EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    return Runner{dir.path(), filter, {}}.Run(*cfg);
  }
  // Returns the whole log of the day, not just the last run. The time in each block's heading is
  // replaced by "T" so that a block can be compared as fixed text.
  std::string Session() {
    std::string text =
        ReadFile(dir.file("log/" + logx::DailyFileName("Log_Ovrinredo_", std::chrono::system_clock::now())));
    return std::regex_replace(text, std::regex(R"(Data/hora: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"),
                              "Data/hora: T");
  }
};

// The rules that open and close the body of a session block, 72 characters wide.
const std::string kEq(72, '='), kDash(72, '-');

TEST(Retry, ErrorsBackToPendingKeepingTheirPlaceInTheQueue) {
  OVRIN_TEST_DATABASE(tdb);
  // Table a has two failed rows and one with status 1 that must stay untouched, b is empty, and c
  // keeps its error text in a column of its own.
  tdb.Exec({std::string("CREATE TABLE a ") + kTracked, std::string("CREATE TABLE b ") + kTracked,
            std::string("CREATE TABLE c ") + kTracked, UpdateTrigger("a"),
            "INSERT INTO a VALUES (1, 9, '2024-01-01 08:00:00', NULL, 'falhou'), (2, 9, '2024-01-01 "
            "08:00:01', NULL, 'x'), "
            "(3, 1, '2024-01-01 08:00:02', NULL, NULL)",
            "INSERT INTO c VALUES (1, 9, '2024-01-01 08:00:00', 'custom', NULL)"});
  Kit kit(tdb, R"([{"table":"a","primary_key":"id"},{"table":"b","primary_key":"id"},)"
               R"({"table":"c","primary_key":"id","error_column":"erro"}])");
  EXPECT_EQ(kit.Run(), 0);
  auto rows = tdb.session().Query(
      "SELECT CONCAT(id, '|', sinc_status, '|', sinc_criado_em, '|', IFNULL(sinc_erro_msg, 'NULL')) FROM a "
      "ORDER BY id");
  // The status is 0 and the error is gone, yet the queued time is the one inserted, although the
  // update trigger is in place.
  EXPECT_EQ(rows->rows[0][0].bytes, "1|0|2024-01-01 08:00:00|NULL");
  EXPECT_EQ(rows->rows[1][0].bytes, "2|0|2024-01-01 08:00:01|NULL");
  EXPECT_EQ(rows->rows[2][0].bytes, "3|1|2024-01-01 08:00:02|NULL");
  // "0NULL" shows status 0 and a cleared "erro", which held 'custom' before; the configured column
  // is the one reset.
  EXPECT_EQ(tdb.session().Query("SELECT CONCAT(sinc_status, IFNULL(erro, 'NULL')) FROM c")->rows[0][0].bytes,
            "0NULL");
  const std::string user = testing::ServerSpec()->user;
  // Comparing the full text also fixes the order of the lines, which follows the config, and the
  // total of 2 + 0 + 1 = 3.
  EXPECT_EQ(kit.Session(),
            "ovrinredo (Vanta)\nData/hora: T\nCódigo de saída: 0\n" + kEq +
                "\n"
                "[INFO] Conectando ao MySQL — usuário: " +
                user +
                "\n"
                "[INFO] [a] 2 registro(s) marcado(s) como pendente (sinc_status=0).\n"
                "[INFO] [b] nenhum registro com sinc_status=9.\n"
                "[INFO] [c] 1 registro(s) marcado(s) como pendente (sinc_status=0).\n"
                "[INFO] Total: 3 registro(s) prontos para reenvio. Use Sincronizar agora no ovrinbar.\n" +
                kDash + "\n\n");

  // Nothing left in error: one line per table and the closing line; a second block follows.
  EXPECT_EQ(kit.Run(), 0);
  // The text now holds two blocks, so the checks look at the seam between them and at the end.
  std::string second = kit.Session();
  EXPECT_NE(second.find(kDash + "\n\novrinredo (Vanta)\n"), std::string::npos);
  EXPECT_TRUE(second.ends_with(
      "[INFO] Nenhum registro com sinc_status=9 encontrado nas tabelas do config.\n" + kDash + "\n\n"));
}

TEST(Retry, TableFilterAndAFailingTable) {
  OVRIN_TEST_DATABASE(tdb);
  // Table b lacks sinc_status on purpose: counting its failed rows is an SQL error, which gives a
  // failure in the middle of the list.
  tdb.Exec({std::string("CREATE TABLE a ") + kTracked, "CREATE TABLE b (id INT PRIMARY KEY)",
            std::string("CREATE TABLE c ") + kTracked, "INSERT INTO a (id, sinc_status) VALUES (1, 9)",
            "INSERT INTO c (id, sinc_status) VALUES (1, 9), (2, 9)"});
  Kit kit(
      tdb,
      R"([{"table":"a","primary_key":"id"},{"table":"b","primary_key":"id"},{"table":"c","primary_key":"id"}])");
  // Each case has a filter and the highest status then expected in a and c.
  struct Case {
    const char* filter;
    int a, c;
  } cases[] = {{"A", 9, 9}, {"outra", 9, 9}, {"  c ", 9, 0}};
  // The order of the cases matters, since they share the rows: "A" and "outra" match nothing and
  // leave both tables at 9, and only the last, trimmed to "c", resets c. Table b is filtered out
  // each time, so the exit code stays 0.
  for (const auto& f : cases) {
    EXPECT_EQ(kit.Run(f.filter), 0) << f.filter;
    EXPECT_EQ(tdb.session().Query("SELECT sinc_status FROM a")->rows[0][0].i, f.a) << f.filter;
    EXPECT_EQ(tdb.session().Query("SELECT MAX(sinc_status) FROM c")->rows[0][0].i, f.c) << f.filter;
  }
  // Puts both rows of c back in error, so the unfiltered run finds 1 row in a and 2 in c.
  tdb.Exec({"UPDATE c SET sinc_status = 9"});
  EXPECT_EQ(kit.Run(), 1) << "b has no tracking columns";
  std::string session = kit.Session();
  EXPECT_NE(session.find("[ERRO] [b] falha ao contar sinc_status=9: "), std::string::npos);
  // The total of 3 proves that c, listed after the failing b, was still handled.
  EXPECT_TRUE(session.ends_with(
      "[INFO] Total: 3 registro(s) prontos para reenvio. Use Sincronizar agora no ovrinbar.\n" + kDash +
      "\n\n"));
  // Errors must also reach the separate error log, where a different prefix stands before the
  // table name.
  EXPECT_NE(
      ReadFile(kit.dir.file("log/" + logx::DailyFileName("Erro_Retry_", std::chrono::system_clock::now())))
          .find("] [b] falha ao contar sinc_status=9: "),
      std::string::npos);
}

// Covers the case where the UPDATE matches rows but changes none: the number logged must then come
// from the earlier SELECT COUNT(*).
TEST(Retry, ChangedRowCountFallsBackToTheCount) {
  OVRIN_TEST_DATABASE(tdb);
  // A trigger that keeps the rows as they were: the server reports nothing changed.
  tdb.Exec({std::string("CREATE TABLE a ") + kTracked,
            "CREATE TRIGGER keep BEFORE UPDATE ON a FOR EACH ROW SET NEW.sinc_status = OLD.sinc_status, "
            "NEW.sinc_erro_msg = OLD.sinc_erro_msg",
            "INSERT INTO a (id, sinc_status) VALUES (1, 9), (2, 9), (3, 9), (4, 9), (5, 9)"});
  Kit kit(tdb, R"([{"table":"a","primary_key":"id"}])");
  EXPECT_EQ(kit.Run(), 0);
  // The 5 is the count of rows found in error; the trigger leaves their status at 9.
  EXPECT_NE(kit.Session().find("[INFO] [a] 5 registro(s) marcado(s) como pendente (sinc_status=0).\n"),
            std::string::npos);
}

// Nothing is expected to listen on port 1, so the connection fails before any table is looked at.
// The block must still be complete, with its exit code and the error line.
TEST(Retry, EarlyFailureIsLoggedInTheBlock) {
  TempDir dir;
  dir.Write("config.json",
            R"({"local_pdo":{"dsn":"mysql:host=127.0.0.1;port=1;dbname=x","user":"u","password":"p"},)"
            R"("api":{"base_url":"u","empresa_vok_codigo":1,"empresa_sync_token":"t"}})");
  auto cfg = config::Load(dir.path());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((Runner{dir.path(), "", {}}.Run(*cfg)), 1);
  std::string text =
      ReadFile(dir.file("log/" + logx::DailyFileName("Log_Ovrinredo_", std::chrono::system_clock::now())));
  // The heading carries exit code 1 although it stands above the lines logged before the run
  // ended.
  EXPECT_NE(text.find("Código de saída: 1\n" + kEq +
                      "\n[INFO] Conectando ao MySQL — usuário: u\n[ERRO] Erro PDO local: "),
            std::string::npos)
      << text;
}

TEST(Retry, OnlyTheTrackingColumnsChange) {
  OVRIN_TEST_DATABASE(tdb);
  // The column atualizado_em would jump to the current time on any update that did not assign it,
  // so an old date in it reveals an unwanted change.
  tdb.Exec(
      {"CREATE TABLE t (id INT PRIMARY KEY, atualizado_em TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON "
       "UPDATE CURRENT_TIMESTAMP, sinc_status TINYINT NOT NULL DEFAULT 0, sinc_criado_em DATETIME, "
       "sinc_erro_msg VARCHAR(500))",
       UpdateTrigger("t"),
       "INSERT INTO t VALUES (1, '2020-01-02 03:04:05', 9, '2024-01-01 08:00:00', 'falhou')"});
  Kit kit(tdb, R"([{"table":"t","primary_key":"id"}])");
  EXPECT_EQ(kit.Run(), 0);
  auto rows = tdb.session().Query(
      "SELECT CONCAT(atualizado_em, '|', sinc_status, '|', sinc_criado_em, '|', IFNULL(sinc_erro_msg, "
      "'NULL')) FROM t");
  EXPECT_EQ(rows->rows[0][0].bytes, "2020-01-02 03:04:05|0|2024-01-01 08:00:00|NULL")
      << "the shop's own record of the last change is not bumped";
}

TEST(Retry, RefusedDeletesGoBackToTheQueue) {
  OVRIN_TEST_DATABASE(tdb);
  // The queue starts with one refused delete for a, one for b and one for a that is already
  // pending.
  tdb.Exec({std::string("CREATE TABLE a ") + kTracked, std::string("CREATE TABLE b ") + kTracked,
            tracking::kDeletesTableSQL,
            "INSERT INTO sinc_exclusoes (tabela, chave, sinc_status, sinc_erro_msg) VALUES ('a', '31', 9, 'recusada'), "
            "('b', '32', 9, 'recusada'), ('a', '33', 0, NULL)"});
  // Named in the list by mistake, the queue is still no shop table.
  Kit kit(tdb, R"([{"table":"a","primary_key":"id"},{"table":"b","primary_key":"id"},)"
               R"({"table":"sinc_exclusoes","primary_key":"id"}])");
  EXPECT_EQ(kit.Run("a"), 0);
  EXPECT_NE(kit.Session().find("[INFO] Ignorada (fila de exclusões do agente, não é tabela da loja): sinc_exclusoes\n"),
            std::string::npos);
  // Each string joins table, key, status and error: "a310-" is key 31 of a, back at 0 with its
  // error cleared. Key 32 of b keeps status 9 because the filter was "a".
  EXPECT_EQ(tdb.Column("SELECT CONCAT(tabela, chave, sinc_status, IFNULL(sinc_erro_msg, '-')) FROM sinc_exclusoes "
                       "ORDER BY id"),
            (std::vector<std::string>{"a310-", "b329recusada", "a330-"}));
  // Table a has no rows in error, so the total of 1 comes from the requeued delete alone.
  EXPECT_NE(kit.Session().find("[INFO] [sinc_exclusoes] 1 exclusão(ões) recusada(s) de volta à fila de envio.\n"
                               "[INFO] Total: 1 registro(s) prontos para reenvio."),
            std::string::npos)
      << kit.Session();
  EXPECT_EQ(kit.Run(), 0);
  // Had the queue been treated as an ordinary table, retryTable would have logged this line for
  // it. The search covers both runs.
  EXPECT_EQ(kit.Session().find("[sinc_exclusoes] nenhum registro"), std::string::npos);
  // A sum of 0 means that the unfiltered run has requeued the delete of b as well.
  EXPECT_EQ(tdb.Column("SELECT CAST(SUM(sinc_status) AS CHAR) FROM sinc_exclusoes"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace ovrin::retryrun
