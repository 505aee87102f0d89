/*
 * Installs change tracking on a live test database and checks the outcome, then checks the
 * generated cascade statements alone, with no server. The database cases share one path: create
 * tables through tdb, write a config.json naming them, run the setup, then compare the session
 * log, the triggers in information_schema and the rows that later statements leave. The agent's
 * own writes are told from the shop's by the session variable @ovrin_sync_job, so cases that play
 * the agent set it before their updates. A kit's log gathers the blocks of its successive runs, so
 * checks made after a second run see both blocks.
 */
#include "setupsync/setupsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cipher/cipher.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace ovrin::setupsync {
namespace {

using testing::ReadFile;
using testing::TempDir;

TEST(Identifiers, CheckedAndQuoted) {
  // Any name MySQL takes, quoted with its backticks doubled; one it cannot hold is refused.
  EXPECT_TRUE(assertSQLIdentifier("vendas-2024", "tabela").has_value());
  // MySQL takes no name that ends in a space, so this one is refused. The label the caller passes
  // comes back in the message, while qid fills in a fixed label of its own.
  EXPECT_EQ(assertSQLIdentifier("fim ", "tabela").error().message(), "identificador inválido (tabela)");
  EXPECT_EQ(qid("").error().message(), "identificador inválido (identificador)");
  // The single backtick inside the name is written as two, so the server does not read it as the
  // end of the quoted name.
  EXPECT_EQ(*qid("x`y"), "`x``y`");
  EXPECT_EQ(*qid("pedidos"), "`pedidos`");
}

// A kit whose config.json lists `tables` for the test database, and helpers to read the outcome.
struct Kit {
  // Each kit has a folder of its own, so two kits on one database keep separate logs.
  TempDir dir;
  // Held by reference: the database must outlive the kit.
  testing::TestDatabase& tdb;
  // `tables_json` goes into the text as it is, so it must already be a JSON array such as
  // ["clientes"].
  Kit(testing::TestDatabase& db, const std::string& tables_json) : tdb(db) {
    dir.Write("config.json",
              fmt::format(R"({{"local_pdo":{},"sync_install_tables":{}}})", tdb.LocalPDOJSON(), tables_json));
  }
  // The configuration is loaded again on every call, and the runner gets default time limits. The
  // result is the exit code: 0 when all tables were prepared, else 1.
  int Run() {
    auto cfg = config::LoadForSetup(dir.path());
    EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    return Runner{dir.path(), {}}.Run(*cfg);
  }
  // The session log with the time stamps of its blocks replaced by "T".
  std::string Block() {
    // The log is found by today's date and read whole, so after two runs of a kit the text holds
    // two blocks, oldest first.
    std::string text = ReadFile(dir.file(
        "log/" + logx::DailyFileName("Log_Sync_Atualiza_Tabelas_", std::chrono::system_clock::now())));
    // The time is the one part of a block that differs from run to run; with it replaced, whole
    // blocks can be compared as text.
    return std::regex_replace(text, std::regex(R"(Data/hora: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"),
                              "Data/hora: T");
  }
  // Lists every trigger of the database as "name@table", sorted by the server, the application's
  // own included. An exact comparison with this list therefore also shows a leftover or a trigger
  // on the wrong table.
  std::vector<std::string> Triggers() {
    auto rs = tdb.session().Query(
        "SELECT CONCAT(TRIGGER_NAME, '@', EVENT_OBJECT_TABLE) FROM information_schema.TRIGGERS "
        "WHERE TRIGGER_SCHEMA = DATABASE() ORDER BY 1");
    std::vector<std::string> out;
    for (auto& r : rs->rows) out.push_back(r[0].bytes);
    return out;
  }
};

// The two rulers of a session block: the first stands between its header and its lines, the second
// closes it.
const std::string kEq(72, '=');
const std::string kDash(72, '-');

TEST(Setup, FreshTableThenSecondRunChangesOnlyTriggers) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE clientes (id INT PRIMARY KEY, nome VARCHAR(20))",
            "INSERT INTO clientes VALUES (1, 'Ana')"});
  Kit kit(tdb, R"(["clientes"])");
  EXPECT_EQ(kit.Run(), 0);
  // The log names the account that connects, so the expected text takes it from the test server's
  // settings.
  const std::string user = testing::ServerSpec()->user;
  const std::string t = "clientes";
  // Builds the whole expected block of a run. Only the outcome of the three columns and of the
  // index varies; the trigger lines are the same on a first and a later run, because the removals
  // are logged whether or not there was a trigger to remove.
  auto block = [&](const std::string& c1, const std::string& c2, const std::string& c3,
                   const std::string& index) {
    return "ovrinprep (Vanta)\nData/hora: T\nCódigo de saída: 0\n" + kEq +
           "\n"
           "[INFO] Conectando ao MySQL — usuário: " +
           user +
           "\n"
           "[INFO] Conexão PDO aberta com sucesso.\n"
           "[INFO] Aviso: o usuário do MySQL tem privilégios em todos os bancos do servidor (ALL PRIVILEGES); o "
           "agente precisa apenas dos privilégios no banco da loja (ver README, \"Privilégios do usuário do "
           "banco\").\n"
           "[INFO] Tabela sinc_exclusoes (fila de exclusões do agente) pronta.\n"
           "[INFO] [clientes] colunas sinc_*:\n"
           "       sinc_criado_em → " +
           c1 +
           "\n"
           "       sinc_status → " +
           c2 +
           "\n"
           "       sinc_erro_msg → " +
           c3 +
           "\n"
           "[INFO] [clientes] removido trigger legado (se existia): tr_sinc_bi_" +
           cipher::Md5Hex(t) +
           "\n"
           "[INFO] [clientes] removido trigger legado (se existia): tr_sinc_bu_" +
           cipher::Md5Hex(t) +
           "\n"
           "[INFO] [clientes] removido trigger formato antigo com sufixo _xxxxxxxx (se existia): "
           "tr_sinc_bi_clientes_" +
           cipher::Md5Hex(t).substr(0, 8) +
           "\n"
           "[INFO] [clientes] removido trigger formato antigo com sufixo _xxxxxxxx (se existia): "
           "tr_sinc_bu_clientes_" +
           cipher::Md5Hex(t).substr(0, 8) +
           "\n"
           "[INFO] [clientes] removido trigger formato antigo tr_sinc_* (se existia): tr_sinc_bi_clientes\n"
           "[INFO] [clientes] removido trigger formato antigo tr_sinc_* (se existia): tr_sinc_bu_clientes\n"
           "[INFO] [clientes] removidos triggers atuais (se existiam) para recriar: sinc_insert_clientes, "
           "sinc_update_clientes\n"
           "[INFO] [clientes] triggers criados: BEFORE INSERT = sinc_insert_clientes, BEFORE UPDATE = "
           "sinc_update_clientes\n"
           "[INFO] [clientes] trigger criado: AFTER DELETE = sinc_delete_clientes (exclusões vão para "
           "sinc_exclusoes)\n"
           "[INFO] [clientes] trigger criado: BEFORE UPDATE = sinc_keyupd_clientes (chave antiga quando a "
           "chave muda)\n"
           "[INFO] [clientes] índice idx_sinc_pendentes (sinc_status, sinc_criado_em) → " +
           index + "\n" + kDash + "\n\n";
  };
  // The two outcomes a column can have here. The index has its own text when created, but shares
  // the second one when it is already there.
  const std::string created = "CRIADA (ALTER TABLE ADD COLUMN, INVISIBLE).", existed = "já existia (nenhum ALTER).";
  const std::string index_created = "CRIADO (ALTER TABLE ADD INDEX, sem bloquear gravações).";
  EXPECT_EQ(kit.Block(), block(created, created, created, index_created));
  // Joins each column's definition into one text. CONCAT gives NULL as soon as one part is NULL,
  // so a missing default is first turned into the word NULL.
  auto cols = tdb.session().Query(
      "SELECT CONCAT(COLUMN_NAME, '|', COLUMN_TYPE, '|', IS_NULLABLE, '|', IFNULL(COLUMN_DEFAULT, 'NULL'), "
      "'|', "
      "COLUMN_COMMENT) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
      "'clientes' AND COLUMN_NAME LIKE 'sinc%' ORDER BY ORDINAL_POSITION");
  ASSERT_EQ(cols->rows.size(), 3u);
  EXPECT_EQ(cols->rows[0][0].bytes,
            "sinc_criado_em|datetime|NO|current_timestamp()|Fila sync: quando marcou pendente");
  EXPECT_EQ(cols->rows[1][0].bytes, "sinc_status|tinyint(4)|NO|0|0 pendente, 1 ok, 9 erro");
  EXPECT_EQ(cols->rows[2][0].bytes, "sinc_erro_msg|varchar(500)|YES|NULL|Erro curto se sinc_status=9");
  // Ana's row was there before the columns were; it takes the default 0, so rows older than the
  // setup are also waiting to be sent.
  EXPECT_EQ(tdb.session().Query("SELECT sinc_status FROM clientes")->rows[0][0].i, 0)
      << "existing rows pending";
  EXPECT_EQ(kit.Triggers(),
            (std::vector<std::string>{"sinc_delete_clientes@clientes", "sinc_insert_clientes@clientes",
                                      "sinc_keyupd_clientes@clientes", "sinc_update_clientes@clientes"}));

  EXPECT_EQ(kit.Run(), 0);
  // The second block follows the first in the same log. Its columns and index are all reported as
  // already there, while its triggers are dropped and created again.
  EXPECT_EQ(kit.Block(),
            block(created, created, created, index_created) + block(existed, existed, existed, existed));
  // The same four as before: recreating them neither adds nor loses one.
  EXPECT_EQ(kit.Triggers(),
            (std::vector<std::string>{"sinc_delete_clientes@clientes", "sinc_insert_clientes@clientes",
                                      "sinc_keyupd_clientes@clientes", "sinc_update_clientes@clientes"}));
}

// The privileges the README asks for ovrinprep are enough, and such an account draws no warning.
TEST(Setup, RunsWithOnlyTheShopsDatabasePrivileges) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE clientes (id INT PRIMARY KEY, nome VARCHAR(20))", "INSERT INTO clientes VALUES (1, 'Ana')"});
  // CREATE serves the delete queue, ALTER and INDEX the tracking columns and the pending-rows
  // index, TRIGGER the triggers, and LOCK TABLES the lock held while they are replaced.
  tdb.LimitTo("SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, INDEX, TRIGGER, LOCK TABLES");
  Kit kit(tdb, R"(["clientes"])");
  EXPECT_EQ(kit.Run(), 0) << kit.Block();
  // The warning about privileges on all databases, expected in the block of the previous test,
  // must not appear for this account.
  EXPECT_EQ(kit.Block().find("Aviso:"), std::string::npos) << kit.Block();
  EXPECT_EQ(kit.Triggers().size(), 4u) << kit.Block();
}

TEST(Setup, ExistingColumnAndOlderTriggersAndFailingTables) {
  OVRIN_TEST_DATABASE(tdb);
  const std::string md5 = cipher::Md5Hex("pedido_itens");
  // One trigger of each older naming: the full MD5 of the table name, the name plus the first 8
  // digits of that MD5, and the bare name. The last is an AFTER trigger, so removal must go by
  // name and not by timing. sinc_status already exists with another type and default.
  tdb.Exec({"CREATE TABLE pedido_itens (id INT PRIMARY KEY, sinc_status INT DEFAULT 5)",
            "CREATE TABLE outra (id INT PRIMARY KEY)",
            "CREATE TRIGGER tr_sinc_bi_" + md5 + " BEFORE INSERT ON pedido_itens FOR EACH ROW SET @x = 1",
            "CREATE TRIGGER tr_sinc_bu_pedido_itens_" + md5.substr(0, 8) +
                " BEFORE UPDATE ON pedido_itens FOR EACH ROW SET @x = 1",
            "CREATE TRIGGER tr_sinc_bi_pedido_itens AFTER INSERT ON pedido_itens FOR EACH ROW SET @x = 1"});
  // The missing table comes first, so the two after it show that one failing table does not stop
  // the run, though the exit code is still 1.
  Kit kit(tdb, R"(["nao_existe", "pedido_itens", "outra"])");
  EXPECT_EQ(kit.Run(), 1);
  std::string block = kit.Block();
  EXPECT_NE(block.find("Código de saída: 1\n"), std::string::npos);
  EXPECT_NE(block.find("[ERRO] [nao_existe] tabela não existe nesta base (DATABASE()).\n"),
            std::string::npos);
  // A tracking column that was there and visible is hidden, not added again.
  EXPECT_NE(block.find("       sinc_status → já existia; agora INVISIBLE (ALTER TABLE MODIFY COLUMN).\n"),
            std::string::npos);
  EXPECT_EQ(kit.Triggers(),
            (std::vector<std::string>{"sinc_delete_outra@outra", "sinc_delete_pedido_itens@pedido_itens",
                                      "sinc_insert_outra@outra", "sinc_insert_pedido_itens@pedido_itens",
                                      "sinc_keyupd_outra@outra", "sinc_keyupd_pedido_itens@pedido_itens",
                                      "sinc_update_outra@outra", "sinc_update_pedido_itens@pedido_itens"}));
  // Type, default and extra in one text: int(11), then 5, then INVISIBLE. The table's own type and
  // default outlive the change.
  auto type = tdb.session().Query(
      "SELECT CONCAT(COLUMN_TYPE, COLUMN_DEFAULT, EXTRA) FROM information_schema.COLUMNS WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'pedido_itens' AND COLUMN_NAME = 'sinc_status'");
  EXPECT_EQ(type->rows[0][0].bytes, "int(11)5INVISIBLE") << "an existing column keeps its type, made invisible";
  // Errors also go to the error log. The search starts at the closing bracket, so whatever stands
  // before it on the line is not compared.
  EXPECT_NE(
      ReadFile(kit.dir.file("log/" + logx::DailyFileName("Erro_Setup_", std::chrono::system_clock::now())))
          .find("] [nao_existe] tabela não existe nesta base (DATABASE()).\n"),
      std::string::npos);

  // processTable refuses an invalid name before any SQL.
  Logger log(kit.dir.path());
  std::map<std::string, std::string> claimed;
  EXPECT_FALSE(
      (Runner{kit.dir.path(), {}}).processTable(tdb.session(), log, "vendas ", claimed).has_value());
  // A single line in the log shows that processing ended at the name check.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[ERRO] [vendas ] nome inválido: identificador inválido (tabela)"});
}

// An application's own table, as shop software writes one: a version bumped and a changed-at time
// set by a BEFORE UPDATE trigger (two, in an order of their own), an audit row written by an AFTER
// UPDATE trigger, and statements that know nothing of the agent's columns.
TEST(Setup, TheApplicationsTriggersAndStatementsWorkAsBefore) {
  OVRIN_TEST_DATABASE(tdb);
  // arquivo_produtos is copied before the setup and keeps four columns, which matters for the
  // INSERT ... SELECT * below. app_quando ends in a line comment without a line break: text added
  // to its body on the same line would become part of that comment.
  tdb.Exec({"CREATE TABLE produtos (id INT PRIMARY KEY, nome VARCHAR(40), versao INT NOT NULL DEFAULT 1, "
            "alterado_em DATETIME NULL)",
            "CREATE TABLE auditoria (id INT AUTO_INCREMENT PRIMARY KEY, produto INT, o_que VARCHAR(20))",
            "CREATE TABLE arquivo_produtos LIKE produtos",
            "INSERT INTO produtos VALUES (1, 'Pão', 1, NULL), (2, 'Café', 1, NULL)",
            "CREATE TRIGGER app_versao BEFORE UPDATE ON produtos FOR EACH ROW SET NEW.versao = OLD.versao + 1",
            "CREATE TRIGGER app_quando BEFORE UPDATE ON produtos FOR EACH ROW FOLLOWS app_versao "
            "BEGIN SET NEW.alterado_em = '2020-01-01'; END -- fim",
            "CREATE TRIGGER app_auditoria AFTER UPDATE ON produtos FOR EACH ROW "
            "INSERT INTO auditoria (produto, o_que) VALUES (NEW.id, 'alterado')"});
  Kit kit(tdb, R"(["produtos"])");
  ASSERT_EQ(kit.Run(), 0) << kit.Block();
  for (const char* line : {"[INFO] [produtos] trigger da aplicação BEFORE UPDATE = app_versao protegido das "
                           "atualizações do agente (original em sinc_gatilhos_app)\n",
                           "[INFO] [produtos] trigger da aplicação AFTER UPDATE = app_auditoria protegido das "
                           "atualizações do agente (original em sinc_gatilhos_app)\n"}) {
    EXPECT_NE(kit.Block().find(line), std::string::npos) << kit.Block();
  }
  auto order = [&] {
    auto rs = tdb.session().Query(
        "SELECT GROUP_CONCAT(TRIGGER_NAME ORDER BY ACTION_TIMING DESC, ACTION_ORDER) FROM information_schema.TRIGGERS "
        "WHERE TRIGGER_SCHEMA = DATABASE() AND EVENT_MANIPULATION = 'UPDATE'");
    return rs->rows[0][0].bytes;
  };
  // Sorting the timing downwards puts BEFORE ahead of AFTER. The application's two BEFORE triggers
  // keep their order after being wrapped, and the tracking triggers run behind them.
  EXPECT_EQ(order(), "app_versao,app_quando,sinc_update_produtos,sinc_keyupd_produtos,app_auditoria");
  auto kept = tdb.session().Query("SELECT gatilho, original FROM sinc_gatilhos_app ORDER BY gatilho");
  // One original for each application trigger. Sorted by name they are app_auditoria, app_quando
  // and app_versao, so row 1 is app_quando, whose closing comment must be kept too.
  ASSERT_EQ(kept->rows.size(), 3u);
  EXPECT_NE(kept->rows[1][1].bytes.find("FOR EACH ROW BEGIN SET NEW.alterado_em = '2020-01-01'; END -- fim"),
            std::string::npos);

  // The application's statements, as before the setup.
  tdb.Exec({"INSERT INTO produtos VALUES (3, 'Leite', 1, NULL)", "INSERT INTO arquivo_produtos SELECT * FROM produtos"});
  // The tracking columns are invisible, so SELECT * gives the four original columns. Were they
  // visible, the two inserts above, which name no columns, would fail on the column count.
  auto star = tdb.session().Query("SELECT * FROM produtos WHERE id = 3");
  EXPECT_EQ(star->columns, (std::vector<std::string>{"id", "nome", "versao", "alterado_em"}));

  // The agent's update (as the marking does it) sets nothing of the application off; the shop's does.
  tdb.Exec({"SET @ovrin_sync_job = 1", "UPDATE produtos SET sinc_status = 1", "SET @ovrin_sync_job = NULL",
            "UPDATE produtos SET nome = 'Pão francês' WHERE id = 1"});
  // One text per row: version, changed-at time, status and number of audit rows. Row 1 has v2, the
  // time, s0 and a1 from the shop's edit alone; had the agent's update fired the triggers, it
  // would have v3 and a2. Rows 2 and 3, touched only by the agent, stay at v1 with no audit row
  // and status 1.
  auto rows = tdb.session().Query(
      "SELECT CONCAT(id, ' v', versao, ' ', IFNULL(alterado_em, '-'), ' s', sinc_status, ' a', (SELECT COUNT(*) FROM "
      "auditoria a WHERE a.produto = p.id)) FROM produtos p ORDER BY id");
  std::vector<std::string> got;
  for (const auto& r : rows->rows) got.push_back(r[0].bytes);
  EXPECT_EQ(got, (std::vector<std::string>{"1 v2 2020-01-01 00:00:00 s0 a1", "2 v1 - s1 a0", "3 v1 - s1 a0"}));

  // Run again: nothing is wrapped twice.
  ASSERT_EQ(kit.Run(), 0) << kit.Block();
  // The second run recognises the wrapped trigger and leaves it; the body below must have the
  // condition just once.
  EXPECT_NE(kit.Block().find("[INFO] [produtos] trigger da aplicação app_versao já protegido das atualizações do agente\n"),
            std::string::npos);
  auto body = tdb.session().Query(
      "SELECT ACTION_STATEMENT FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND "
      "TRIGGER_NAME = 'app_versao'");
  // IFNULL is needed because the variable is NULL in a session that never set it: NULL <> 1 is not
  // true, and the shop's edits would skip the body. The closing words start on a new line, so a
  // body that ends in a line comment cannot swallow them.
  EXPECT_EQ(body->rows[0][0].bytes, "IF IFNULL(@ovrin_sync_job, 0) <> 1 THEN\nSET NEW.versao = OLD.versao + 1\n; END IF");
  EXPECT_EQ(order(), "app_versao,app_quando,sinc_update_produtos,sinc_keyupd_produtos,app_auditoria");
}

// A trigger of another account cannot be created again without SET USER or SUPER: the setup finds
// out before it drops anything, says so, and still tracks the table.
TEST(Setup, ATriggerThatCannotBeMadeAgainIsLeftAsItIs) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE produtos (id INT PRIMARY KEY, versao INT NOT NULL DEFAULT 1)",
            "CREATE DEFINER = 'dono_app'@'localhost' TRIGGER app_versao BEFORE UPDATE ON produtos FOR EACH ROW "
            "SET NEW.versao = OLD.versao + 1"});
  // Neither SET USER nor SUPER is in the list, so this account cannot create a trigger whose
  // definer is dono_app.
  tdb.LimitTo("SELECT, INSERT, UPDATE, DELETE, CREATE, ALTER, INDEX, TRIGGER, LOCK TABLES");
  Kit kit(tdb, R"(["produtos"])");
  // The run reports failure because the application's trigger stays unprotected, although the list
  // below shows that the table's four tracking triggers were installed.
  EXPECT_EQ(kit.Run(), 1);
  EXPECT_NE(kit.Block().find("[ERRO] [produtos] ERRO: o trigger app_versao da aplicação é de dono_app@localhost e "
                             "este usuário não pode recriá-lo (precisa do privilégio SET USER ou SUPER); nenhum "
                             "trigger da aplicação foi alterado: "),
            std::string::npos)
      << kit.Block();
  EXPECT_EQ(kit.Triggers(), (std::vector<std::string>{"app_versao@produtos", "sinc_delete_produtos@produtos",
                                                      "sinc_insert_produtos@produtos", "sinc_keyupd_produtos@produtos",
                                                      "sinc_update_produtos@produtos"}));
}

// With every table asked for, tables of any name MySQL allows are prepared, their changes and
// deletes recorded under their names; a table without a primary key gets nothing and is said.
TEST(Setup, TablesOfAnyNameArePreparedAndKeylessOnesSaid) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE `promoções` (id INT PRIMARY KEY, `preço` DECIMAL(8,2))",
            "CREATE TABLE `itens venda` (id INT PRIMARY KEY)", "CREATE TABLE `2024_vendas` (id INT PRIMARY KEY)",
            "CREATE TABLE `vendas-2024` (`it's` INT PRIMARY KEY)", "CREATE TABLE migracoes (versao INT)"});
  // Kit is not used here because it writes a table list, and this run has to find the tables
  // itself through sync_all_tables.
  TempDir dir;
  dir.Write("config.json", fmt::format(R"({{"local_pdo":{},"sync_all_tables":true}})", tdb.LocalPDOJSON()));
  auto cfg = config::LoadForSetup(dir.path());
  ASSERT_TRUE(cfg.has_value());
  // migracoes has no primary key and gets nothing, but that is not an error: the exit code is
  // still 0.
  EXPECT_EQ((Runner{dir.path(), {}}.Run(*cfg)), 0);
  const std::string log = ReadFile(
      dir.file("log/" + logx::DailyFileName("Log_Sync_Atualiza_Tabelas_", std::chrono::system_clock::now())));
  // Trigger names are built from a reduced table name: the two letters "çõ" become one underscore,
  // giving promo_es, and a name that starts with a digit gets "t_" in front.
  for (const char* line : {"[INFO] [promoções] triggers criados: BEFORE INSERT = sinc_insert_promo_es, BEFORE UPDATE = "
                           "sinc_update_promo_es\n",
                           "[INFO] [2024_vendas] triggers criados: BEFORE INSERT = sinc_insert_t_2024_vendas",
                           "[INFO] [migracoes] sem PRIMARY KEY: nada é instalado nela; cada passagem a copia inteira "
                           "quando ela muda (até sync_whole_table_max_rows linhas).\n",
                           "[INFO] Todas as tabelas BASE TABLE com PRIMARY KEY foram preparadas"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
  tdb.Exec({"INSERT INTO `promoções` VALUES (1, 9.90)", "INSERT INTO `vendas-2024` VALUES (7)",
            "DELETE FROM `promoções`", "DELETE FROM `vendas-2024`"});
  // The table is recorded under its real name, not the reduced one. The key is the hexadecimal of
  // its text: 31 is "1" and 37 is "7". The key column it's also shows that a quote in a column
  // name does not break the trigger.
  EXPECT_EQ(tdb.Column("SELECT CONCAT(tabela, '=', chave) FROM sinc_exclusoes ORDER BY id"),
            (std::vector<std::string>{"promoções=31", "vendas-2024=37"}));
  EXPECT_TRUE(tdb.Column("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                         "TABLE_NAME = 'migracoes' AND COLUMN_NAME LIKE 'sinc%'")
                  .empty())
      << "nothing of the agent's in a table without a key";
}

TEST(Setup, TablesWithTheSameTriggerNamesAreNotBothPrepared) {
  OVRIN_TEST_DATABASE(tdb);
  // Runs of underscores shrink to one and those at the ends are dropped, so a_b and a__b both lead
  // to sinc_insert_a_b, and _x_ leads to sinc_insert_x.
  tdb.Exec({"CREATE TABLE a_b (id INT PRIMARY KEY)", "CREATE TABLE a__b (id INT PRIMARY KEY)",
            "CREATE TABLE x (id INT PRIMARY KEY)", "CREATE TABLE _x_ (id INT PRIMARY KEY)",
            // Another table already owns the names that _x_ would get.
            "CREATE TRIGGER sinc_insert_x BEFORE INSERT ON x FOR EACH ROW SET NEW.id = NEW.id"});
  Kit kit(tdb, R"(["a_b", "a__b", "_x_"])");
  EXPECT_EQ(kit.Run(), 1);
  std::string block = kit.Block();
  // a_b comes first in the list and takes the names; a__b is refused in the same run instead of
  // replacing the triggers of a_b.
  EXPECT_NE(block.find("[ERRO] [a__b] ERRO: o trigger sinc_insert_a_b já pertence à tabela a_b"),
            std::string::npos)
      << block;
  // x is not in the setup list, so this clash can only be found from the triggers already in the
  // database.
  EXPECT_NE(block.find("[ERRO] [_x_] ERRO: o trigger sinc_insert_x já pertence à tabela x"),
            std::string::npos)
      << block;
  // The refused tables get no trigger at all, not even those whose names were free, and the
  // trigger on x is still there.
  EXPECT_EQ(kit.Triggers(),
            (std::vector<std::string>{"sinc_delete_a_b@a_b", "sinc_insert_a_b@a_b", "sinc_insert_x@x",
                                      "sinc_keyupd_a_b@a_b", "sinc_update_a_b@a_b"}));
}

TEST(Setup, TriggersMarkTheShopsEditsButNotTheAgents) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE t (id INT PRIMARY KEY, v INT)"});
  Kit kit(tdb, R"(["t"])");
  ASSERT_EQ(kit.Run(), 0);
  auto& s = tdb.session();
  // The statement claims the row is already sent, with an error text. The result "0-" means status
  // 0 and a NULL error: a new row starts as pending whatever the insert says.
  tdb.Exec({"INSERT INTO t (id, v, sinc_status, sinc_erro_msg) VALUES (1, 0, 1, 'x')"});
  EXPECT_EQ(s.Query("SELECT CONCAT(sinc_status, IFNULL(sinc_erro_msg, '-')) FROM t")->rows[0][0].bytes, "0-")
      << "the insert trigger ignores what the statement sets";
  tdb.Exec(
      {"UPDATE t SET sinc_criado_em = '2020-01-01 00:00:00', sinc_status = 9, sinc_erro_msg = 'e' WHERE id = "
       "1"});
  EXPECT_EQ(s.Query("SELECT sinc_status FROM t")->rows[0][0].i, 0)
      << "an edit without the variable is pending";
  // With the variable at 1 the update trigger stands aside, and all three tracking columns keep
  // exactly what the statement wrote.
  tdb.Exec({"SET @ovrin_sync_job = 1",
            "UPDATE t SET sinc_criado_em = '2020-01-01 00:00:00', sinc_status = 9, sinc_erro_msg = 'e' WHERE "
            "id = 1"});
  EXPECT_EQ(s.Query("SELECT CONCAT(sinc_status, sinc_erro_msg, sinc_criado_em) FROM t")->rows[0][0].bytes,
            "9e2020-01-01 00:00:00");
  // User variables belong to one connection. tdb's session still has the variable at 1, so only an
  // edit from a second session is taken as the shop's.
  auto other = db::Session::Open(tdb.spec());
  ASSERT_TRUE(other->Exec("UPDATE t SET v = 1 WHERE id = 1").has_value());
  EXPECT_EQ(s.Query("SELECT CONCAT(sinc_status, IFNULL(sinc_erro_msg, '-')) FROM t")->rows[0][0].bytes, "0-")
      << "the variable holds for its own session only";
}

// The recorded deletes as "table:key text" in the order recorded, the key text decoded back to
// its cells' bytes and joined by "|".
std::vector<std::string> Recorded(testing::TestDatabase& tdb) {
  std::vector<std::string> out;
  auto rs = tdb.session().Query("SELECT tabela, chave FROM sinc_exclusoes ORDER BY id");
  EXPECT_TRUE(rs.has_value()) << rs.error().message();
  // A failed query is reported above but does not end the function, so an empty list stands in for
  // its rows.
  for (const auto& row : rs ? rs->rows : decltype(rs->rows){}) {
    // The cells of a key are separated by commas, so a key has one cell more than it has commas:
    // "31,32" has one comma and two cells. The decoder must be told this count.
    const size_t n = std::count(row[1].bytes.begin(), row[1].bytes.end(), ',') + 1;
    auto cells = tracking::DecodeKeyText(row[1].bytes, n);
    EXPECT_TRUE(cells.has_value());
    std::string text = row[0].bytes + ":";
    for (size_t i = 0; cells && i < cells->size(); ++i) text += (i > 0 ? "|" : "") + (*cells)[i];
    out.push_back(text);
  }
  return out;
}

TEST(Setup, DeletesAreRecordedAlsoWhenForeignKeysMakeThem) {
  OVRIN_TEST_DATABASE(tdb);
  // InnoDB does not fire a child table's triggers for rows changed by foreign-key actions, so the
  // parent's triggers must record them. The tables form a chain, pedidos to itens to notas, with
  // pagamentos beside it under SET NULL; medidas has a key that cannot be carried exactly.
  tdb.Exec({"CREATE TABLE pedidos (id INT PRIMARY KEY, total DECIMAL(10,2))",
            // Items keyed by their order: a changed order id moves their keys.
            "CREATE TABLE itens (pedido INT, n INT, PRIMARY KEY (pedido, n), FOREIGN KEY (pedido) REFERENCES "
            "pedidos (id) ON DELETE CASCADE ON UPDATE CASCADE)",
            "CREATE TABLE notas (id INT PRIMARY KEY, pedido INT, n INT, FOREIGN KEY (pedido, n) REFERENCES itens "
            "(pedido, n) ON DELETE CASCADE ON UPDATE CASCADE)",
            "CREATE TABLE pagamentos (id INT PRIMARY KEY, pedido INT NULL, atualizado TIMESTAMP NOT NULL DEFAULT "
            "'2020-01-01 00:00:00' ON UPDATE CURRENT_TIMESTAMP, FOREIGN KEY (pedido) REFERENCES pedidos (id) ON "
            "DELETE SET NULL)",
            "CREATE TABLE medidas (m DOUBLE PRIMARY KEY)",
            "INSERT INTO pedidos VALUES (1, 10), (2, 20), (3, 30)",
            "INSERT INTO itens VALUES (1, 1), (1, 2), (2, 1), (3, 1)",
            "INSERT INTO notas VALUES (100, 1, 2), (200, 2, 1)",
            "INSERT INTO pagamentos (id, pedido) VALUES (7, 1), (8, 3)",
            "INSERT INTO medidas VALUES (0.5)"});
  Kit kit(tdb, R"(["pedidos", "itens", "notas", "pagamentos", "medidas"])");
  ASSERT_EQ(kit.Run(), 0) << kit.Block();
  // A DOUBLE key leaves the table without delete tracking, but its other changes are tracked and
  // the run still returns 0.
  EXPECT_NE(kit.Block().find("[INFO] [medidas] exclusões NÃO rastreadas: a coluna de chave m é do tipo double, "
                             "cujo valor não viaja exato; linhas excluídas desta tabela continuam na cópia web.\n"),
            std::string::npos)
      << kit.Block();
  EXPECT_NE(kit.Block().find("[INFO] [pedidos] trigger criado: BEFORE DELETE = sinc_fk_del_pedidos"),
            std::string::npos);
  // Returns to a state where everything is sent and the queue is empty, so the next check sees
  // only its own changes. Setting atualizado to itself keeps ON UPDATE CURRENT_TIMESTAMP from
  // changing it. The variable is cleared at the end, or the edits that follow would pass as the
  // agent's.
  auto synced = [&] {
    tdb.Exec({"SET @ovrin_sync_job = 1", "UPDATE pedidos SET sinc_status = 1", "UPDATE itens SET sinc_status = 1",
              "UPDATE notas SET sinc_status = 1",
              "UPDATE pagamentos SET sinc_status = 1, atualizado = atualizado",
              "SET @ovrin_sync_job = NULL", "DELETE FROM sinc_exclusoes"});
  };
  synced();

  // Two levels of ON DELETE CASCADE and one SET NULL.
  tdb.Exec({"DELETE FROM pedidos WHERE id = 1", "DELETE FROM medidas"});
  // Order 1 takes its items (1,1) and (1,2), and note 100 goes with the second. These are recorded
  // before the order because the cascade trigger runs BEFORE DELETE and the table's own runs AFTER
  // DELETE. The delete from medidas leaves no entry.
  EXPECT_EQ(Recorded(tdb), (std::vector<std::string>{"itens:1|1", "itens:1|2", "notas:100", "pedidos:1"}));
  // Payment 7 lost its order and is pending again, with its timestamp unchanged; payment 8 belongs
  // to order 3 and keeps status 1.
  EXPECT_EQ(tdb.Column("SELECT CONCAT(id, ':', IFNULL(pedido, '-'), ':', sinc_status, ':', atualizado) FROM "
                       "pagamentos ORDER BY id"),
            (std::vector<std::string>{"7:-:0:2020-01-01 00:00:00", "8:3:1:2020-01-01 00:00:00"}))
      << "the payment whose order went is sent again, its own columns untouched";

  // ON UPDATE CASCADE: the items' and notes' old keys go, and the rows are sent again.
  synced();
  tdb.Exec({"UPDATE pedidos SET id = 5 WHERE id = 2", "UPDATE pedidos SET total = 21 WHERE id = 5"});
  // Here the table's own old key comes first, then the item's. Note 200 is not listed because its
  // key, id, stays the same. The later change of total adds nothing, since the key does not
  // change.
  EXPECT_EQ(Recorded(tdb), (std::vector<std::string>{"pedidos:2", "itens:2|1"}));
  // The item of order 3 is untouched and stays sent; the moved one is pending under its new key
  // 5/1.
  EXPECT_EQ(tdb.Column("SELECT CONCAT(pedido, '/', n, ':', sinc_status) FROM itens ORDER BY pedido, n"),
            (std::vector<std::string>{"3/1:1", "5/1:0"}));
  EXPECT_EQ(tdb.Column("SELECT CONCAT(id, ':', pedido, ':', sinc_status) FROM notas"),
            (std::vector<std::string>{"200:5:0"}));

  // A key changed only in case is a new key to the service, which keys rows by their bytes.
  synced();
  tdb.Exec({"CREATE TABLE marcas (nome VARCHAR(20) PRIMARY KEY) DEFAULT CHARSET=utf8mb4 COLLATE utf8mb4_general_ci",
            "INSERT INTO marcas VALUES ('pão')"});
  // A second kit that prepares only marcas. The tables set up before keep their triggers.
  Kit marcas(tdb, R"(["marcas"])");
  ASSERT_EQ(marcas.Run(), 0);
  // Under this collation 'pão' and 'PÃO' are equal, so a plain comparison of old and new key would
  // miss the change.
  tdb.Exec({"UPDATE marcas SET nome = 'PÃO'"});
  EXPECT_EQ(Recorded(tdb), (std::vector<std::string>{"marcas:pão"}));

  // REPLACE deletes the row it replaces; the row itself is pending again.
  synced();
  tdb.Exec({"REPLACE INTO pedidos (id, total) VALUES (3, 31)"});
  // Deleting order 3 also removes its item through the cascade. The entry pedidos:3 stays in the
  // queue although a row with that key exists again.
  EXPECT_EQ(Recorded(tdb), (std::vector<std::string>{"itens:3|1", "pedidos:3"}));
  EXPECT_EQ(tdb.Column("SELECT CAST(sinc_status AS CHAR) FROM pedidos WHERE id = 3"), std::vector<std::string>{"0"});

  // A table that references itself: a category's subcategories go with it, every level.
  synced();
  // Categories 1 to 4 form one line of descent and 5 stands alone, so the trigger on categorias
  // must follow the same foreign key several times.
  tdb.Exec({"CREATE TABLE categorias (id INT PRIMARY KEY, mae INT NULL, FOREIGN KEY (mae) REFERENCES categorias (id) "
            "ON DELETE CASCADE ON UPDATE CASCADE)",
            "INSERT INTO categorias VALUES (1, NULL), (2, 1), (3, 2), (4, 3), (5, NULL)"});
  Kit categorias(tdb, R"(["categorias"])");
  ASSERT_EQ(categorias.Run(), 0) << categorias.Block();
  tdb.Exec({"DELETE FROM categorias WHERE id = 1", "UPDATE categorias SET id = 50 WHERE id = 5"});
  // Deleting 1 records its descendants level by level, 2, 3 and 4, and then 1 itself. The last
  // entry is the old key of the category renumbered from 5 to 50.
  EXPECT_EQ(Recorded(tdb), (std::vector<std::string>{"categorias:2", "categorias:3", "categorias:4", "categorias:1",
                                                     "categorias:5"}));

  // Without the queue the shop's deletes still go through.
  tdb.Exec({"DROP TABLE sinc_exclusoes", "DELETE FROM pedidos WHERE id = 5", "DELETE FROM pedidos"});
  // An error inside a trigger makes the statement that fired it fail. Both tables being empty
  // shows that the missing queue stops neither the delete nor its cascade.
  EXPECT_TRUE(tdb.Column("SELECT CAST(id AS CHAR) FROM pedidos").empty());
  EXPECT_TRUE(tdb.Column("SELECT CAST(pedido AS CHAR) FROM itens").empty());
}

TEST(Setup, EarlyFailureWritesABlockWithCodeOne) {
  TempDir dir;
  // Nothing is expected to listen on port 1, so the connection fails before any table is looked
  // at.
  dir.Write("config.json",
            R"({"local_pdo":{"dsn":"mysql:host=127.0.0.1;port=1;dbname=x","user":"u","password":"p"}})");
  auto cfg = config::LoadForSetup(dir.path());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((Runner{dir.path(), {}}.Run(*cfg)), 1);
  std::string text = ReadFile(
      dir.file("log/" + logx::DailyFileName("Log_Sync_Atualiza_Tabelas_", std::chrono::system_clock::now())));
  // Even so the block is complete, with header, exit code and lines. The comparison ends at "Erro
  // PDO: " because the text after it depends on the client library.
  EXPECT_NE(text.find("Código de saída: 1\n" + kEq +
                      "\n[INFO] Conectando ao MySQL — usuário: u\n[ERRO] Erro PDO: "),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n" + kDash + "\n\n"));
}

TEST(Setup, ServerThatStoresNamesInLowerCase) {
  OVRIN_TEST_DATABASE_ON(tdb, testing::kLowerCaseServer);
  // The server stores the table as clientes, but the older triggers carry the name as configured,
  // and the MD5 is that of "Clientes" with its capital. The removal must therefore build their
  // names from the configured spelling.
  tdb.Exec({"CREATE TABLE Clientes (id INT PRIMARY KEY)",
            // Triggers of older agent versions, named after the table as configured.
            "CREATE TRIGGER tr_sinc_bi_Clientes BEFORE INSERT ON Clientes FOR EACH ROW SET @x = 1",
            "CREATE TRIGGER tr_sinc_bu_" + cipher::Md5Hex("Clientes") +
                " BEFORE UPDATE ON Clientes FOR EACH ROW SET @x = 1"});
  Kit kit(tdb, R"(["Clientes"])");
  EXPECT_EQ(kit.Run(), 0) << kit.Block();
  // On this run the server reports the existing triggers as belonging to clientes while the
  // configuration says Clientes. An exact comparison would take them for another table's and
  // refuse.
  EXPECT_EQ(kit.Run(), 0) << "the table's own triggers are no clash\n" << kit.Block();
  EXPECT_EQ(kit.Block().find("ERRO"), std::string::npos) << kit.Block();
  // Trigger names keep the configured capital; only the table name is in lower case.
  EXPECT_EQ(kit.Triggers(),
            (std::vector<std::string>{"sinc_delete_Clientes@clientes", "sinc_insert_Clientes@clientes",
                                      "sinc_keyupd_Clientes@clientes", "sinc_update_Clientes@clientes"}))
      << "the older generations are gone";
}

TEST(Setup, WritesDuringTheSetupAreAllTracked) {
  OVRIN_TEST_DATABASE(tdb);
  // seq_1_to_100000 is a virtual table of MariaDB's Sequence engine; it fills w with ids 1 to
  // 100000 without a loop.
  tdb.Exec({"CREATE TABLE w (id INT PRIMARY KEY, v INT NOT NULL DEFAULT 0)",
            "INSERT INTO w (id) SELECT seq FROM seq_1_to_100000"});
  Kit kit(tdb, R"(["w"])");
  ASSERT_EQ(kit.Run(), 0);
  // All rows start as sent, so a row still at 1 after an edit can only mean that no trigger saw
  // the edit.
  tdb.Exec({"SET @ovrin_sync_job = 1", "UPDATE w SET sinc_status = 1", "SET @ovrin_sync_job = NULL"});

  // The shop keeps editing rows from several tills while the setup runs again and again. Each row
  // is edited once, so that a later edit cannot hide an edit that went untracked.
  std::atomic<bool> done{false};
  // Guards `edited`, which all three threads write to. It is read without the lock only after they
  // have been joined.
  std::mutex mu;
  std::set<int> edited;
  std::vector<std::thread> tills;
  for (int till = 0; till < 3; ++till) {
    tills.emplace_back([&, till] {
      auto s = db::Session::Open(tdb.spec());
      ASSERT_TRUE(s.has_value());
      // The threads start at 1, 2 and 3 and step by 3, so no id is edited by two of them. Each
      // stops at the flag or when its ids run out.
      for (int id = 1 + till; !done && id <= 100000; id += 3) {
        const db::Param key[] = {db::Param::Int(id)};
        // Only an edit the server accepted is noted; one that failed, for example while waiting
        // for the table lock, left nothing to track.
        if (s->Exec("UPDATE w SET v = v + 1 WHERE id = ?", key)) {
          std::lock_guard<std::mutex> guard(mu);
          edited.insert(id);
        }
      }
    });
  }
  // Each run drops and creates the triggers again, giving twelve moments at which an edit could
  // slip through.
  for (int run = 0; run < 12; ++run) EXPECT_EQ(kit.Run(), 0);
  done = true;
  for (auto& t : tills) t.join();
  // Rows the threads never reached are also still at 1, so only those in `edited` count as
  // untracked.
  auto rs = tdb.session().Query("SELECT id FROM w WHERE sinc_status <> 0");
  std::set<int> untracked;
  for (const auto& row : rs->rows) {
    if (edited.count(static_cast<int>(row[0].i))) untracked.insert(static_cast<int>(row[0].i));
  }
  // Without this check the test would also pass if no edit had gone through.
  EXPECT_FALSE(edited.empty());
  EXPECT_TRUE(untracked.empty()) << untracked.size() << " edited row(s) were not marked pending";
}

}  // namespace
}  // namespace ovrin::setupsync

namespace ovrin::setupsync {
namespace {

// A plan of tables `t0`..`tN` (each tracked by an integer `id`) and the foreign keys given.
DeletePlan Plan(int tables, std::vector<ForeignKey> fks) {
  DeletePlan plan;
  for (int i = 0; i < tables; ++i) {
    const std::string name = "t" + std::to_string(i);
    // The values are the name, the key, no automatic timestamp columns and no reason for a missing
    // key. The names compare exactly, as `plan.names` is left at its default.
    plan.tracked[plan.names.Key(name)] = {name, {{"id", tracking::KeyKind::kInteger}}, {}, ""};
  }
  plan.fks = std::move(fks);
  return plan;
}
// The child's column `pai` refers to the parent's `id`. `pai` is not part of the child's key, so a
// change to it marks the child pending and does not move its key.
ForeignKey Fk(int child, int parent, std::string on_delete, std::string on_update = "RESTRICT") {
  return {"t" + std::to_string(child), "t" + std::to_string(parent), {"pai"}, {"id"}, on_delete, on_update};
}
size_t Count(const std::string& s, std::string_view what) {
  size_t n = 0;
  // The search goes on one character after each find. The texts counted here cannot overlap
  // themselves, so each occurrence counts once.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(CascadeStatements, FollowTheActionsWithinTheirBounds) {
  // The chain puts nine levels below t0, of which six are recorded (t1 to t6). The fan puts 64 + 6
  // = 70 children directly below t0, of which 64 are recorded. Both therefore go past one bound
  // and expect `cut` to be true.
  std::vector<ForeignKey> chain, fan;
  for (int i = 1; i <= 9; ++i) chain.push_back(Fk(i, i - 1, "CASCADE"));
  for (int i = 1; i <= static_cast<int>(kCascadeStatements) + 6; ++i) fan.push_back(Fk(i, 0, "CASCADE"));
  struct Case {
    const char* name;
    DeletePlan plan;
    size_t records, marks;  // in the delete trigger
    bool cut;
  } cases[] = {
      {"no foreign key", Plan(1, {}), 0, 0, false},
      {"restrict does nothing", Plan(2, {Fk(1, 0, "RESTRICT")}), 0, 0, false},
      {"one cascade", Plan(2, {Fk(1, 0, "CASCADE")}), 1, 0, false},
      {"set null marks the child pending", Plan(2, {Fk(1, 0, "SET NULL")}), 0, 1, false},
      {"a chain stops at its depth", Plan(10, chain), static_cast<size_t>(kCascadeDepth), 0, true},
      {"a fan stops at its statements", Plan(static_cast<int>(kCascadeStatements) + 7, fan), kCascadeStatements, 0, true},
      {"an untracked child is walked through, not recorded",
       [] {
         // t1 is taken out of the tracked tables but stays in the foreign keys. Its rows leave no
         // record, while t2 behind it is still reached, which gives one record.
         auto p = Plan(3, {Fk(1, 0, "CASCADE"), Fk(2, 1, "CASCADE")});
         p.tracked.erase(p.names.Key("t1"));
         return p;
       }(),
       1, 0, false},
  };
  for (const auto& c : cases) {
    const CascadeSQL sql = CascadeStatements(c.plan, "t0");
    // Each statement that records deletes names the queue once, so counting that text counts the
    // recorded levels or children.
    EXPECT_EQ(Count(sql.on_delete, "INSERT INTO `sinc_exclusoes`"), c.records) << c.name;
    EXPECT_EQ(Count(sql.on_delete, "`sinc_status` = 0"), c.marks) << c.name;
    EXPECT_EQ(sql.cut, c.cut) << c.name;
    // The table's own key change is recorded by the update trigger, whatever its foreign keys.
    EXPECT_NE(sql.on_update.find("IF NOT ("), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace ovrin::setupsync
