/*
 * Runs upsertBatch against a test database and judges it by what the tables hold afterwards. Each
 * test creates its own tables, feeds rows written as JSON text through Rows and reads the result
 * back with Read as plain strings. Between them they cover exact values, the edge of a declared
 * float range, the splitting into statements and the refusals, including what a failure leaves
 * behind.
 */
#include "syncpull/upsert.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/testdb.h"

namespace ovrin::syncpull {
namespace {

// The raw parser keeps numbers as written, so long integers and decimals reach the upsert digit
// for digit.
std::vector<Row> Rows(const std::string& json_array) {
  auto v = base::ParseRawJSON(json_array);
  EXPECT_TRUE(v.has_value()) << json_array;
  return v->items;
}

// Returns only the first column of each row, which is why the queries here join their columns into
// one text.
std::vector<std::string> Read(testing::TestDatabase& tdb, const std::string& sql) {
  auto rs = tdb.session().Query(sql);
  EXPECT_TRUE(rs.has_value()) << sql << ": " << rs.error().message();
  std::vector<std::string> out;
  for (const auto& r : rs->rows) out.push_back(r[0].bytes);
  return out;
}

// The counter belongs to this session and keeps growing, so a caller takes it before and after and
// uses the difference.
int64_t Executions(testing::TestDatabase& tdb) {
  auto rs = tdb.session().Query("SHOW SESSION STATUS LIKE 'Com_stmt_execute'");
  return std::stoll(rs->rows[0][1].bytes);
}

TEST(Upsert, EveryKindOfCellIsWrittenExactly) {
  OVRIN_TEST_DATABASE(tdb);
  // The row with the same id is already there, so the upsert must take its update path; the sinc_
  // values it holds differ from those sent and would show any overwriting.
  tdb.Exec(
      {"CREATE TABLE t (id BIGINT UNSIGNED PRIMARY KEY, grande BIGINT, preco DECIMAL(30,10), quando "
       "DATETIME(3), "
       "foto BLOB, nome VARCHAR(40), vazio INT, ativo TINYINT, marcado TEXT, f FLOAT, d DOUBLE, "
       "sinc_status TINYINT NOT NULL DEFAULT 0, sinc_criado_em DATETIME, sinc_erro_msg VARCHAR(500), `col-x` INT)",
       "INSERT INTO t (id, nome, sinc_status, sinc_criado_em, sinc_erro_msg) "
       "VALUES (18446744073709551615, 'antigo', 9, '2020-01-01 00:00:00', 'falhou')"});
  // The id is the largest unsigned 64-bit value, and 9007199254740993 is 2^53 + 1, which a double
  // cannot hold: a detour through floating point would change either one.
  auto rows =
      Rows(R"([{"id":18446744073709551615,"grande":9007199254740993,"preco":12345678901234567890.0123456789,)"
           R"("quando":"2024-05-01 13:45:00.123","foto":"$SYNC$B64$AP8=","nome":"P\u00e3o \ud83d\ude00",)"
           R"("vazio":null,"ativo":true,"marcado":"$SYNC$B64$YWJj","f":0.1,"d":0.30000000000000004,)"
           R"("sinc_status":1,"sinc_criado_em":"2099-01-01 00:00:00","sinc_erro_msg":"x","col-x":1}])");
  auto st = upsertBatch(tdb.session(), "t", {"id"}, rows);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(
      Read(tdb,
           "SELECT CONCAT_WS('|', id, grande, preco, quando, HEX(foto), nome, IFNULL(vazio, 'NULL'), ativo, "
           "marcado, f, d, sinc_status, sinc_criado_em, sinc_erro_msg) FROM t"),
      (std::vector<std::string>{"18446744073709551615|9007199254740993|12345678901234567890.0123456789|"
                                "2024-05-01 13:45:00.123|00FF|P\xC3\xA3o \xF0\x9F\x98\x80|NULL|1|abc|0.1|"
                                "0.30000000000000004|9|2020-01-01 00:00:00|falhou"}))
      << "the tracking columns keep the local values";
}

// A FLOAT(M,D) holds the float nearest its declared maximum, which lies past it (99999999.99 is
// stored as 100000000): the restore writes such a value back as the maximum, which stores the same
// float, instead of having the whole table refused; a value further out is still refused.
TEST(Upsert, AFloatAtTheEdgeOfItsDeclaredRangeComesBackAsStored) {
  OVRIN_TEST_DATABASE(tdb);
  // Strict mode makes an out-of-range number an error; without it the server would clip the value
  // with a warning and the test would prove nothing. loja stands for the shop's table, filled by
  // the server itself.
  tdb.Exec({"SET SESSION sql_mode = 'STRICT_ALL_TABLES'",
            "CREATE TABLE loja (id INT PRIMARY KEY, f FLOAT(10,2), g FLOAT(10,2), d DOUBLE(12,2), n FLOAT(4,0))",
            "INSERT INTO loja VALUES (1, 99999999.99, -99999999.99, 9999999999.99, 9999), (2, 0.5, NULL, -1.25, -9999)",
            "CREATE TABLE t LIKE loja"});
  // The values as the push sends them: FLOAT read exactly, as the shortest text of the float.
  auto st = upsertBatch(tdb.session(), "t", {"id"},
                        Rows(R"([{"id":1,"f":100000000,"g":-100000000,"d":9999999999.99,"n":9999},)"
                             R"({"id":2,"f":0.5,"g":null,"d":-1.25,"n":-9999}])"));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const std::string cells = "SELECT CONCAT_WS('|', id, f, IFNULL(g, 'NULL'), d, n) FROM {} ORDER BY id";
  EXPECT_EQ(Read(tdb, fmt::format(fmt::runtime(cells), "t")), Read(tdb, fmt::format(fmt::runtime(cells), "loja")));
  // Compares the stored floats rather than their printed form. The operator <=> treats NULL as
  // equal to NULL, so row 2, whose g is NULL, still counts.
  EXPECT_EQ(Read(tdb, "SELECT CONCAT(COUNT(*)) FROM t JOIN loja USING (id) WHERE t.f <=> loja.f AND t.g <=> loja.g"),
            std::vector<std::string>{"2"});
  // Twice the declared maximum lies far beyond the slack of about 100, so the value is sent as it
  // is and the server's own error comes back.
  auto far = upsertBatch(tdb.session(), "t", {"id"}, Rows(R"([{"id":3,"f":200000000,"g":0,"d":0,"n":0}])"));
  ASSERT_FALSE(far.has_value()) << "a value no float rounding explains";
  EXPECT_NE(far.error().message().find("Out of range"), std::string::npos) << far.error().message();
}

TEST(Upsert, ChunksChecksAndRefusals) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE t (id INT PRIMARY KEY, v INT)", "CREATE TABLE k (a INT, b INT, PRIMARY KEY (a, b))",
            "CREATE TABLE s (sinc_id INT PRIMARY KEY, v INT)"});
  std::string many = "[";
  for (int i = 1; i <= 250; ++i) many += fmt::format("{}{{\"id\":{},\"v\":{}}}", i > 1 ? "," : "", i, i);
  many += "]";
  const int64_t before = Executions(tdb);
  ASSERT_TRUE(upsertBatch(tdb.session(), "t", {"id"}, Rows(many)).has_value());
  // The query for max_allowed_packet is not part of this count.
  EXPECT_EQ(Executions(tdb) - before, 1 + 3) << "one catalogue query, then 100 + 100 + 50 rows";
  // The values 1 to 250 add up to 250 * 251 / 2 = 31375, so a lost or doubled row would show.
  EXPECT_EQ(Read(tdb, "SELECT CONCAT(COUNT(*), '|', SUM(v)) FROM t"),
            (std::vector<std::string>{"250|31375"}));
  ASSERT_TRUE(upsertBatch(tdb.session(), "t", {"id"}, Rows(R"([{"id":1,"v":-1}])")).has_value());
  EXPECT_EQ(Read(tdb, "SELECT CONCAT(v) FROM t WHERE id = 1"), (std::vector<std::string>{"-1"}))
      << "overwritten";

  // The same key comes twice in one statement, which a plain INSERT would reject as a duplicate.
  ASSERT_TRUE(
      upsertBatch(tdb.session(), "k", {"a", "b"}, Rows(R"([{"a":1,"b":2},{"a":1,"b":2}])")).has_value())
      << "every column a key column: INSERT IGNORE";
  EXPECT_TRUE(upsertBatch(tdb.session(), "t", {"id"}, {}).has_value());

  // Rows that carry an id use 900 or above, which the 250 rows written earlier do not reach, so
  // one count after the loop shows whether any case wrote something. Messages are compared whole,
  // which also pins the table and column they name.
  struct Bad {
    const char* name;
    const char* table;
    std::vector<std::string> keys;
    const char* rows;
    const char* error;
  } bad[] = {
      {"a column more",
       "t",
       {"id"},
       R"([{"id":900,"v":1},{"id":901,"v":1,"w":2}])",
       "linhas do lote com colunas diferentes na tabela t"},
      {"a column less",
       "t",
       {"id"},
       R"([{"id":900,"v":1},{"id":901}])",
       "linhas do lote com colunas diferentes na tabela t"},
      {"key missing", "t", {"id"}, R"([{"v":1}])", "falta coluna PK id na tabela t"},
      {"key named sinc_",
       "s",
       {"sinc_id"},
       R"([{"sinc_id":1,"v":1}])",
       "falta coluna PK sinc_id na tabela s"},
      {"a list in a cell",
       "t",
       {"id"},
       R"([{"id":900,"v":[1]}])",
       "coluna v: valor JSON não suportado (lista ou objeto)"},
      {"a name MySQL cannot hold",
       "t ",
       {"id"},
       R"([{"id":900}])",
       "ler colunas binárias de t : nome de tabela inválido: t "},
  };
  for (const auto& c : bad) {
    auto st = upsertBatch(tdb.session(), c.table, c.keys, Rows(c.rows));
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(Read(tdb, "SELECT CONCAT(COUNT(*)) FROM t WHERE id >= 900"), (std::vector<std::string>{"0"}))
      << "a refused page writes nothing";

  // Members in another order, or repeated, name the same columns; a value that cannot be bound in
  // the second chunk leaves the first chunk written.
  ASSERT_TRUE(upsertBatch(tdb.session(), "t", {"id"},
                          Rows(R"([{"id":1000,"v":1},{"v":2,"id":1001},{"id":1002,"v":0,"v":3,"sinc_status":1}])"))
                  .has_value());
  // The second row is found through its own cell list, and the third keeps the later v and loses
  // sinc_status before its columns are compared.
  EXPECT_EQ(Read(tdb, "SELECT GROUP_CONCAT(v ORDER BY id) FROM t WHERE id >= 1000"),
            (std::vector<std::string>{"1,2,3"}));
  // Id 2120 is row 120 counting from 0, so it falls in the second statement of 100.
  std::string broken = "[";
  for (int i = 2000; i < 2150; ++i)
    broken += fmt::format("{}{{\"id\":{},\"v\":{}}}", i > 2000 ? "," : "", i, i == 2120 ? "{}" : "1");
  broken += "]";
  auto st = upsertBatch(tdb.session(), "t", {"id"}, Rows(broken));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "coluna v: valor JSON não suportado (lista ou objeto)");
  // Ids 2000 to 2099 remain; the twenty good rows ahead of the bad one in its statement, 2100 to
  // 2119, are not written.
  EXPECT_EQ(Read(tdb, "SELECT CONCAT(COUNT(*)) FROM t WHERE id >= 2000"), (std::vector<std::string>{"100"}));
}

}  // namespace
}  // namespace ovrin::syncpull
