#include "schemadiscover/schemadiscover.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/testdb.h"

namespace ovrin::schemadiscover {
namespace {

TEST(Discovery, BaseTablesWithKeysInServerOrder) {
  OVRIN_TEST_DATABASE(tdb);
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
  for (const auto& t : found->items) tables.push_back(t.Table + "(" + fmt::format("{}", fmt::join(t.PrimaryKeys, ",")) + ")");
  EXPECT_EQ(tables, (std::vector<std::string>{"chave_estranha(col-x)", "com espaco(id)", "com-hifen(id)", "composta(b,a)",
                                              "parcial(loja,número)", "pedidos(id)"}));
  EXPECT_EQ(found->items[5].WherePending, "sinc_status = 0");
  EXPECT_EQ(found->items[5].OrderBy, "sinc_criado_em ASC");
  EXPECT_EQ(found->items[5].ErrorColumn, "sinc_erro_msg");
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
  EXPECT_EQ(found.error().warnings.size(), 2u);
}

TEST(BinaryColumns, OnlyBlobAndBinaryTypes) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec(
      {"CREATE TABLE t (id BINARY(16) PRIMARY KEY, vb VARBINARY(16), lb LONGBLOB, tb TINYBLOB, "
       "c CHAR(3) CHARACTER SET binary, t TEXT, v VARCHAR(9), bt BIT(3), j JSON, ch CHAR(2))"});
  auto set = BinaryColumnSet(tdb.session(), "t");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  // CHAR ... CHARACTER SET binary is reported by the server as BINARY.
  EXPECT_EQ(*set, (std::set<std::string>{"c", "id", "lb", "tb", "vb"}));
  auto missing = BinaryColumnSet(tdb.session(), "nao_existe");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  // Any name MySQL takes is looked up (quoted, as a bound value); one it cannot hold is refused.
  auto odd = BinaryColumnSet(tdb.session(), "x`; DROP");
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(odd->empty());
  auto bad = BinaryColumnSet(tdb.session(), "fim ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "nome de tabela inválido: fim ");
}

TEST(RowKey, OnlyWholeUniqueKeysOfNotNullColumns) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec(
      {"CREATE TABLE t (id INT PRIMARY KEY, loja INT NOT NULL, cod INT NOT NULL, email VARCHAR(20) NULL, "
       "UNIQUE KEY (loja, cod), UNIQUE KEY (email), KEY (cod))"});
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
  for (auto [name, as] : {std::pair{"t", "t"}, {"outra", "outra"}, {"OUTRA", "outra"}}) {
    auto one = TableColumns(tdb.session(), as);
    auto all = catalogue->Columns(name);
    ASSERT_EQ(all.size(), one->size()) << name;
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].name, (*one)[i].name);
      EXPECT_EQ(all[i].type, (*one)[i].type);
      EXPECT_EQ(all[i].bytes, (*one)[i].bytes);
      EXPECT_EQ(all[i].on_update, (*one)[i].on_update);
    }
  }
  EXPECT_EQ(catalogue->PrimaryKey("outra"), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(catalogue->Columns("nao_existe").empty());
}

}  // namespace
}  // namespace ovrin::schemadiscover
