/*
 * Fixes the rules for reading connection text, choosing the password and choosing the tables of a
 * run. The parsing and password tests need no server, while the last test creates tables in a test
 * database. The password test changes the process environment, so it clears the key variable both
 * before and after its checks.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "cipher/cipher.h"
#include "config/config.h"
#include "tests/support/testdb.h"
#include "platform/env.h"

namespace ovrin::config {
namespace {

// The rows cover key names in any case, spaces around names and values, bad ports that leave 3306,
// a repeated host where the later one wins, and pieces without a name or an "=" that are skipped.
TEST(ParseMySQLDSN, AcceptedTexts) {
  struct Case {
    const char* dsn;
    std::string host;
    unsigned port;
    std::string db;
  } cases[] = {
      {"mysql:host=127.0.0.1;dbname=loja", "127.0.0.1", 3306, "loja"},
      {"MYSQL: Host = db1 ; PORT = 3307 ; Database = loja ; charset=utf8mb4", "db1", 3307, "loja"},
      {"mysql:host=h;port=0;dbname=d", "h", 3306, "d"},
      {"mysql:host=h;port=-5;dbname=d", "h", 3306, "d"},
      {"mysql:host=h;port=abc;dbname=d", "h", 3306, "d"},
      {"mysql:host=a;host=b;dbname=d", "b", 3306, "d"},
      {"pdo://host=h;dbname=d", "h", 3306, "d"},
      {"host=h;;=x;novalue;dbname=d", "h", 3306, "d"},
  };
  for (const auto& c : cases) {
    auto t = parseMySQLDSN(c.dsn);
    ASSERT_TRUE(t.has_value()) << c.dsn << ": " << t.error().message();
    EXPECT_EQ(t->host, c.host) << c.dsn;
    EXPECT_EQ(t->port, c.port) << c.dsn;
    EXPECT_EQ(t->dbname, c.db) << c.dsn;
  }
}

// Each refused text lacks a host or a database name. The messages begin after "mysql:", because
// the prefix is removed before the text is quoted.
TEST(ParseMySQLDSN, RefusedTexts) {
  EXPECT_EQ(parseMySQLDSN("  ").error().message(), "DSN MySQL vazio");
  EXPECT_EQ(parseMySQLDSN("mysql:host=h;port=3307").error().message(),
            "DSN MySQL inválido: host=h;port=3307");
  EXPECT_EQ(parseMySQLDSN("dbname=d").error().message(), "DSN MySQL inválido: dbname=d");
  // A password inside the text is never shown.
  EXPECT_EQ(parseMySQLDSN("mysql:host=h;user=u;Password=s3cr3t;pwd = x").error().message(),
            "DSN MySQL inválido: host=h;user=u;Password=***;pwd =***");
  EXPECT_EQ(parseMySQLDSN("mysql://loja:s3cr3t@h/loja").error().message(),
            "DSN MySQL inválido: //loja:***@h/loja");
}

TEST(ResolvePassword, Rules) {
  // A key already set where the tests run would hide the missing-key error expected below.
  platform::UnsetEnv("PENDREL_SECRET_KEY");
  Config c;
  EXPECT_EQ(c.ResolvePassword().error().message(),
            "senha MySQL local ausente (password ou password_encrypted)");
  c.LocalPDO.Password = "  ";
  EXPECT_EQ(*c.ResolvePassword(), "  ") << "not trimmed";
  c.LocalPDO.PasswordEncrypted = " AAAA ";
  EXPECT_EQ(c.ResolvePassword().error().message(),
            "defina cipher_secret_key ou PENDREL_SECRET_KEY para password_encrypted")
      << "the plain password is not tried";
  c.CipherSecretKey = "k";
  // The error moves from the missing key to the decryption step, which shows that the key was
  // found and used.
  EXPECT_EQ(c.ResolvePassword().error().message(), "password_encrypted inválido");
  platform::SetEnv("PENDREL_SECRET_KEY", " k2 ");
  // A key of spaces only counts as absent. Were the environment not consulted, the missing-key
  // message would come back here.
  c.CipherSecretKey = "  ";
  EXPECT_EQ(c.ResolvePassword().error().message(), "password_encrypted inválido") << "key from environment";
  platform::UnsetEnv("PENDREL_SECRET_KEY");
}

TEST(Connection, SpecAndDisplayName) {
  Config c;
  c.LocalPDO.DSN = "mysql:host=db;port=3307;dbname=loja";
  auto spec = c.MySQLDSN("u", "p");
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->host, "db");
  EXPECT_EQ(spec->port, 3307u);
  EXPECT_EQ(spec->database, "loja");
  EXPECT_EQ(spec->user, "u");
  EXPECT_EQ(spec->password, "p");
  // MySQLDSN does not set the time limit, so this checks the default of ConnSpec.
  EXPECT_EQ(spec->read_timeout_s, 0);
  EXPECT_EQ(c.LocalDatabaseName(), "loja");
  c.LocalPDO.DBName = " outra ";
  EXPECT_EQ(c.LocalDatabaseName(), "outra");
  c.LocalPDO.DBName = "";
  // "lixo" has no "=", so no host is found: the display name falls back to empty, while MySQLDSN
  // reports the failure.
  c.LocalPDO.DSN = "lixo";
  EXPECT_EQ(c.LocalDatabaseName(), "");
  EXPECT_FALSE(c.MySQLDSN("u", "p").has_value());
}

TEST(ResolveTables, ConfiguredOrDiscovered) {
  OVRIN_TEST_DATABASE(tdb);
  // The key order (b, a) differs from the column order (a, b), so the checks below show that key
  // order is what is kept. The second table has no primary key and must end as a warning.
  tdb.Exec({"CREATE TABLE b_itens (a INT, b INT, PRIMARY KEY (b, a))", "CREATE TABLE a_sem (x INT)"});
  Config c;
  c.SyncAllTables = true;
  auto run = c.ResolveRunTables(tdb.session());
  ASSERT_TRUE(run.has_value()) << run.error().error.message();
  ASSERT_EQ(run->tables.size(), 1u);
  EXPECT_EQ(run->tables[0].Table, "b_itens");
  EXPECT_EQ(run->tables[0].PrimaryKey, "b");
  EXPECT_EQ(run->tables[0].PrimaryKeys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(run->warnings, std::vector<std::string>{"Ignorada (sem PRIMARY KEY): a_sem"});
  auto install = c.ResolveInstallTables(tdb.session());
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(install->tables, std::vector<std::string>{"b_itens"});

  c.SyncAllTables = false;
  // Neither "x" nor "y" was created in the database, so these names can only come from the
  // configured lists.
  c.Tables = {TableSpec{"x", "id", {"id"}, "sinc_status = 0", "sinc_criado_em ASC", "sinc_erro_msg"}};
  c.SyncInstallTables = {"y"};
  EXPECT_EQ(c.ResolveRunTables(tdb.session())->tables.at(0).Table, "x");
  EXPECT_EQ(c.ResolveInstallTables(tdb.session())->tables, std::vector<std::string>{"y"});
}

}  // namespace
}  // namespace ovrin::config
