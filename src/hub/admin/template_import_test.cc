/*
 * Checks the definer removal on literal statements, without a server, and the structure reading
 * against a scratch MySQL database. The second test fills the database with ordinary objects mixed
 * with the agent's own tracking objects, reads it once, and then checks the items by position, so
 * its later checks rest on the full order being right first.
 */
#include "hub/admin/template_import.h"

#include <gtest/gtest.h>

#include "tests/support/testdb.h"
#include "tracking/tracking.h"

namespace ovrin::hub::admin {
namespace {

// The account appears in backticks (with a doubled backtick inside), in single quotes and bare.
// One space goes with the clause. "SQL SECURITY DEFINER" stays, and so does the same word inside a
// string literal.
TEST(Template, StripDefiner) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CREATE DEFINER=`root`@`localhost` FUNCTION `f`(x INT) RETURNS INT RETURN x",
       "CREATE FUNCTION `f`(x INT) RETURNS INT RETURN x"},
      {"CREATE ALGORITHM=UNDEFINED DEFINER=`o``dd`@`%` SQL SECURITY DEFINER VIEW `v` AS select 1 AS `1`",
       "CREATE ALGORITHM=UNDEFINED SQL SECURITY DEFINER VIEW `v` AS select 1 AS `1`"},
      {"CREATE DEFINER='app'@'10.0.0.%' TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = 1",
       "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = 1"},
      {"CREATE DEFINER=app@localhost TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = 1",
       "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = 1"},
      {"CREATE VIEW v AS SELECT 'DEFINER=x' AS d", "CREATE VIEW v AS SELECT 'DEFINER=x' AS d"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripDefiner(c.in), c.out) << c.in;
}

TEST(Template, ReadsTheStructureWithoutCountersOrTrackingTriggers) {
  OVRIN_TEST_DATABASE(tdb);
  const std::string tracking = tracking::triggerNames("vendas").first;
  // The two rows move the counter to 3, so the server reports AUTO_INCREMENT=3 for this table; on
  // an empty table the check for its absence would prove nothing. The key of "itens" is (b, a),
  // against its column order, and "a_topo" sorts before "z_meio", the view it reads.
  tdb.Exec({"CREATE TABLE vendas (id INT PRIMARY KEY AUTO_INCREMENT, v INT)",
            "INSERT INTO vendas (v) VALUES (1), (2)", "CREATE TABLE itens (a INT, b INT, PRIMARY KEY (b, a))",
            "CREATE TABLE log (x INT)", "CREATE TABLE `com-hifen` (x INT PRIMARY KEY)",
            "CREATE TABLE base (y INT)", "CREATE VIEW z_meio AS SELECT y FROM base",
            "CREATE VIEW a_topo AS SELECT y FROM z_meio",
            "CREATE FUNCTION dobro(x INT) RETURNS INT DETERMINISTIC RETURN 2 * x",
            "CREATE TRIGGER loja_bi BEFORE INSERT ON itens FOR EACH ROW SET NEW.a = NEW.a + 1",
            "CREATE TRIGGER `" + tracking + "` BEFORE INSERT ON vendas FOR EACH ROW SET NEW.v = 0",
            // The agent's delete queue and delete tracking, when the template is a shop's copy.
            tracking::kDeletesTableSQL,
            tracking::DeleteTriggerSQL(tracking::deleteTriggerName("vendas"), "vendas",
                                       {{"id", tracking::KeyKind::kInteger}}),
            tracking::CascadeTriggerSQL(tracking::cascadeTriggerNames("vendas").second, "BEFORE UPDATE", "vendas",
                                        "SET @x = 1;")});
  std::vector<std::string> skipped;
  auto items = ReadTemplateDatabase(tdb.session(), &skipped);
  ASSERT_TRUE(items.has_value()) << items.error().message();
  std::vector<std::string> seen;
  for (const auto& it : *items) {
    seen.push_back(it.kind + " " + it.name);
    EXPECT_EQ(it.create_sql.find("DEFINER="), std::string::npos) << it.name;
    EXPECT_EQ(it.create_sql.find("AUTO_INCREMENT="), std::string::npos) << it.name;
  }
  // Fatal on a mismatch, because the checks below index into the items.
  ASSERT_EQ(seen,
            (std::vector<std::string>{"table base", "table com-hifen", "table itens", "table log", "table vendas",
                                      "function dobro", "view z_meio", "view a_topo", "trigger loja_bi"}))
      << "a view after the views it names";
  // Key columns come in the key's order, not the table's.
  EXPECT_EQ((*items)[2].primary_keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE((*items)[3].primary_keys.empty());
  EXPECT_EQ((*items)[5].drop_sql, "DROP FUNCTION IF EXISTS `dobro`");
  EXPECT_EQ((*items)[8].table, "itens");
  // The tracking objects are left out without being reported here.
  EXPECT_TRUE(skipped.empty());
}

}  // namespace
}  // namespace ovrin::hub::admin
