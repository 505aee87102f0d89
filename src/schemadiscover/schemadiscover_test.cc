/*
 * Runs discovery, the column readers, the row-key check and the schema stamp against a live test
 * database. Each test creates its tables with tdb.Exec, passes tdb.session() to the functions and
 * compares the results with exact names and messages. Later tests also set the whole-catalogue
 * reading against the one-table reading, and the JSON forms against the values they were made
 * from.
 */
#include "schemadiscover/schemadiscover.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/testdb.h"

namespace ovrin::schemadiscover {
namespace {

TEST(Discovery, BaseTablesWithKeysInServerOrder) {
  OVRIN_TEST_DATABASE(tdb);
  // The tables are created out of alphabetical order, so the expected list holds only if the query
  // sorts them.
  tdb.Exec({"CREATE TABLE pedidos (id INT PRIMARY KEY)",
            "CREATE TABLE composta (a INT, b INT, c INT, PRIMARY KEY (b, a))",
            "CREATE TABLE sem_chave (x INT)", "CREATE TABLE `com espaco` (id INT PRIMARY KEY)",
            "CREATE TABLE `com-hifen` (id INT PRIMARY KEY)",
            "CREATE TABLE chave_estranha (`col-x` INT PRIMARY KEY)",
            // Part of the key is usable, part is not: marking by the usable part would mark rows
            // that share it and were never sent.
            "CREATE TABLE parcial (loja INT, `número` INT, PRIMARY KEY (loja, `número`))",
            "CREATE VIEW v_pedidos AS SELECT id FROM pedidos",
            // The agent's own delete queue is no shop table.
            tracking::kDeletesTableSQL});
  auto found = DiscoverTableSpecs(tdb.session());
  ASSERT_TRUE(found.has_value()) << found.error().error.message();
  // Names of any kind MySQL allows, of tables and of key columns, are found.
  std::vector<std::string> tables;
  // Writing each table as name(keys) lets one comparison check the order of tables and of key
  // columns: composta declares a before b but its key is (b, a), hence "composta(b,a)".
  for (const auto& t : found->items) tables.push_back(t.Table + "(" + fmt::format("{}", fmt::join(t.PrimaryKeys, ",")) + ")");
  EXPECT_EQ(tables, (std::vector<std::string>{"chave_estranha(col-x)", "com espaco(id)", "com-hifen(id)", "composta(b,a)",
                                              "parcial(loja,número)", "pedidos(id)"}));
  // Index 5 is pedidos, the last of the six in name order.
  EXPECT_EQ(found->items[5].WherePending, "sinc_status = 0");
  EXPECT_EQ(found->items[5].OrderBy, "sinc_criado_em ASC");
  EXPECT_EQ(found->items[5].ErrorColumn, "sinc_erro_msg");
  // Neither the view nor the delete queue may add a line here: the first is no base table, the
  // second is passed over in silence.
  EXPECT_EQ(found->warnings, (std::vector<std::string>{"Ignorada (sem PRIMARY KEY): sem_chave"}));
  EXPECT_EQ(found->left_out, (std::vector<LeftOut>{{"sem_chave", "sem PRIMARY KEY"}})) << "every table left out is named";
  auto names = DiscoverInstallTableNames(tdb.session());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->items.size(), 6u);
}

TEST(Discovery, NoKeyedTableFailsWithWarnings) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE a (x INT)", "CREATE TABLE b (y INT)"});
  auto found = DiscoverTableSpecs(tdb.session());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().error.message(), "nenhuma tabela BASE TABLE com chave primária no banco local");
  // The failure still carries one warning for each of the two tables without a key.
  EXPECT_EQ(found.error().warnings.size(), 2u);
}

TEST(BinaryColumns, OnlyBlobAndBinaryTypes) {
  OVRIN_TEST_DATABASE(tdb);
  // The last five columns must stay out, as their reported types are none of the six byte types;
  // text kinds are not bytes even when they are large.
  tdb.Exec(
      {"CREATE TABLE t (id BINARY(16) PRIMARY KEY, vb VARBINARY(16), lb LONGBLOB, tb TINYBLOB, "
       "c CHAR(3) CHARACTER SET binary, t TEXT, v VARCHAR(9), bt BIT(3), j JSON, ch CHAR(2))"});
  auto set = BinaryColumnSet(tdb.session(), "t");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  // CHAR ... CHARACTER SET binary is reported by the server as BINARY.
  EXPECT_EQ(*set, (std::set<std::string>{"c", "id", "lb", "tb", "vb"}));
  // A table that does not exist gives no catalogue rows, which is an empty set and not an error.
  auto missing = BinaryColumnSet(tdb.session(), "nao_existe");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  // Any name MySQL takes is looked up (quoted, as a bound value); one it cannot hold is refused.
  auto odd = BinaryColumnSet(tdb.session(), "x`; DROP");
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(odd->empty());
  // The trailing space is enough to refuse the name, and that happens before any query is sent.
  auto bad = BinaryColumnSet(tdb.session(), "fim ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "nome de tabela inválido: fim ");
}

TEST(RowKey, OnlyWholeUniqueKeysOfNotNullColumns) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec(
      {"CREATE TABLE t (id INT PRIMARY KEY, loja INT NOT NULL, cod INT NOT NULL, email VARCHAR(20) NULL, "
       "UNIQUE KEY (loja, cod), UNIQUE KEY (email), KEY (cod))"});
  // {"cod", "loja"} reverses the order of its index and still counts. {"email"} fails because its
  // unique column takes NULL, {"cod"} because its only index of its own is not unique, {"id",
  // "loja"} because it is more than a key, and {"id", "id"} because it repeats a column.
  struct Case {
    std::vector<std::string> columns;
    bool key;
  } cases[] = {
      {{"id"}, true},     {{"ID"}, true},   {{"cod", "loja"}, true}, {{"loja"}, false},
      {{"email"}, false}, {{"cod"}, false}, {{"id", "loja"}, false}, {{"id", "id"}, false},
  };
  for (const auto& c : cases) {
    auto r = IsRowKey(tdb.session(), "t", c.columns);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.key) << fmt::format("{}", fmt::join(c.columns, ","));
  }
}

TEST(TableColumns, ByteAndOnUpdateColumns) {
  OVRIN_TEST_DATABASE(tdb);
  // criado_em has the current time only as its default, which must not be taken for ON UPDATE.
  tdb.Exec(
      {"CREATE TABLE t (id INT PRIMARY KEY, foto BLOB, atualizado_em TIMESTAMP NOT NULL DEFAULT "
       "CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, criado_em DATETIME DEFAULT CURRENT_TIMESTAMP)"});
  auto cols = TableColumns(tdb.session(), "t");
  ASSERT_TRUE(cols.has_value()) << cols.error().message();
  EXPECT_EQ(ByteColumns(*cols), (std::set<std::string>{"foto"}));
  EXPECT_EQ(OnUpdateColumns(*cols), (std::vector<std::string>{"atualizado_em"}));

  // The catalogue read once gives each table the same (a name in another case finds the table as
  // a server that folds names would).
  tdb.Exec({"CREATE TABLE outra (a VARBINARY(4), b INT, PRIMARY KEY (b, a))"});
  auto catalogue = Catalogue::Read(tdb.session());
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().message();
  // `name` is asked of the catalogue and `as` of the server. "OUTRA" goes through the catalogue's
  // search without regard to case, while the server is asked by the real name, since whether it
  // folds case depends on its setup.
  for (auto [name, as] : {std::pair{"t", "t"}, {"outra", "outra"}, {"OUTRA", "outra"}}) {
    auto one = TableColumns(tdb.session(), as);
    auto all = catalogue->Columns(name);
    // This has to stop the test on a difference, because the loop uses one index for both lists.
    ASSERT_EQ(all.size(), one->size()) << name;
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].name, (*one)[i].name);
      EXPECT_EQ(all[i].type, (*one)[i].type);
      EXPECT_EQ(all[i].bytes, (*one)[i].bytes);
      EXPECT_EQ(all[i].on_update, (*one)[i].on_update);
    }
  }
  // The key order differs from the column order, so a catalogue that sorted by column would fail
  // here.
  EXPECT_EQ(catalogue->PrimaryKey("outra"), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(catalogue->Columns("nao_existe").empty());
}

// A pass keeps its look at the catalogue while the stamp stays: every way the shop's software or
// a person can change a table, a column, a key or a trigger must move it.
TEST(SchemaStamp, EveryStatementThatChangesASchemaMovesIt) {
  OVRIN_TEST_DATABASE(tdb);
  // The trigger and the procedure are made before the first stamp, so that the case that calls
  // troca() counts only the drop inside it.
  tdb.Exec({"CREATE TABLE p (id INT PRIMARY KEY, v INT)", "CREATE TABLE q (id INT PRIMARY KEY)",
            "CREATE TRIGGER p_ai AFTER INSERT ON p FOR EACH ROW SET @x = 1",
            "CREATE PROCEDURE troca() DROP TRIGGER p_ai"});
  // The cases run in this order on one database and build on each other: q loses its key and gains
  // an index before it is renamed, and r is made before it is dropped.
  const struct {
    const char* name;
    std::vector<std::string> statements;
  } cases[] = {
      {"a trigger made", {"CREATE TRIGGER p_bu BEFORE UPDATE ON p FOR EACH ROW SET @y = 1"}},
      {"a trigger dropped from a procedure", {"CALL troca()"}},
      {"a column added by a prepared statement",
       {"PREPARE s FROM 'ALTER TABLE p ADD COLUMN w INT'", "EXECUTE s", "DEALLOCATE PREPARE s"}},
      {"a column changed", {"ALTER TABLE p MODIFY v BIGINT"}},
      {"the primary key dropped", {"DROP INDEX `PRIMARY` ON q"}},
      {"a key made", {"CREATE UNIQUE INDEX qi ON q (id)"}},
      {"a table renamed", {"RENAME TABLE q TO q2"}},
      {"a table made", {"CREATE TABLE r (id INT PRIMARY KEY)"}},
      {"a table dropped", {"DROP TABLE r"}},
      {"run as dynamic SQL", {"EXECUTE IMMEDIATE 'CREATE TABLE r2 (id INT)'"}},
  };
  for (const auto& c : cases) {
    // A fresh stamp for each case, so that every change has to move the counts by itself and
    // cannot lean on an earlier one.
    auto before = ReadSchemaStamp(tdb.session());
    ASSERT_TRUE(before.has_value()) << c.name << ": " << before.error().message();
    ASSERT_FALSE(before->counts.empty()) << c.name;
    // Without this, a ChangedSince that always said yes would pass the whole loop.
    EXPECT_FALSE(before->ChangedSince(*before)) << c.name;
    for (const auto& statement : c.statements) tdb.Exec({statement});
    auto after = ReadSchemaStamp(tdb.session());
    ASSERT_TRUE(after.has_value()) << c.name;
    EXPECT_TRUE(after->ChangedSince(*before)) << c.name;
  }
  // A server that started again may have been changed while it was down.
  SchemaStamp earlier{1000, {{"com_alter_table", 3}}}, restarted{10, {{"com_alter_table", 3}}};
  // Both stamps count 3, so only the uptime, 10 against 1000, can decide.
  EXPECT_TRUE(restarted.ChangedSince(earlier));
  EXPECT_FALSE(earlier.ChangedSince(earlier));
  EXPECT_TRUE(SchemaStamp{}.ChangedSince(SchemaStamp{})) << "a server that counts nothing vouches for nothing";
  auto again = SchemaStamp::FromJSON(earlier.ToJSON());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->ChangedSince(earlier));
  // An uptime given as text is refused rather than read as zero.
  EXPECT_FALSE(SchemaStamp::FromJSON(base::Json{{"uptime", "x"}, {"contagens", base::Json::object()}}).has_value());
}

TEST(Catalogue, KeptAsJSONReadsBackTheSame) {
  OVRIN_TEST_DATABASE(tdb);
  // One table covers what the JSON has to keep: a name with a space, a key column with a hyphen, a
  // byte column, an ON UPDATE column and a character set.
  tdb.Exec({"CREATE TABLE `itens venda` (a INT, `b-2` VARBINARY(8), c TIMESTAMP NULL ON UPDATE CURRENT_TIMESTAMP, "
            "d VARCHAR(10) CHARACTER SET latin1, PRIMARY KEY (`b-2`, a))",
            "CREATE TABLE sem_chave (x BLOB)"});
  auto read = Catalogue::Read(tdb.session());
  ASSERT_TRUE(read.has_value());
  auto back = Catalogue::FromJSON(read->ToJSON());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->BaseTables(), read->BaseTables());
  // Comparing the JSON also covers every key and column field without naming them one by one.
  EXPECT_EQ(back->ToJSON(), read->ToJSON());
  EXPECT_EQ(back->PrimaryKey("itens venda"), (std::vector<std::string>{"b-2", "a"}));
  // Asked in capitals, to show that a catalogue read back still finds names without regard to
  // case.
  const auto columns = back->Columns("ITENS VENDA");
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_TRUE(columns[1].bytes);
  EXPECT_TRUE(columns[2].on_update);
  EXPECT_EQ(columns[3].charset, "latin1");
  // In turn: an array where an object is expected, a number among the table names, and a column
  // with three values instead of seven.
  for (const char* bad : {R"([])", R"({"tabelas":[1],"chaves":{},"colunas":{}})",
                          R"({"tabelas":[],"chaves":{},"colunas":{"t":[["a","int",false]]}})"}) {
    auto damaged = Catalogue::FromJSON(base::Json::parse(bad));
    ASSERT_FALSE(damaged.has_value()) << bad;
    EXPECT_EQ(damaged.error().message(), "catálogo guardado inválido") << bad;
  }
}

}  // namespace
}  // namespace ovrin::schemadiscover
