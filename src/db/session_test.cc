/*
 * Runs the session layer against a real MariaDB server, mostly by writing rows and reading them
 * back over both the text and the binary protocol. The central check is that the two paths, one
 * parsing text cells and the other bound buffers, give equal result sets. Other cases provoke
 * failures and check the error text, code or stage, and that the session still serves statements
 * afterwards. Each database case builds its own tables first; the integer conversion case needs no
 * server.
 */
#include "db/session.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/testdb.h"

namespace ovrin::db {
namespace {

using K = Value::Kind;

TEST(Session, ValuesReadBackByKindOverBothProtocols) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec(
      {"CREATE TABLE v (id INT PRIMARY KEY, big BIGINT UNSIGNED, neg BIGINT, f FLOAT, d DOUBLE, "
       "dec1 DECIMAL(12,2), dt DATETIME, bin VARBINARY(8), txt TEXT, bits BIT(8), nul INT)",
       "INSERT INTO v VALUES (1, 18446744073709551615, -9223372036854775808, 1.1, 0.1, "
       "12.50, '2024-05-31 18:02:07', X'00FF', 'S\xC3\xA3o', b'101', NULL)"});
  auto text = tdb.session().Query("SELECT big, neg, f, d, dec1, dt, bin, txt, bits, nul FROM v");
  // The parameter matters less for the filter than for the route: Query sends a statement without
  // parameters as text and prepares one that has them.
  const Param one[] = {Param::Int(1)};
  auto prepared =
      tdb.session().Query("SELECT big, neg, f, d, dec1, dt, bin, txt, bits, nul FROM v WHERE id = ?", one);
  for (auto* rs : {&text, &prepared}) {
    ASSERT_TRUE(rs->has_value()) << rs->error().message();
    ASSERT_EQ((*rs)->rows.size(), 1u);
    const auto& r = (*rs)->rows[0];
    EXPECT_EQ(r[0].kind, K::kUInt);
    // This is 2^64-1, which fits only if the column's unsigned flag is honoured; parsed as signed
    // it would be out of range.
    EXPECT_EQ(r[0].u, 18446744073709551615ull);
    EXPECT_EQ(r[1].kind, K::kInt);
    EXPECT_EQ(r[1].i, INT64_MIN);
    EXPECT_EQ(r[2].kind, K::kFloat);
    // The float is held widened in a double, so it is narrowed before comparing: 1.1f widened is
    // not equal to the double 1.1.
    EXPECT_EQ(static_cast<float>(r[2].d), 1.1f);
    EXPECT_EQ(r[3].kind, K::kDouble);
    EXPECT_EQ(r[3].d, 0.1);
    EXPECT_EQ(r[4].bytes, "12.50");
    EXPECT_EQ(r[5].bytes, "2024-05-31 18:02:07");
    // The length is given because a plain literal would end at its leading zero byte.
    EXPECT_EQ(r[6].bytes, std::string("\x00\xFF", 2));
    EXPECT_EQ(r[7].bytes, "S\xC3\xA3o");
    // b'101' is 5, and a BIT(8) column arrives as one raw byte, not as digits.
    EXPECT_EQ(r[8].bytes, "\x05");
    EXPECT_TRUE(r[9].is_null());
    EXPECT_EQ((*rs)->columns.front(), "big");
  }
  // Equality covers every field of a Value, so the members a kind does not use must be zero or
  // empty on both paths.
  EXPECT_EQ(*text, *prepared) << "both protocols deliver the same values";

  // Dates and times arrive over the binary protocol as numbers and are written as the text
  // protocol writes them, to the last digit of fraction, limits and zero dates included.
  tdb.Exec({"SET SESSION sql_mode = ''",
            "CREATE TABLE tempos (id INT PRIMARY KEY, d DATE, dt DATETIME, dt3 DATETIME(3), dt6 DATETIME(6), "
            "ts TIMESTAMP(2) NULL, t TIME, t1 TIME(1), t6 TIME(6))",
            "INSERT INTO tempos VALUES "
            "(1, '2024-05-31', '2024-05-31 18:02:07', '2024-05-31 18:02:07.5', '2024-05-31 18:02:07.000001', "
            "'2024-05-31 18:02:07.99', '-838:59:59', '838:59:59.9', '-00:00:00.000001'), "
            "(2, '0000-00-00', '0000-00-00 00:00:00', '0000-00-00 00:00:00.000', '9999-12-31 23:59:59.999999', NULL, "
            "'00:00:00', '-01:02:03.4', '34:05:06.123456'), "
            "(3, '1000-01-01', '2024-02-30 00:00:00', NULL, '1970-01-01 00:00:00', '2038-01-19 03:14:07', "
            "'100:00:00', '09:08:07', '-100:00:00.5')",
            "SET SESSION sql_mode = DEFAULT"});
  // Neither call has parameters, so Query stays on the text protocol while QueryExact still
  // prepares the statement.
  auto text_times = tdb.session().Query("SELECT * FROM tempos ORDER BY id");
  auto exact_times = tdb.session().QueryExact("SELECT * FROM tempos ORDER BY id");
  ASSERT_TRUE(text_times.has_value() && exact_times.has_value());
  EXPECT_EQ(*text_times, *exact_times);
  // Hours of 100 or more are written unpadded, so 838 keeps its three digits; the minus comes from
  // the separate sign flag.
  EXPECT_EQ(exact_times->rows[0][6].bytes, "-838:59:59");
  // The column's three decimals decide the length: a zero fraction is written as 000000 and cut to
  // 000.
  EXPECT_EQ(exact_times->rows[1][3].bytes, "0000-00-00 00:00:00.000");
}

TEST(Session, BoundParametersCarryHostileTextAndLongValues) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE t (id INT PRIMARY KEY, s LONGTEXT, b LONGBLOB)"});
  const std::string hostile = "x'); DROP TABLE t; --";
  // Far above the 256-byte inline buffer, so reading it back takes the second fetch of the whole
  // column.
  const std::string long_text(100000, 'a');
  const Param row[] = {Param::Int(1), Param::Text(hostile), Param::Bytes(long_text)};
  auto ins = tdb.session().Exec("INSERT INTO t VALUES (?, ?, ?)", row);
  ASSERT_TRUE(ins.has_value()) << ins.error().message();
  EXPECT_EQ(*ins, 1u);
  // Searching by the same text shows that it was stored, and is compared, as plain data.
  const Param key[] = {Param::Text(hostile)};
  auto rs = tdb.session().Query("SELECT s, b FROM t WHERE s = ?", key);
  ASSERT_TRUE(rs.has_value());
  ASSERT_EQ(rs->rows.size(), 1u);
  EXPECT_EQ(rs->rows[0][0].bytes, hostile);
  EXPECT_EQ(rs->rows[0][1].bytes, long_text);
}

TEST(Session, ChangedRowsAndServerErrors) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE t (id INT PRIMARY KEY, s INT)", "INSERT INTO t VALUES (1,0),(2,1),(3,0)"});
  auto changed = tdb.session().Exec("UPDATE t SET s = 1");
  ASSERT_TRUE(changed.has_value());
  // Of three rows, row 2 already holds 1, so two change. The count would be 3 if the connection
  // asked for found rows instead of changed ones.
  EXPECT_EQ(*changed, 2u) << "rows already at 1 are not counted";
  auto bad = tdb.session().Query("SELECT nope FROM t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kDatabase);
  EXPECT_NE(bad.error().message().find("nope"), std::string::npos);
  // 1054 is the server's code for an unknown column.
  EXPECT_EQ(bad.error().code(), 1054);
}

TEST(Session, LoadDataLocalIsRefusedByTheClient) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE f (line TEXT)"});
  // The server allows it (local_infile is on by default); the agent's client never sends a file.
  auto loaded = tdb.session().Exec("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE f");
  EXPECT_FALSE(loaded.has_value());
  auto rows = tdb.session().Query("SELECT COUNT(*) FROM f");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->rows[0][0].i, 0);
}

TEST(Session, SessionVariablesStayOnTheSession) {
  OVRIN_TEST_DATABASE(tdb);
  // User variables live on the connection, so this holds only while both statements use the same
  // one.
  ASSERT_TRUE(tdb.session().Exec("SET @ovrin_sync_job = 1").has_value());
  auto rs = tdb.session().Query("SELECT @ovrin_sync_job");
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(rs->rows[0][0].i, 1);
}

TEST(Session, OpenFailsWithTheClientText) {
  auto server = testing::ServerSpec();
  ASSERT_TRUE(server.has_value()) << "private MariaDB server missing";
  ConnSpec spec = *server;
  spec.password = "errada";
  auto s = Session::Open(spec);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("Access denied"), std::string::npos) << s.error().message();
  // A port nobody listens on: the message names where it tried.
  spec.port = 1;
  auto closed = Session::Open(spec);
  ASSERT_FALSE(closed.has_value());
  // Open appends host and port only when the client's message does not already contain them
  // together.
  EXPECT_NE(closed.error().message().find(fmt::format("(servidor {}:1)", spec.host)), std::string::npos)
      << closed.error().message();
}

TEST(Value, IntegersOutsideTheirRangeAreErrorsNotZero) {
  EXPECT_EQ(*Value::Int(-7).ToInt64(), -7);
  Value big;
  big.kind = K::kUInt;
  big.u = 9223372036854775807ull;
  EXPECT_EQ(*big.ToInt64(), INT64_MAX);
  // One past INT64_MAX, the first unsigned value that has no signed form.
  big.u += 1;
  EXPECT_FALSE(big.ToInt64().has_value());
  // Bytes are refused even when they spell a number; nothing is parsed here.
  EXPECT_FALSE(Value::Bytes("12").ToInt64().has_value());
  EXPECT_FALSE(Value{}.ToInt64().has_value());
}

TEST(Session, ExactReadKeepsFloatsAndTellsWhereItFailed) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec(
      {"CREATE TABLE t (id INT PRIMARY KEY, f FLOAT)", "INSERT INTO t VALUES (1, 16777217), (2, 12345.67)"});
  auto text = tdb.session().Query("SELECT f FROM t ORDER BY id");
  auto exact = tdb.session().QueryExact("SELECT f FROM t ORDER BY id");
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  // 16777217 is 2^24+1, which single precision cannot hold, so the stored value is already
  // 16777216.
  EXPECT_EQ(static_cast<float>(exact->rows[0][0].d), 16777216.0f);
  EXPECT_EQ(static_cast<float>(exact->rows[1][0].d), 12345.67f);
  EXPECT_NE(static_cast<float>(text->rows[1][0].d), 12345.67f)
      << "the text protocol rounds FLOAT to six digits";
  // Starts at the opposite of the expected stage, so the check passes only if the call writes it.
  Session::Stage stage = Session::Stage::kRead;
  EXPECT_FALSE(tdb.session().QueryExact("SELECT nada FROM t", {}, &stage).has_value());
  EXPECT_EQ(stage, Session::Stage::kRun);
  // For id 1 the subquery gives one row, for id 2 it gives two, which is an error. The statement
  // therefore starts well and fails only while its rows are produced.
  EXPECT_FALSE(
      tdb.session()
          .QueryExact("SELECT id FROM t WHERE (SELECT t2.id FROM t t2 WHERE t2.id <= t.id) = 1 ORDER BY id",
                      {}, &stage)
          .has_value());
  EXPECT_EQ(stage, Session::Stage::kRead);
}

// Rows handed over one at a time are the rows a whole read gives: a NULL after a value, a long
// value after a short one (the row's buffers are reused), a read stopped midway, a read that fails
// after its first rows; the session serves the next statement after each.
TEST(Session, RowsReadOneAtATimeAreTheRowsReadWhole) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE t (id INT PRIMARY KEY, s LONGTEXT, f FLOAT, dt DATETIME(3))",
            "INSERT INTO t VALUES (1, 'a', 1.5, '2024-01-02 03:04:05.678'), (2, NULL, NULL, NULL), "
            "(3, REPEAT('x', 70000), 12345.67, '0000-00-00 00:00:00'), (4, '', 0, NULL)"});
  const char* sql = "SELECT * FROM t WHERE id > ? ORDER BY id";
  const Param zero[] = {Param::Int(0)};
  auto whole = tdb.session().QueryExact(sql, zero);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  ResultSet each;
  auto st = tdb.session().QueryExactEach(sql, zero, [&](const std::vector<std::string>& columns,
                                                        const std::vector<Value>& row) -> Status {
    each.columns = columns;
    // The row must be copied: the reader overwrites the same values for the next one.
    each.rows.push_back(row);
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(each.columns, whole->columns);
  // Row 2's NULLs must clear what row 1 left behind, and row 4's empty string must stay distinct
  // from NULL.
  EXPECT_EQ(each.rows, whole->rows);

  int seen = 0;
  // The error comes at the second of four rows, so two are still unread when the callback stops
  // the reading.
  st = tdb.session().QueryExactEach(sql, zero, [&](const auto&, const auto&) -> Status {
    return ++seen == 2 ? Fail("parou") : Status{};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "parou");
  EXPECT_EQ(seen, 2);
  // Unread rows would block the next statement on the connection; this passes because they were
  // drained.
  EXPECT_EQ(tdb.Column("SELECT CONCAT(COUNT(*)) FROM t"), std::vector<std::string>{"4"});

  seen = 0;
  st = tdb.session().QueryExactEach(
      "SELECT id FROM t WHERE (SELECT t2.id FROM t t2 WHERE t2.id <= t.id) = 1 ORDER BY id", {},
      [&](const auto&, const auto&) -> Status {
        ++seen;
        return {};
      });
  // Here the fetch itself fails, so the error is the server's and not the callback's.
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(tdb.Column("SELECT CONCAT(COUNT(*)) FROM t"), std::vector<std::string>{"4"});
}

}  // namespace
}  // namespace ovrin::db
