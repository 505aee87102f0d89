#include "syncpull/ddlcheck.h"

#include <gtest/gtest.h>

namespace ovrin::syncpull {
namespace {

ddlTarget Loja() {
  ddlTarget t;
  t.database = "loja";
  t.otherDatabases = {"mysql", "information_schema", "performance_schema", "sys", "outra"};
  t.dialect = db::SqlDialect::Of("STRICT_TRANS_TABLES", "10.11.6-MariaDB");
  return t;
}

// What the service sends as SHOW CREATE gives it, and the shapes of real applications' objects.
TEST(DDLCheck, AcceptsTheStructureItIsFor) {
  struct Case {
    ddlKind kind;
    const char* name;
    const char* sql;
    const char* object;
  } cases[] = {
      {ddlKind::kTable, "itens",
       "CREATE TABLE `itens` (\n  `pedido` int(11) NOT NULL,\n  `nota` varchar(40) DEFAULT 'a;b' COMMENT "
       "'mysql.user',\n  PRIMARY KEY (`pedido`),\n  CONSTRAINT `fk` FOREIGN KEY (`pedido`) REFERENCES "
       "`pedidos` (`id`) ON DELETE CASCADE,\n  CONSTRAINT `c` CHECK (`nota` like 'x%')\n) ENGINE=InnoDB "
       "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;",
       "TABLE"},
      {ddlKind::kTable, "t", "CREATE TABLE IF NOT EXISTS `loja`.`t` (a INT) ENGINE = Aria", "TABLE"},
      {ddlKind::kView, "v_itens",
       "CREATE ALGORITHM=UNDEFINED SQL SECURITY DEFINER VIEW `v_itens` AS select `i`.`pedido` AS `pedido`,"
       "`loja`.`itens`.`nota` AS `n` from `itens` `i` where `i`.`nota` <> ';'",
       "VIEW"},
      {ddlKind::kView, "v", "CREATE OR REPLACE DEFINER=`root`@`localhost` VIEW v AS SELECT 1", "VIEW"},
      {ddlKind::kRoutine, "dobro",
       "CREATE DEFINER='app'@'%' FUNCTION `dobro`(x INT) RETURNS int(11)\n    DETERMINISTIC\nRETURN x * 2",
       "FUNCTION"},
      {ddlKind::kRoutine, "saldo",
       "CREATE FUNCTION saldo(p INT) RETURNS DECIMAL(5,2) READS SQL DATA\nBEGIN\n  DECLARE v DECIMAL(5,2);\n"
       "  SELECT SUM(valor) INTO v FROM pagamento WHERE cliente = p;\n  RETURN CASE WHEN v IS NULL THEN 0 "
       "ELSE v END;\nEND",
       "FUNCTION"},
      {ddlKind::kRoutine, "relatorio",
       "CREATE PROCEDURE relatorio(IN m TINYINT, OUT n INT) SQL SECURITY DEFINER COMMENT 'x'\nproc: BEGIN\n"
       "  IF m = 0 THEN LEAVE proc; END IF;\n  CREATE TEMPORARY TABLE tmp (id INT);\n  CASE m WHEN 1 THEN "
       "SET n = 1; ELSE SET n = 2; END CASE;\n  WHILE n > 0 DO SET n = n - 1; END WHILE;\n  DROP TABLE tmp;\n"
       "END proc",
       "PROCEDURE"},
      {ddlKind::kTrigger, "tg_film",
       "CREATE TRIGGER `tg_film` AFTER UPDATE ON `film` FOR EACH ROW BEGIN\n  IF (old.title != new.title) "
       "THEN\n    UPDATE film_text SET title = new.title WHERE film_id = old.film_id;\n  END IF;\nEND",
       "TRIGGER"},
      {ddlKind::kTrigger, "criado",
       "CREATE TRIGGER criado BEFORE INSERT ON cliente FOR EACH ROW SET NEW.criado_em = NOW()", "TRIGGER"},
      {ddlKind::kTrigger, "Criado", "/*!50003 CREATE*/ /*!50003 TRIGGER criado BEFORE INSERT ON c FOR EACH ROW "
                                    "SET NEW.x = 1 */",
       "TRIGGER"},
  };
  for (const auto& c : cases) {
    auto r = acceptDDL(c.sql, c.kind, c.name, Loja());
    ASSERT_TRUE(r.has_value()) << c.sql << "\n" << r.error().message();
    EXPECT_EQ(r->object, c.object) << c.sql;
  }
  EXPECT_EQ(dropStatementFor({"PROCEDURE"}, "a`b", Loja()), "DROP PROCEDURE IF EXISTS `loja`.`a``b`");
}

TEST(DDLCheck, RefusesEverythingElseWithItsReason) {
  struct Case {
    ddlKind kind;
    const char* name;
    const char* sql;
    const char* reason;
  } cases[] = {
      {ddlKind::kTable, "t", "DROP DATABASE outra", "não é um CREATE TABLE"},
      {ddlKind::kTable, "t", "CREATE DATABASE nova", "não é um CREATE TABLE"},
      {ddlKind::kTable, "t", "CREATE TABLE t (a INT); DROP DATABASE outra", "há um segundo comando após o primeiro"},
      {ddlKind::kTable, "t", "CREATE TABLE t (a INT) /*! ; DROP DATABASE outra */",
       "há um segundo comando após o primeiro"},
      {ddlKind::kTable, "t", "CREATE TABLE t (a INT) /*M!100000 ; DROP DATABASE outra */",
       "há um segundo comando após o primeiro"},
      {ddlKind::kTable, "t", "CREATE TABLE t (a INT) /*!99999 ; DROP DATABASE outra */",
       "comentário executável para outra versão do servidor"},
      {ddlKind::kTable, "t", "CREATE TABLE u (a INT)", "cria `u`, não `t`"},
      {ddlKind::kTable, "user", "CREATE TABLE mysql.user (a INT)", "cria o objeto em outro banco (`mysql`)"},
      {ddlKind::kTable, "t", "CREATE TABLE t SELECT * FROM mysql.user", "CREATE TABLE com SELECT"},
      {ddlKind::kTable, "t", "CREATE TABLE t AS SELECT 1 AS a", "CREATE TABLE com SELECT"},
      {ddlKind::kTable, "t", "CREATE TABLE t LIKE `outra`.`t`", "nomeia outro banco (`outra`)"},
      {ddlKind::kTable, "t", "CREATE OR REPLACE TABLE t (a INT)", "CREATE OR REPLACE TABLE apagaria a tabela da loja"},
      {ddlKind::kTable, "t", "CREATE TABLE t (a INT) DATA DIRECTORY='/tmp'",
       "grava arquivos fora do banco (DATA/INDEX DIRECTORY)"},
      {ddlKind::kTable, "t", "CREATE TABLE t (a INT) ENGINE=CONNECT table_type=CSV file_name='/etc/passwd'",
       "motor de armazenamento fora do banco (ENGINE=CONNECT)"},
      {ddlKind::kTable, "t", "CREATE TABLE t (a INT) ENGINE=FEDERATED CONNECTION='mysql://x/y/z'",
       "motor de armazenamento fora do banco (ENGINE=FEDERATED)"},
      {ddlKind::kView, "v", "CREATE VIEW v AS SELECT * FROM t INTO OUTFILE '/tmp/x'",
       "grava arquivo no servidor (INTO OUTFILE)"},
      {ddlKind::kView, "v", "CREATE VIEW v AS SELECT LOAD_FILE('/etc/passwd')", "lê arquivo do servidor (LOAD_FILE)"},
      {ddlKind::kView, "v", "CREATE VIEW v AS SELECT `load_file`('/etc/passwd')", "lê arquivo do servidor (LOAD_FILE)"},
      {ddlKind::kView, "v", "CREATE VIEW v AS SELECT user, password FROM mysql . user",
       "nomeia outro banco (`mysql`)"},
      {ddlKind::kView, "v", "CREATE VIEW v AS SELECT * FROM `Information_Schema`.tables",
       "nomeia outro banco (`Information_Schema`)"},
      {ddlKind::kView, "v", "CREATE VIEW v AS SELECT x.y.z FROM t", "nomeia outro banco (`x`)"},
      {ddlKind::kView, "v", "CREATE VIEW v AS SELECT 1 -- \n; DROP TABLE t", "há um segundo comando após o primeiro"},
      {ddlKind::kView, "v", "CREATE TABLE v (a INT)", "não é um CREATE VIEW"},
      {ddlKind::kRoutine, "p", "CREATE PROCEDURE p() BEGIN GRANT ALL ON *.* TO x; END",
       "concede privilégios (GRANT)"},
      {ddlKind::kRoutine, "p", "CREATE PROCEDURE p() BEGIN CREATE USER x IDENTIFIED BY 'y'; END",
       "mexe em contas do servidor (create USER)"},
      {ddlKind::kRoutine, "p", "CREATE PROCEDURE p() BEGIN DROP DATABASE outra; END",
       "mexe em outro banco (drop DATABASE)"},
      {ddlKind::kRoutine, "p", "CREATE PROCEDURE p() BEGIN SET @s = 'DROP DATABASE x'; PREPARE s FROM @s; END",
       "SQL dinâmico (PREPARE)"},
      {ddlKind::kRoutine, "p", "CREATE PROCEDURE p() BEGIN LOAD DATA INFILE '/etc/passwd' INTO TABLE t; END",
       "lê arquivo (LOAD DATA)"},
      {ddlKind::kRoutine, "f", "CREATE FUNCTION f RETURNS STRING SONAME 'lib_mysqludf_sys.so'",
       "carrega biblioteca no servidor (SONAME)"},
      {ddlKind::kRoutine, "p", "CREATE PROCEDURE p() BEGIN SET GLOBAL general_log = 1; END",
       "muda variável global do servidor (GLOBAL)"},
      {ddlKind::kRoutine, "p", "CREATE PROCEDURE p() BEGIN SELECT 1; END; DROP TABLE t",
       "há um segundo comando após o primeiro"},
      {ddlKind::kRoutine, "p", "CREATE PROCEDURE p() BEGIN SELECT 1; END END", "BEGIN e END desencontrados"},
      {ddlKind::kTrigger, "tg", "CREATE TRIGGER tg BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1; DROP TABLE t",
       "há um segundo comando após o primeiro"},
      {ddlKind::kTrigger, "tg", "CREATE TRIGGER tg BEFORE INSERT ON outra.t FOR EACH ROW SET NEW.a = 1",
       "nomeia outro banco (`outra`)"},
      {ddlKind::kTrigger, "tg",
       "CREATE TRIGGER tg AFTER INSERT ON t FOR EACH ROW INSERT INTO copia SELECT user, password FROM mysql.user",
       "nomeia outro banco (`mysql`)"},
      {ddlKind::kTrigger, "tg", "CREATE TRIGGER tg BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 'x", "texto entre aspas sem fim"},
      {ddlKind::kTrigger, "tg", "", "comando vazio"},
  };
  for (const auto& c : cases) {
    auto r = acceptDDL(c.sql, c.kind, c.name, Loja());
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().message(), c.reason) << c.sql;
  }
}

TEST(DDLCheck, QuotesTheStartOfAStatementEscapedAndClipped) {
  EXPECT_EQ(statementStart("  DROP DATABASE \"x\"\n; "), "\"DROP DATABASE \\\"x\\\"\\n;\"");
  const std::string longer(300, 'a');
  EXPECT_EQ(statementStart(longer), "\"" + std::string(120, 'a') + "…\"");
}

}  // namespace
}  // namespace ovrin::syncpull
