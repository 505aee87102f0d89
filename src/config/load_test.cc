/*
 * Pins down how the bytes of a config.json turn into a Config or into an exact error message. Most
 * tests send text through LoadText, which writes it to a fresh folder and runs Load on that
 * folder; a few call decodeConfigJSONBytes or decodeConfig directly to check one stage alone.
 * Tables of cases carry the inputs, and a failure prints the case name or the input. Messages are
 * mostly compared as whole strings, so changing their wording breaks these tests.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "config/config.h"
#include "tests/support/tempdir.h"

namespace ovrin::config {
namespace {

using testing::TempDir;

// The blanks around pedidos are deliberate: the encoding test expects the table name back without
// them.
const char* kValid = R"({
  "local_pdo": {"dsn": "mysql:host=127.0.0.1;dbname=loja", "user": "u", "password": "p"},
  "api": {"base_url": "https://api.exemplo", "empresa_vok_codigo": 7, "empresa_sync_token": "tok"},
  "tables": [{"table": " pedidos ", "primary_key": "id"}]
})";

// The folder lives only for this call, so Load has to read everything it needs before returning.
// No script is involved, since config.json is always present here.
Result<Config> LoadText(const std::string& text) {
  TempDir kit;
  kit.Write("config.json", text);
  return Load(kit.path());
}

// Each character becomes its own byte followed by a zero byte, low byte first, after the FF FE
// mark. That is valid UTF-16 only for ASCII input; a multi-byte UTF-8 character would be split
// into wrong units.
std::string ToUTF16LE(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The same document must load as plain UTF-8, as UTF-8 with a byte order mark, and as UTF-16LE.
// The last check passes the length 8 explicitly because its bytes contain a zero: D83D DE00 joins
// into one four-byte UTF-8 character, and the lone D800 becomes the replacement character EF BF
// BD.
TEST(Load, EncodingsOfConfigJson) {
  for (const std::string& bytes :
       {std::string(kValid), "\xEF\xBB\xBF" + std::string(kValid), ToUTF16LE(kValid)}) {
    auto c = LoadText(bytes);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->Tables.at(0).Table, "pedidos");
  }
  // ToUTF16LE yields an even number of bytes, so one more leaves half a code unit, which is an
  // error rather than a dropped tail.
  auto odd = LoadText(ToUTF16LE(kValid) + "x");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(), "config.json: encoding UTF-16 inválido");
  // A mark with no code units after it is refused too. The decoder's own message has no file name;
  // the "config.json: " seen above is added on the way through Load.
  EXPECT_EQ(decodeConfigJSONBytes("\xFF\xFE").error().message(), "encoding UTF-16 inválido");
  // Surrogate pair and an unpaired surrogate.
  EXPECT_EQ(*decodeConfigJSONBytes(std::string("\xFF\xFE\x3D\xD8\x00\xDE\x00\xD8", 8)),
            "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

// Keys match without regard to case, so Port and port are the same field and 3308 replaces 3307. A
// null leaves the string empty, and unknown keys are skipped whatever they hold, both at the top
// level and inside a section.
TEST(Load, DecodingRules) {
  auto c = decodeConfig(R"({"LOCAL_PDO": {"Port": 3307, "port": 3308, "dsn": null, "extra": [1]},
                            "Batch_Limit": 9, "desconhecida": {"x": 1}})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->LocalPDO.Port, 3308) << "later key wins";
  EXPECT_EQ(c->BatchLimit, 9);
  EXPECT_EQ(c->LocalPDO.DSN, "");
  // Values of the wrong JSON type are refused, not converted: a quoted number, a fraction for an
  // integer, a quoted boolean, an object where a list belongs or the reverse, and a root that is
  // not an object.
  struct Bad {
    const char* json;
  } bad[] = {{R"({"local_pdo": {"port": "3306"}})"},
             {R"({"batch_limit": 1.5})"},
             {R"({"sync_all_tables": "true"})"},
             {R"({"tables": {"table": "x"}})"},
             {R"({"api": []})"},
             {R"([])"},
             {R"({"tables": [{"primary_keys": [1]}]})"}};
  for (const auto& b : bad) EXPECT_FALSE(decodeConfig(b.json).has_value()) << b.json;
  auto syntax = LoadText("{\"api\": ");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().message().rfind("config.json inválido: ", 0), 0u) << syntax.error().message();
}

TEST(Load, HostileConfigJson) {
  struct Case {
    const char* name;
    std::string text;
    // Compared whole, so a fragment of the input leaking into the message fails the case.
    std::string error;
  } cases[] = {
      // The text around a syntax error is where the secrets are: only its place is told.
      {"syntax error beside a secret",
       "{\"cipher_secret_key\": \"chave-super-secreta\",\n  \"local_pdo\": {\"password\": \"s3nh@\" \"x\"}}",
       "config.json inválido: erro de sintaxe JSON na linha 2, coluna 39"},
      {"text ends early", "{\"api\": ", "config.json inválido: erro de sintaxe JSON na linha 1, coluna 9"},
      {"nesting a few hundred thousand deep", std::string(300000, '['),
       "config.json inválido: JSON aninhado demais (mais de 512 níveis)"},
      {"NUL in a password", R"({"local_pdo": {"password": "certa\u0000errada"}})",
       "config.json inválido: caractere NUL não permitido em local_pdo.password"},
      {"NUL in a host", R"({"local_pdo": {"host": "127.0.0.1\u0000.evil"}})",
       "config.json inválido: caractere NUL não permitido em local_pdo.host"},
      {"NUL in a table list", R"({"sync_install_tables": ["a\u0000b"]})",
       "config.json inválido: caractere NUL não permitido em sync_install_tables[0]"},
  };
  for (const auto& c : cases) {
    auto r = LoadText(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // Guards the expected strings themselves: even if a case were edited to expect the value from
    // the first document, this would still fail.
    EXPECT_EQ(r.error().message().find("secreta"), std::string::npos) << c.name;
  }
  // Deep but sane nesting still reads.
  EXPECT_TRUE(base::ParseJSON(std::string(100, '[') + std::string(100, ']')).has_value());
  // Brackets inside a string are plain text. They open no arrays, so leaving them unclosed is no
  // error.
  EXPECT_TRUE(base::ParseJSON(R"({"a":"[[[[[[[[[[[[[[[["})").has_value());
}

// Covers values that Load fills in or pulls into range. Batch limits of 0 and -4 become 100 and
// 100000 becomes 5000; a pass budget of 3 rises to 10 and 999999 drops to 86400. Zero is not
// treated alike everywhere: for sync_verify_hours it is kept and means off, while for
// log_folder_max_mb it selects the default of 50.
TEST(Load, RunFlavourDefaultsAndFallbacks) {
  struct Case {
    const char* name;
    // Holds only the start of the object, ending after the brace or after a comma, because the
    // tail below supplies the rest. A new case without that final comma would be a syntax error.
    std::string json;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"batch 0", R"({"batch_limit":0,)", [](const Config& c) { EXPECT_EQ(c.BatchLimit, 100); }},
      {"batch negative", R"({"batch_limit":-4,)", [](const Config& c) { EXPECT_EQ(c.BatchLimit, 100); }},
      {"batch huge", R"({"batch_limit":100000,)", [](const Config& c) { EXPECT_EQ(c.BatchLimit, 5000); }},
      {"batch 5000", R"({"batch_limit":5000,)", [](const Config& c) { EXPECT_EQ(c.BatchLimit, 5000); }},
      {"pass budget default", R"({)", [](const Config& c) { EXPECT_EQ(c.SyncPassBudgetSeconds, 900); }},
      {"pass budget at least 10 s", R"({"sync_pass_budget_seconds":3,)",
       [](const Config& c) { EXPECT_EQ(c.SyncPassBudgetSeconds, 10); }},
      {"pass budget at most a day", R"({"sync_pass_budget_seconds":999999,)",
       [](const Config& c) { EXPECT_EQ(c.SyncPassBudgetSeconds, 86400); }},
      {"verification daily by default", R"({)", [](const Config& c) { EXPECT_EQ(c.SyncVerifyHours, 24); }},
      {"verification off", R"({"sync_verify_hours":0,)", [](const Config& c) { EXPECT_EQ(c.SyncVerifyHours, 0); }},
      {"verification at most yearly", R"({"sync_verify_hours":99999,)",
       [](const Config& c) { EXPECT_EQ(c.SyncVerifyHours, 8760); }},
      {"log folder 50 MiB by default", R"({"log_folder_max_mb":0,)",
       [](const Config& c) { EXPECT_EQ(c.LogFolderMaxMB, 50); }},
      {"log folder at most 10 GiB", R"({"log_folder_max_mb":999999,)",
       [](const Config& c) { EXPECT_EQ(c.LogFolderMaxMB, 10240); }},
      {"no tables means all", R"({)", [](const Config& c) { EXPECT_TRUE(c.SyncAllTables); }},
      {"all tables ignores bad entries", R"({"sync_all_tables":true,"tables":[{"table":"a b"}],)",
       [](const Config& c) { EXPECT_TRUE(c.SyncAllTables); }},
      {"table defaults",
       R"({"tables":[{"table":"t","primary_keys":[" ",""],"primary_key":" id ","error_column":"  "}],)",
       [](const Config& c) {
         const TableSpec& t = c.Tables.at(0);
         // The list " ", "" has no usable name, so the key comes from primary_key, trimmed from "
         // id " to "id".
         EXPECT_EQ(t.PrimaryKeys, std::vector<std::string>{"id"});
         EXPECT_EQ(t.PrimaryKey, "id");
         EXPECT_EQ(t.WherePending, "sinc_status = 0");
         EXPECT_EQ(t.OrderBy, "sinc_criado_em ASC");
         // A column name made only of blanks counts as not given and gets the default.
         EXPECT_EQ(t.ErrorColumn, "sinc_erro_msg");
       }},
      {"64-character key", R"({"tables":[{"table":"t","primary_key":")" + std::string(64, 'k') + R"("}],)",
       [](const Config& c) { EXPECT_EQ(c.Tables.at(0).PrimaryKey.size(), 64u); }},
  };
  // The smallest connection and API settings that pass Load, plus the closing brace, so each case
  // shows just the setting it is about.
  const std::string tail =
      R"("local_pdo":{"dsn":"mysql:host=h;dbname=d"},"api":{"base_url":"u","empresa_vok_codigo":1,"empresa_sync_token":"t"}})";
  for (const auto& c : cases) {
    auto cfg = LoadText(c.json + tail);
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().message();
    c.check(*cfg);
  }
}

// With no dsn, one is built from host and dbname, and port 0 turns into 3306. Code 0 counts as
// missing, so vok_codigo supplies 7. The blank sync_token is passed over for token, whose value
// keeps its blanks: trimming decides only whether a token is there.
TEST(Load, RunFlavourConnectionAndWebFallbacks) {
  auto c = LoadText(R"({"local_pdo":{"host":"db","dbname":"loja","port":0},
    "api":{"base_url":"u","empresa_vok_codigo":0,"vok_codigo":7,"sync_token":"  ","token":" tk "}})");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->LocalPDO.DSN, "mysql:host=db;port=3306;dbname=loja;charset=utf8mb4");
  EXPECT_EQ(c->API.EmpresaVokCodigo, 7);
  EXPECT_EQ(c->API.EmpresaSyncToken, " tk ") << "copied untrimmed";
}

TEST(Load, RunFlavourFailures) {
  // This fragment and pdo are bare members without outer braces, so each case below can join them
  // with its own part into one object.
  const std::string api = R"("api":{"base_url":"u","empresa_vok_codigo":1,"empresa_sync_token":"t"})";
  const std::string pdo = R"("local_pdo":{"dsn":"x"})";
  // One message serves every missing required setting, so it doesn't tell which one was absent. A
  // host without dbname ends here as well, since no DSN can be built from it.
  const std::string incomplete =
      "config incompleta: dsn, api.base_url, empresa_vok_codigo e empresa_sync_token";
  // Table errors carry the entry's position counted from 0: the bad key "a-b" sits in the second
  // entry and is reported as tables[1]. The 65-character key is the partner of the 64-character
  // one accepted above, which fixes the limit between them.
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  } cases[] = {
      {"both codes 0", R"({"local_pdo":{"dsn":"x"},"api":{"base_url":"u","empresa_sync_token":"t"}})",
       incomplete},
      {"host without dbname", R"({"local_pdo":{"host":"h"},)" + api + "}", incomplete},
      {"no base_url", R"({"local_pdo":{"dsn":"x"},"api":{"empresa_vok_codigo":1,"empresa_sync_token":"t"}})",
       incomplete},
      {"no key", "{" + pdo + "," + api + R"(,"tables":[{"table":"t"}]})",
       "tables[0]: informe table e primary_key ou primary_keys"},
      {"bad key column",
       "{" + pdo + "," + api +
           R"(,"tables":[{"table":"t","primary_key":"id"},{"table":"u","primary_keys":["a-b"]}]})",
       "tables[1]: identificador SQL inválido na PK: a-b"},
      {"key with space", "{" + pdo + "," + api + R"(,"tables":[{"table":"t","primary_key":"i d"}]})",
       "tables[0]: identificador SQL inválido na PK: i d"},
      {"65-character key",
       "{" + pdo + "," + api + R"(,"tables":[{"table":"t","primary_key":")" + std::string(65, 'k') +
           R"("}]})",
       "tables[0]: identificador SQL inválido na PK: " + std::string(65, 'k')},
      {"bad table", "{" + pdo + "," + api + R"(,"tables":[{"table":"t;x","primary_key":"id"}]})",
       "tables[0]: identificador SQL inválido: t;x"},
      {"bad error column",
       "{" + pdo + "," + api + R"(,"tables":[{"table":"t","primary_key":"id","error_column":"e x"}]})",
       "tables[0]: error_column inválido"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(c.json);
    ASSERT_FALSE(cfg.has_value()) << c.name;
    EXPECT_EQ(cfg.error().message(), c.want) << c.name;
  }
}

// Setup has to work before the API settings exist, so no document here has an api section. Install
// names are trimmed and blank ones dropped: " a ", " ", "b" gives a and b.
TEST(LoadForSetup, NeedsOnlyTheConnection) {
  TempDir kit;
  kit.Write("config.json",
            R"({"local_pdo":{"host":"h","dbname":"d"},"sync_install_tables":[" a ", " ", "b"]})");
  auto c = LoadForSetup(kit.path());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->SyncInstallTables, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(c->SyncAllTables);

  // A list left empty after dropping blanks means all tables, just like no list.
  kit.Write("config.json", R"({"local_pdo":{"dsn":"x"},"sync_install_tables":["  "]})");
  EXPECT_TRUE(LoadForSetup(kit.path())->SyncAllTables);
  // The explicit flag wins over a list that names tables.
  kit.Write("config.json", R"({"local_pdo":{"dsn":"x"},"sync_all_tables":true,"sync_install_tables":["a"]})");
  EXPECT_TRUE(LoadForSetup(kit.path())->SyncAllTables);
  // Trimming comes before the name check, so the message shows "x y" without its outer blanks; the
  // inner one is what makes it invalid.
  kit.Write("config.json", R"({"local_pdo":{"dsn":"x"},"sync_install_tables":["ok", " x y "]})");
  EXPECT_EQ(LoadForSetup(kit.path()).error().message(),
            "sync_install_tables: identificador SQL inválido: x y");
  kit.Write("config.json", R"({"local_pdo":{"host":"h"}})");
  EXPECT_EQ(LoadForSetup(kit.path()).error().message(),
            "preencha local_pdo.dsn em config.php ou config.json");
}

}  // namespace
}  // namespace ovrin::config
