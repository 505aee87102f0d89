/*
 * Drives the service through Handle with whole request bodies and checks the status and exact JSON
 * of the answers, then often looks into the store to see what a call left there. The fixture opens
 * a fresh store on one of two back ends, adds two shops and gives the service a clock that the
 * tests move by hand. Rows go in by push and come back by pull, so most checks on stored data pass
 * through the same calls an agent makes. Some tests reach the database directly, to make writes
 * fail or to bring back an older table layout. Two tests at the end concern a single back end and
 * build their own store.
 */
#include "hub/calls/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "tests/support/tempdir.h"
#include "webapi/protocol.h"
#include "webapi/verify.h"
#include "base/rawjson.h"
#include "tests/support/testdb.h"

namespace ovrin::hub::calls {

using store::Store;
using store::Shop;
using store::OpenSQLiteStore;
using store::MariaDBTarget;
using store::OpenMariaDBStore;
namespace {

using nlohmann::json;

// Shop 7's token in plain text, as request bodies carry it; the store is given its hash instead.
constexpr const char* kToken = "segredo-da-loja-7";

// Every test runs on both back ends.
class HubService : public ::testing::TestWithParam<std::string> {
 protected:
  // A failed ASSERT here ends SetUp, and the test framework then skips the test body, so tests may
  // use store_ and service_ without checking them for null.
  void SetUp() override {
    if (GetParam() == "sqlite") {
      // Tests that open the SQLite file themselves rely on this folder name: they look for
      // hub.sqlite3 under "dados".
      auto s = OpenSQLiteStore(dir_.path() + "/dados");
      ASSERT_TRUE(s.has_value()) << s.error().message();
      store_ = std::move(*s);
    } else {
      // The test database is moved into a member because the store stays connected to it for the
      // whole test, and because some tests run their own SQL through it.
      auto created = testing::TestDatabase::Create();
      ASSERT_TRUE(created.has_value()) << "private MariaDB server missing";
      db_.emplace(std::move(*created));
      const db::ConnSpec spec = db_->spec();
      auto s = OpenMariaDBStore(MariaDBTarget{spec.host, spec.port, spec.user, spec.password, spec.database});
      ASSERT_TRUE(s.has_value()) << s.error().message();
      store_ = std::move(*s);
    }
    ASSERT_TRUE(store_->AddShop(Shop{7, "Padaria", HashToken(kToken), false}).has_value());
    ASSERT_TRUE(store_->AddShop(Shop{8, "Bar", HashToken("outro"), false}).has_value());
    // The clock reads now_ms_ at each call, so a test moves time by adding to that member. Between
    // such steps time stands still, which makes shares per second and stored times exact.
    service_ = std::make_unique<Service>(*store_, [this] { return now_ms_; });
  }

  // Posts `members` (a JSON object text without braces) with shop 7's credentials.
  Reply Post(const std::string& path, const std::string& members, int64_t shop = 7,
             const char* token = kToken) {
    // The credentials come first and `members` is pasted in after a comma, which is left out when
    // there are none: an empty text gives
    // {"empresa_vok_codigo":7,"empresa_sync_token":"segredo-da-loja-7"}. Nothing is escaped, so
    // callers can send broken shapes or the same member twice.
    CallNote note;
    return service_->Handle("POST", "/api/v1" + path,
                            fmt::format(R"({{"empresa_vok_codigo":{},"empresa_sync_token":"{}"{}{}}})", shop,
                                        token, members.empty() ? "" : ",", members),
                            note);
  }
  static json Body(const Reply& r) { return json::parse(r.body); }

  // `keys` is the raw member text, so that a test can send "primary_key", "primary_keys" or both.
  // The "sync_origem" given here is the one a later test expects as the table's last_origem.
  Reply Push(const std::string& table, const std::string& keys, const std::string& rows) {
    return Post("/sync/push",
                fmt::format(R"("sync_origem":"hostname=caixa1","batches":[{{"table":"{}",{},"rows":{}}}])",
                            table, keys, rows));
  }
  // `cursor` is raw JSON: null for the first page, the dump of a "next_cursor" for the following
  // ones, or an object with a key value.
  Reply Pull(const std::string& table, const std::string& cursor, int limit) {
    return Post("/sync/pull", fmt::format(R"("table":"{}","limit":{},"cursor":{})", table, limit, cursor));
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // service goes before the store it refers to, and the store before the database and the folder
  // it works in.
  testing::TempDir dir_;
  std::optional<testing::TestDatabase> db_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Service> service_;
  int64_t now_ms_ = 1700000000000;
};

TEST_P(HubService, EachShopKeepsToItsShareAndIsToldHowLongToWait) {
  // 2 pushes and 10 rows a second, and shop 8 with a share of its own.
  service_->SetShopRates(Rates{10, 2});
  // A setting's text is rows first and requests second, with 0 for no limit: "0,1" leaves shop 8's
  // rows free and allows one request a second.
  ASSERT_TRUE(store_->SetSetting(RatesSetting(8), "0,1").has_value());
  auto rows = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += fmt::format(R"({}{{"id":{}}})", i > 0 ? "," : "", i);
    return out + "]";
  };
  // Shop 7 starts with 10 rows and 2 requests. These two pushes use 8 rows and both requests, so
  // the third is refused for its request although 2 rows are left.
  EXPECT_EQ(Push("t", R"("primary_key":"id")", rows(4)).status, 200);
  EXPECT_EQ(Push("t", R"("primary_key":"id")", rows(4)).status, 200);
  Reply over = Push("t", R"("primary_key":"id")", rows(1));
  EXPECT_EQ(over.status, 429) << "a third push in the same second";
  EXPECT_EQ(over.retry_after_s, 1);
  EXPECT_EQ(Body(over)["code"], "sync_aguarde");
  EXPECT_EQ(Body(over)["error"], "limite de envio da loja excedido; tente de novo em 1 s");
  now_ms_ += 1000;
  // A batch larger than a second's rows passes on a whole share and leaves a debt.
  EXPECT_EQ(Push("t", R"("primary_key":"id")", rows(25)).status, 200);
  now_ms_ += 1000;
  // The 25 rows were taken from a whole share of 10, which left 15 owed. One second pays back 10,
  // so 5 are still owed and even a single row has to wait; two more seconds clear the rest.
  Reply debt = Push("t", R"("primary_key":"id")", rows(1));
  EXPECT_EQ(debt.status, 429);
  EXPECT_EQ(debt.retry_after_s, 1) << "15 rows owed, 10 paid back a second later";
  now_ms_ += 2000;
  EXPECT_EQ(Push("t", R"("primary_key":"id")", rows(1)).status, 200);
  // The pushes refused stored nothing (every push wrote ids from 0, the largest 25 of them).
  auto pulled = Pull("t", "null", 100);
  EXPECT_EQ(Body(pulled)["rows"].size(), 25u);

  // Shop 8's own share: one request a second, rows without limit.
  auto push8 = [&] {
    return Post("/sync/push", R"("batches":[{"table":"t","primary_key":"id","rows":[{"id":1}]}])", 8, "outro");
  };
  // The clock does not move between these two calls, so the second one finds the single request of
  // this second already spent.
  EXPECT_EQ(push8().status, 200);
  EXPECT_EQ(push8().status, 429);
  // Both numbers are required and neither may be negative; 0 is accepted.
  EXPECT_EQ(ParseRates("12,0"), (Rates{12, 0}));
  EXPECT_FALSE(ParseRates("12").has_value());
  EXPECT_FALSE(ParseRates("-1,2").has_value());
}

TEST_P(HubService, PushedRowsComeBackInKeyOrderPageByPage) {
  auto r = Push("vendas", R"("primary_key":"id")",
                R"([{"id":9223372036854775807,"v":"último","d":12345678901234567890.123},)"
                R"({"id":-5,"v":null},{"id":10,"v":"dez"},{"id":2,"v":"dois","b":"$SYNC$B64$AP8="}])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"recebidas":4})");
  // The same key again replaces the row.
  ASSERT_EQ(Push("vendas", R"("primary_key":"id")", R"([{"id":10,"v":"DEZ"}])").status, 200);

  // The order is that of numbers, -5, 2, 10 and then the largest 64-bit integer; as text, 10 would
  // come before 2. The answer is compared as text up to the cursor, whose form is the service's
  // own affair.
  auto first = Pull("vendas", "null", 2);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(
      first.body.substr(0, first.body.find(R"("next_cursor")")),
      R"({"ok":true,"rows":[{"id":-5,"v":null},{"b":"$SYNC$B64$AP8=","id":2,"v":"dois"}],"has_more":true,)");
  // Five rows were sent but id 10 came twice, so the table holds four. In these pages the total
  // comes with the null cursor and is absent from the one that continues.
  EXPECT_EQ(Body(first)["total_rows"], 4);
  auto second = Pull("vendas", Body(first)["next_cursor"].dump(), 2);
  // This page must be compared as text too: parsing it would turn "d" into a double and lose
  // digits of 12345678901234567890.123, so a changed number could pass unseen. The members of a
  // row come back in name order, whatever order they were pushed in.
  EXPECT_EQ(
      second.body.substr(0, second.body.find(R"(,"has_more")")),
      R"({"ok":true,"rows":[{"id":10,"v":"DEZ"},{"d":12345678901234567890.123,"id":9223372036854775807,"v":"último"}])");
  EXPECT_FALSE(Body(second).contains("total_rows"));
  EXPECT_FALSE(Body(second)["has_more"]);
  // The last page still hands out a cursor that can be used. Were it null, this pull would start
  // over and return -5 and 2 instead of an empty list.
  auto end = Pull("vendas", Body(second)["next_cursor"].dump(), 2);
  EXPECT_EQ(Body(end)["rows"], json::array());

  // The agent's local-resume cursor: after its largest local key.
  auto resumed = Pull("vendas", R"({"id":2})", 10);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  // The cursor's own key is excluded: after 2 come 10 and the largest id.
  EXPECT_EQ(Body(resumed)["rows"].size(), 2u);
  EXPECT_EQ(Body(resumed)["rows"][0]["id"], 10);

  // Another shop sees none of it.
  CallNote note;
  auto other = service_->Handle(
      "POST", "/api/v1/sync/pull",
      R"({"empresa_vok_codigo":8,"empresa_sync_token":"outro","table":"vendas","limit":10,"cursor":null})",
      note);
  EXPECT_EQ(Body(other)["rows"], json::array());
  EXPECT_EQ(Body(other)["total_rows"], 0);
}

TEST_P(HubService, APushIsStoredWholeOrNotAtAll) {
  ASSERT_EQ(Push("a", R"("primary_key":"id")", R"([{"id":1,"v":"antes"}])").status, 200);
  // The store fails on table b's rows, after a's are written in the same push.
  if (GetParam() == "sqlite") {
    sqlite3* db = nullptr;
    // A second connection to the file the store has open. The trigger becomes part of the
    // database's schema, so it also acts on the store's own inserts. ABORT undoes the failing
    // statement alone, which leaves it to the store to roll back what the push wrote before.
    ASSERT_EQ(sqlite3_open((dir_.path() + "/dados/hub.sqlite3").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER falha BEFORE INSERT ON linhas WHEN NEW.tabela = 'b' "
                           "BEGIN SELECT RAISE(ABORT, 'disco cheio'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  } else {
    db_->Exec({"CREATE TRIGGER falha BEFORE INSERT ON linhas FOR EACH ROW IF NEW.tabela = 'b' THEN "
               "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'disco cheio'; END IF"});
  }
  // Table a's batch comes first and both changes a row and adds one, so a push that was half kept
  // would show either "depois" or id 2 in the pull below.
  auto r = Post("/sync/push", R"("batches":[{"table":"a","primary_key":"id","rows":[{"id":1,"v":"depois"},{"id":2}]},)"
                              R"({"table":"b","primary_key":"id","rows":[{"id":1}]}])");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Body(Pull("a", "null", 10))["rows"], json::parse(R"([{"id":1,"v":"antes"}])"))
      << "an error answer stored nothing";
}

TEST_P(HubService, RowsTooLargeForEverAndTooManyTablesAreRefusedFor413) {
  service_->SetMaxRow(4096);
  // Row 1 is well within the limit, yet it is refused along with row 2: one row that is too large
  // turns away the whole push.
  auto big = Push("a", R"("primary_key":"id")", R"([{"id":1},{"id":2,"v":")" + std::string(5000, 'x') + "\"}]");
  EXPECT_EQ(big.status, 413) << big.body;
  EXPECT_NE(Body(big)["error"].get<std::string>().find("linha grande demais na tabela a ("), std::string::npos);
  EXPECT_NE(Body(big)["error"].get<std::string>().find("o serviço nunca a aceitará"), std::string::npos);
  std::string batches;
  // Tables t0 to t1000 make 1001, one more than a push may name.
  for (int i = 0; i < 1001; ++i)
    batches += fmt::format(R"({}{{"table":"t{}","primary_key":"id","rows":[{{"id":1}}]}})", i ? "," : "", i);
  auto many = Post("/sync/push", R"("batches":[)" + batches + "]");
  EXPECT_EQ(many.status, 413);
  EXPECT_EQ(Body(many)["error"], "tabelas demais num envio (1001; o máximo é 1000)");
  EXPECT_EQ(Body(Pull("a", "null", 10))["rows"], json::array()) << "nothing stored";

  // A shop's copy holds at most so many tables; the tables it has take rows as ever.
  service_->SetMaxTables(2);
  // The first two pushes fill the copy's two places. The push to c would need a third and is
  // refused, while a, already held, still takes a new row.
  EXPECT_EQ(Push("a", R"("primary_key":"id")", R"([{"id":1}])").status, 200);
  EXPECT_EQ(Push("b", R"("primary_key":"id")", R"([{"id":1}])").status, 200);
  auto third = Push("c", R"("primary_key":"id")", R"([{"id":1}])");
  EXPECT_EQ(third.status, 400);
  EXPECT_EQ(Body(third)["error"],
            "limite de tabelas da loja no serviço atingido (2 na cópia, 1 nova(s); o máximo é 2); fale com o suporte");
  EXPECT_EQ(Push("a", R"("primary_key":"id")", R"([{"id":2}])").status, 200);
}

// The body is read as a stream: a batch's rows may come before its table and key columns, and a
// later member still wins over an earlier one of the same name.
TEST_P(HubService, ABatchIsReadWhateverTheOrderOfItsMembers) {
  service_->SetMaxRow(4096);
  const std::string big = std::string(5000, 'x');
  // The cases run in order on one store, so the rows expected after a good push include those of
  // the pushes before it: ids 1 and 2 after the first case, id 3 as well from the second on.
  // Adding or moving a case changes what the later ones must expect.
  struct Case {
    const char* name;
    std::string batches;
    int status;
    std::string said;  // the error, or the rows of table t after it
  } cases[] = {
      {"rows first", R"([{"rows":[{"id":2,"v":"b"},{"id":1,"v":"a"}],"primary_key":"id","table":"t"}])", 200,
       R"([{"id":1,"v":"a"},{"id":2,"v":"b"}])"},
      {"key columns replaced after the rows",
       R"([{"table":"t","primary_key":"v","rows":[{"id":3,"v":"a"}],"primary_keys":["id"]}])", 200,
       R"([{"id":1,"v":"a"},{"id":2,"v":"b"},{"id":3,"v":"a"}])"},
      {"the last batches wins", R"([{"table":"x","primary_key":"id","rows":[{"id":1}]}],"batches":[{"table":"t","primary_key":"id","rows":[]}])", 200,
       R"([{"id":1,"v":"a"},{"id":2,"v":"b"},{"id":3,"v":"a"}])"},
      {"not an object before the table", R"([{"rows":[{"id":1},7],"table":"t","primary_key":"id"}])", 400,
       "linha que não é objeto na tabela t"},
      {"a list before the table", R"([{"rows":[[1]],"table":"t","primary_key":"id"}])", 400,
       "linha que não é objeto na tabela t"},
      {"no key before the table", R"([{"rows":[{"v":1}],"table":"t","primary_key":"id"}])", 400,
       "linha sem a coluna de chave id na tabela t"},
      {"too large before the table", R"([{"rows":[{"id":9,"v":")" + big + R"("}],"table":"t","primary_key":"id"}])",
       413, "linha grande demais na tabela t ("},
      {"the table's name before its key", R"([{"rows":[{"id":1}],"table":"t "}])", 400,
       "nome de tabela inválido: t "},
      {"batches not a list", R"({"table":"t"})", 400, "\"batches\" ausente ou inválido"},
      {"a batch not an object", R"([[]])", 400, "\"batches\" ausente ou inválido"},
  };
  // The case's text follows the member name "batches": directly. That is how one case can close
  // its list and open a second "batches" member in the same body.
  for (const auto& c : cases) {
    auto r = Post("/sync/push", R"("batches":)" + c.batches);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(Body(Pull("t", "null", 10))["rows"], json::parse(c.said)) << c.name;
    } else {
      // Errors are compared by their beginning, because the text for a row that is too large goes
      // on after the bracket. The table is named even when the bad row was read before the table's
      // name.
      EXPECT_EQ(Body(r)["error"].get<std::string>().substr(0, c.said.size()), c.said) << c.name;
    }
  }
  // Table x was named in the first of two "batches" members; the later member replaced it, so its
  // row must not have been stored.
  EXPECT_EQ(Body(Pull("x", "null", 10))["rows"], json::array());
}

TEST_P(HubService, TextCompositeAndBinaryKeys) {
  // Text keys are told apart by case and ordered by their bytes: "B" comes before "a", and "ab"
  // lies between "a" and "b". A collation that ignores case would merge "B" and "b" into one row.
  ASSERT_EQ(
      Push("clientes", R"("primary_key":"cpf")", R"([{"cpf":"b"},{"cpf":"B"},{"cpf":"ab"},{"cpf":"a"}])")
          .status,
      200);
  EXPECT_EQ(Body(Pull("clientes", "null", 10))["rows"],
            json::parse(R"([{"cpf":"B"},{"cpf":"a"},{"cpf":"ab"},{"cpf":"b"}])"));
  EXPECT_EQ(Body(Pull("clientes", R"({"cpf":"a"})", 10))["rows"],
            json::parse(R"([{"cpf":"ab"},{"cpf":"b"}])"));

  // The list in "primary_keys" wins over "primary_key". With venda alone as the key, the two rows
  // of sale 1 would replace each other. The columns are compared in the order of the list, linha
  // as a number: (1,2), (1,10), (2,1).
  ASSERT_EQ(Push("itens", R"("primary_key":"venda","primary_keys":["venda","linha"])",
                 R"([{"venda":2,"linha":1},{"venda":1,"linha":10},{"venda":1,"linha":2}])")
                .status,
            200);
  EXPECT_EQ(Body(Pull("itens", "null", 10))["rows"],
            json::parse(R"([{"linha":2,"venda":1},{"linha":10,"venda":1},{"linha":1,"venda":2}])"));

  // The keys are pushed in descending order, so the cursor below finds the other row only if
  // binary keys are sorted and compared like any other key.
  ASSERT_EQ(
      Push("fotos", R"("primary_key":"hash")", R"([{"hash":"$SYNC$B64$Ag=="},{"hash":"$SYNC$B64$AQ=="}])")
          .status,
      200);
  EXPECT_EQ(Body(Pull("fotos", R"({"hash":"$SYNC$B64$AQ=="})", 10))["rows"],
            json::parse(R"([{"hash":"$SYNC$B64$Ag=="}])"));
}

TEST_P(HubService, RefusalsStoreNothing) {
  // These bodies are written out whole, since Post would add valid credentials. An unknown shop
  // gets the same answer as a wrong token, which keeps the caller from learning which shops exist.
  // A wrong token is reported before a malformed "batches", and a token nested inside a batch does
  // not count as the request's own.
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"wrong token", "/sync/push", R"({"empresa_vok_codigo":7,"empresa_sync_token":"x","batches":[]})", 401,
       "loja ou token inválido"},
      {"no token", "/sync/push", R"({"empresa_vok_codigo":7,"batches":[]})", 401, "loja ou token inválido"},
      {"the token only inside a batch", "/sync/push",
       R"({"batches":[{"empresa_sync_token":"segredo-da-loja-7"}],"empresa_vok_codigo":7})", 401,
       "loja ou token inválido"},
      {"credentials before the shape", "/sync/push",
       R"({"batches":"x","empresa_vok_codigo":7,"empresa_sync_token":"x"})", 401, "loja ou token inválido"},
      {"unknown shop", "/sync/pull", R"({"empresa_vok_codigo":99,"empresa_sync_token":"x"})", 401,
       "loja ou token inválido"},
      {"no shop", "/sync/push", R"({"empresa_sync_token":"x"})", 400,
       "empresa_vok_codigo ausente ou inválido"},
      {"not JSON", "/sync/push", "{\"empresa_vok_codigo\":7,", 400,
       "corpo inválido: erro de sintaxe JSON na linha 1, coluna 25"},
      {"not an object", "/sync/push", "[]", 400, "corpo inválido: esperado um objeto JSON"},
  };
  for (const auto& c : cases) {
    CallNote note;
    auto r = service_->Handle("POST", "/api/v1" + c.path, c.body, note);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Body(r)["ok"], false) << c.name;
    EXPECT_EQ(Body(r)["error"], c.error) << c.name;
  }

  // These pushes carry the right token and fail on their content. In the "key missing" case the
  // first row is good, so the check for an empty store after the loop also shows that no valid
  // part of a refused push is kept.
  struct PushCase {
    const char* name;
    std::string table;
    std::string keys;
    std::string rows;
    const char* error;
  } pushes[] = {
      {"table name", "t ", R"("primary_key":"id")", R"([{"id":1}])", "nome de tabela inválido: t "},
      {"key name", "t", R"("primary_key":"id ")", R"([{"id":1}])",
       "chave primária ausente ou inválida na tabela t"},
      {"key missing", "t", R"("primary_key":"id")", R"([{"id":1},{"v":2}])",
       "linha sem a coluna de chave id na tabela t"},
      {"key null", "t", R"("primary_key":"id")", R"([{"id":null}])",
       "linha sem a coluna de chave id na tabela t"},
      {"key a list", "t", R"("primary_key":"id")", R"([{"id":[1]}])",
       "tabela t: valor de chave não suportado (lista ou objeto)"},
      {"rows not a list", "t", R"("primary_key":"id")", R"({"id":1})",
       "\"rows\" ausente ou inválido na tabela t"},
  };
  for (const auto& c : pushes) {
    auto r = Push(c.table, c.keys, c.rows);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(Body(r)["error"], c.error) << c.name;
  }
  EXPECT_TRUE(store_->Tables(7)->empty()) << "nothing stored";

  // 0 lies just below the smallest limit allowed and is refused, not read as "no limit".
  EXPECT_EQ(Body(Pull("t", "null", 0))["error"], "limit inválido: deve ser um inteiro de 1 a 10000");
  // "$depois_de" marks a cursor in the service's own form. One that cannot be read is refused;
  // taking it for a null cursor would make the agent start the table again.
  EXPECT_EQ(Body(Pull("t", R"({"$depois_de":"%%"})", 5))["error"], "cursor inválido");
  EXPECT_EQ(Body(Pull("t", R"({"id":1})", 5))["rows"], json::array()) << "a table the service lacks: no rows";
  // A cursor made of a plain key value works for a table with a single key column. With the key
  // (a, b), a alone does not tell where to go on, so the pull is refused.
  ASSERT_EQ(Push("k", R"("primary_keys":["a","b"])", R"([{"a":1,"b":2}])").status, 200);
  EXPECT_EQ(Body(Pull("k", R"({"a":1})", 5))["error"],
            "cursor inválido: a chave não é a única coluna da chave primária da tabela");
  CallNote note;
  EXPECT_EQ(service_->Handle("GET", "/api/v1/sync/push", "", note).status, 405);
  EXPECT_EQ(service_->Handle("POST", "/api/v1/ping", "", note).status, 405);
  EXPECT_EQ(service_->Handle("GET", "/outra/coisa", "", note).status, 404);
  // The path is matched by its end, so the prefix /loja changes nothing. The answer is compared
  // whole: a new member in the ping has to be added here as well.
  auto ping = service_->Handle("GET", "/loja/api/v1/ping", "", note);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"pong":true,"exclusoes":true,"estado":true,"verificacao":true,"tabelas_inteiras":true,"nomes_quaisquer":true})");
}

TEST_P(HubService, PausedShopKeepsItsRowsAndItsRestore) {
  ASSERT_EQ(Push("t", R"("primary_key":"id")", R"([{"id":1}])").status, 200);
  // A pause stops writes alone. The refused row with id 2 is absent from the pull that follows and
  // is stored once the pause is lifted, which gives the two rows counted below.
  ASSERT_TRUE(store_->SetPaused(7, true).has_value());
  auto r = Push("t", R"("primary_key":"id")", R"([{"id":2}])");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Body(r)["code"], "sync_paused");
  EXPECT_EQ(Body(Pull("t", "null", 10))["rows"].size(), 1u) << "the restore still works";
  ASSERT_TRUE(store_->SetPaused(7, false).has_value());
  EXPECT_EQ(Push("t", R"("primary_key":"id")", R"([{"id":2}])").status, 200);
  EXPECT_EQ(store_->SetPaused(99, true).error().message(), "loja 99 desconhecida");

  auto tables = store_->Tables(7);
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].rows, 2);
  // The time of the last push is the service's clock, which this test leaves at its starting
  // value.
  EXPECT_EQ((*tables)[0].last_push_ms, 1700000000000);
  EXPECT_EQ((*tables)[0].last_origem, "hostname=caixa1");
  EXPECT_EQ(store_->AddShop(Shop{7, "x", "y", false}).error().message(), "a loja 7 já existe");
}

// A page stops at about 16 MB of rows; the total of a table is kept as rows are stored: new keys
// count, a key sent again (in the same push or a later one) does not.
TEST_P(HubService, PagesKeepToTheirByteBudgetAndTotalsAreKeptAsRowsAreStored) {
  service_->SetMaxRow(32u << 20);
  // Two such rows take about 14 MiB and fit in a page; a third would bring it to 21 MiB.
  const std::string seven_mb(7u << 20, 'x');
  std::string rows;
  for (int id = 1; id <= 3; ++id) rows += fmt::format(R"({}{{"id":{},"v":"{}"}})", id > 1 ? "," : "", id, seven_mb);
  ASSERT_EQ(Push("fotos", R"("primary_key":"id")", "[" + rows + "]").status, 200);
  // The limit of 100 plays no part here: the page ends after two rows because of their size, and
  // "has_more" must say so. An agent that took a short page for the end would lose row 3.
  auto first = Body(Pull("fotos", "null", 100));
  EXPECT_EQ(first["rows"].size(), 2u);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["total_rows"], 3);
  auto second = Body(Pull("fotos", first["next_cursor"].dump(), 100));
  ASSERT_EQ(second["rows"].size(), 1u);
  EXPECT_EQ(second["rows"][0]["id"], 3);
  EXPECT_EQ(second["has_more"], false);

  // The first push holds two new keys, because id 1 comes twice; the second brings id 2 again and
  // adds id 3. The total is therefore 3, not 5.
  ASSERT_EQ(Push("itens", R"("primary_key":"id")", R"([{"id":1},{"id":2},{"id":1,"v":2}])").status, 200);
  ASSERT_EQ(Push("itens", R"("primary_key":"id")", R"([{"id":2,"v":3},{"id":3}])").status, 200);
  EXPECT_EQ(Body(Pull("itens", "null", 1))["total_rows"], 3);
  EXPECT_EQ(Body(Pull("itens", "null", 1))["has_more"], true);
  // A page that is exactly full must not claim that more follows: the limit of 3 takes in the
  // whole table.
  EXPECT_EQ(Body(Pull("itens", "null", 3))["has_more"], false);
  auto tables = store_->Tables(7);
  ASSERT_TRUE(tables.has_value());
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[1].table, "itens");
  EXPECT_EQ((*tables)[1].rows, 3);

  // The verification reads the hashes kept at push time; a row kept without one (an earlier
  // version's) is hashed from its text, to the same answer. The row left out is not counted.
  webapi::RangeDigest want;
  // The digest the agent would send for rows 1 and 3. Row 1 is written here with its members in
  // another order than it was pushed, so the two sides agree only because the canonical text does
  // not depend on member order.
  for (const char* row : {R"({"v":2,"id":1})", R"({"id":3})"})
    want.Add(webapi::RowHash(webapi::CanonicalRowText(base::ParseRawJSON(row).value())));
  // Two requests: the ranges of one request never overlap.
  auto verify = [&] {
    // The first range leaves out row 2 and matches in count and digest. The second claims 4 rows
    // where 3 exist, so it differs, and with "detalhar" it lists keys and hashes; row 2 must be
    // among them.
    std::string both;
    for (const std::string& range : {fmt::format(R"({{"linhas":2,"resumo":"{}","ignorar":[[2]]}})", want.Hex()),
                                     std::string(R"({"linhas":4,"detalhar":true})")}) {
      Reply r = Post(std::string(webapi::kVerifyPath), R"("table":"itens","faixas":[)" + range + "]");
      EXPECT_EQ(r.status, 200) << r.body;
      both += r.body;
    }
    return both;
  };
  // Kept for the end of the test, where the same requests must give the same text although the
  // hashes kept at push time are gone.
  const std::string answer = verify();
  EXPECT_NE(answer.find(R"({"igual":true,"linhas":2})"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"([[2],")"), std::string::npos) << answer;

  // A store kept by an earlier version, without the counts or the hashes, counts its tables once
  // when opened.
  if (GetParam() == "sqlite") {
    // The store is closed before its file is altered. From here until service_ is built again
    // below, the service refers to a store that no longer exists, so nothing may call it in
    // between.
    store_.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() + "/dados/hub.sqlite3").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE tabelas DROP COLUMN total_linhas", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE tabelas DROP COLUMN exclusoes", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE linhas DROP COLUMN hash", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    auto reopened = OpenSQLiteStore(dir_.path() + "/dados");
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    store_ = std::move(*reopened);
  } else {
    db_->Exec({"ALTER TABLE tabelas DROP COLUMN total_linhas", "ALTER TABLE tabelas DROP COLUMN exclusoes",
               "ALTER TABLE linhas DROP COLUMN hash"});
    const db::ConnSpec spec = db_->spec();
    auto reopened = OpenMariaDBStore(MariaDBTarget{spec.host, spec.port, spec.user, spec.password, spec.database});
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    store_ = std::move(*reopened);
  }
  // The new service starts with its default limits and knows no tables yet, so the totals below
  // can come from the reopened store alone.
  service_ = std::make_unique<Service>(*store_, [] { return int64_t{1700000000000}; });
  EXPECT_EQ(Body(Pull("itens", "null", 1))["total_rows"], 3);
  EXPECT_EQ(Body(Pull("fotos", "null", 1))["total_rows"], 3);
  // With the hash column dropped, the stored rows have no hash from their push. The answer, listed
  // hashes included, has to be the same when they are worked out from the row texts.
  EXPECT_EQ(verify(), answer);
}

// Deletes reach the copy: the rows go (a key not held or sent twice is fine), the total follows,
// the keys received are counted, and a refusal removes nothing.
// A verification request reads in order and within bounds, whatever it asks: ranges one after the
// other, at most so many rows read and listed, and what it read charged to the shop's row share.
TEST_P(HubService, AVerificationKeepsToItsBoundsAndTheShopsShare) {
  std::string rows;
  for (int i = 1; i <= 50; ++i) rows += fmt::format("{}{{\"id\":{}}}", i > 1 ? "," : "", i);
  ASSERT_EQ(Push("t", R"("primary_key":"id")", "[" + rows + "]").status, 200);
  auto verify = [&](const std::string& ranges) {
    return Post(std::string(webapi::kVerifyPath), R"("table":"t","primary_key":"id","faixas":[)" + ranges + "]");
  };
  // A range may begin at the key where the one before it ended, but not earlier. Without "de" it
  // starts at the beginning of the table, without "ate" it runs to the end; that is why the third
  // case overlaps and the fourth leaves nothing for its second range.
  struct Refused {
    const char* ranges;
    const char* error;
  } refused[] = {
      {R"({"de":[10],"ate":[5],"linhas":0})", "faixa 1 termina antes de começar"},
      {R"({"ate":[10],"linhas":0},{"de":[5],"ate":[20],"linhas":0})", "faixa 2 fora de ordem ou sobreposta à anterior"},
      {R"({"ate":[10],"linhas":0},{"ate":[20],"linhas":0})", "faixa 2 fora de ordem ou sobreposta à anterior"},
      {R"({"de":[10],"linhas":0},{"de":[20],"linhas":0})", "faixa 1 vai até o fim da tabela e não é a última"},
  };
  for (const auto& c : refused) {
    Reply r = verify(c.ranges);
    EXPECT_EQ(r.status, 400) << c.ranges;
    EXPECT_EQ(Body(r)["error"], std::string("tabela t: ") + c.error) << r.body;
  }

  // 20 rows read at most: the first range is cut there and differs, the next is not read.
  service_->SetVerifyLimits(20, 3);
  // Both ranges give the true number of rows, 40 and 10, so it is the limit of 20 that makes them
  // differ. A range that was cut or not read must be reported as different, since calling it equal
  // would hide rows nobody compared.
  Reply cut = verify(R"({"ate":[40],"linhas":40},{"de":[40],"linhas":10})");
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_EQ(Body(cut)["faixas"][0]["igual"], false);
  EXPECT_LE(Body(cut)["faixas"][0]["linhas"].get<int>(), 20);
  EXPECT_EQ(Body(cut)["faixas"][1], json::parse(R"({"igual":false,"linhas":0,"detalhe":[]})")) << cut.body;
  // 3 rows listed: the first detailed range lists them, the others one each, so that the shop's
  // next request moves on.
  Reply listed = verify(R"({"ate":[10],"linhas":0,"detalhar":true},{"de":[10],"ate":[20],"linhas":0,"detalhar":true},)"
                        R"({"de":[20],"linhas":0,"detalhar":true})");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The first range uses up the 3 rows that may be listed, and the other two still get one each.
  // "mais" is true for the three of them because each holds 10 rows or more.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Body(listed)["faixas"][i]["detalhe"].size(), i == 0 ? 3u : 1u) << listed.body;
    EXPECT_EQ(Body(listed)["faixas"][i]["mais"], true) << listed.body;
  }

  // 30 rows a second: a verification that read 50 leaves a debt the next one waits out.
  service_->SetShopRates(Rates{30, 100});
  service_->SetVerifyLimits(1000, 1000);
  // SetShopRates starts a new account, so the requests above are not charged. Reading 50 rows from
  // a share of 30 leaves 20 owed, and two seconds at 30 rows a second more than cover that.
  EXPECT_EQ(verify(R"({"linhas":50})").status, 200);
  Reply wait = verify(R"({"linhas":50})");
  EXPECT_EQ(wait.status, 429) << wait.body;
  EXPECT_GE(wait.retry_after_s, 1);
  now_ms_ += 2000;
  EXPECT_EQ(verify(R"({"linhas":50})").status, 200) << "the debt is paid in time";
}

TEST_P(HubService, DeletesRemoveRowsAndKeepTheTotals) {
  ASSERT_EQ(Push("t", R"("primary_key":"id")", R"([{"id":1},{"id":2},{"id":3},{"id":4}])").status, 200);
  ASSERT_EQ(Push("k", R"("primary_keys":["a","b"])", R"([{"a":1,"b":2},{"a":1,"b":3}])").status, 200);
  auto Delete = [&](const std::string& table, const std::string& keys) {
    return Post("/sync/exclusoes", fmt::format(R"("sync_origem":"caixa","table":"{}","keys":{})", table, keys));
  };

  // Several lists begin with a valid key, {"id":1}, before the bad one. The total of 4 checked
  // afterwards shows that the valid key was not deleted on the way to the refusal.
  struct Refusal {
    const char* name;
    std::string table, keys;
    const char* error;
  } refusals[] = {
      {"table name", "t ", "[]", "nome de tabela inválido: t "},
      {"keys not a list", "t", R"({"id":1})", "\"keys\" ausente ou inválido na tabela t"},
      {"a key not an object", "t", R"([{"id":1},2])", "chave que não é objeto na tabela t"},
      {"a key without its column", "t", R"([{"id":1},{"x":2}])", "chave sem a coluna id na tabela t"},
      {"half a composite key", "k", R"([{"a":1}])", "chave sem a coluna b na tabela k"},
      {"a key value that is a list", "t", R"([{"id":[1]}])", "tabela t: valor de chave não suportado (lista ou objeto)"},
  };
  for (const auto& c : refusals) {
    auto r = Delete(c.table, c.keys);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(Body(r)["error"], c.error) << c.name;
  }
  ASSERT_TRUE(store_->SetPaused(7, true).has_value());
  auto paused = Delete("t", R"([{"id":1}])");
  EXPECT_EQ(paused.status, 503);
  EXPECT_EQ(Body(paused)["code"], "sync_paused");
  ASSERT_TRUE(store_->SetPaused(7, false).has_value());
  EXPECT_EQ(Body(Pull("t", "null", 10))["total_rows"], 4) << "refusals removed nothing";

  // Three keys are received but one row goes: id 2 is named twice, the second time with its whole
  // row, of which the key column alone matters, and id 9 is not held.
  auto r = Delete("t", R"([{"id":2},{"id":2,"v":"a linha toda"},{"id":9}])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json::parse(R"({"ok":true,"removidas":1})"));
  EXPECT_EQ(Body(Delete("k", R"([{"b":3,"a":1}])")), json::parse(R"({"ok":true,"removidas":1})"));
  // Deleting from a table that was never pushed succeeds with 0 and does not create the table: the
  // store still lists two tables at the end.
  EXPECT_EQ(Body(Delete("nunca_enviada", R"([{"id":1}])")), json::parse(R"({"ok":true,"removidas":0})"));
  auto t = Body(Pull("t", "null", 10));
  EXPECT_EQ(t["rows"], json::parse(R"([{"id":1},{"id":3},{"id":4}])"));
  EXPECT_EQ(t["total_rows"], 3);
  EXPECT_EQ(Body(Pull("k", "null", 10))["rows"], json::parse(R"([{"a":1,"b":2}])"));
  // Inserted again after its delete: back, and counted again.
  ASSERT_EQ(Push("t", R"("primary_key":"id")", R"([{"id":2,"v":"de novo"}])").status, 200);
  EXPECT_EQ(Body(Pull("t", "null", 10))["total_rows"], 4);
  auto tables = store_->Tables(7);
  ASSERT_TRUE(tables.has_value());
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[1].table, "t");
  // This counts keys received, not rows removed: the delete on t named three keys and removed one
  // row. Keys of refused or paused calls are not counted.
  EXPECT_EQ((*tables)[1].deletes, 3);
  EXPECT_EQ((*tables)[0].deletes, 1);
}

TEST_P(HubService, SchemaWithRowCounts) {
  // The structure does not come from pushes. Until it is set in the store, the call answers with
  // an error that says what has to be done.
  EXPECT_EQ(Body(Post("/sync/pull/schema", R"("sync_origem":"x")"))["error"],
            "a estrutura desta loja ainda não foi importada no serviço (ovrinhub import)");
  // The kinds are given in mixed order; the answer sorts them into its own lists. The tables' drop
  // text is empty and does not appear in the answer, while views, functions and triggers carry
  // theirs.
  ASSERT_TRUE(
      store_
          ->SetStructure(
              7, {{"table", "vendas", "vendas", "CREATE TABLE `vendas` (id INT PRIMARY KEY)", "", {"id"}},
                  {"table", "log", "log", "CREATE TABLE `log` (x INT)", "", {}},
                  {"function",
                   "dobro",
                   "",
                   "CREATE FUNCTION dobro(x INT) RETURNS INT RETURN 2*x",
                   "DROP FUNCTION IF EXISTS `dobro`",
                   {}},
                  {"view", "v", "", "CREATE VIEW v AS SELECT 1", "DROP VIEW IF EXISTS `v`", {}},
                  {"trigger", "tg", "vendas", "CREATE TRIGGER tg ...", "DROP TRIGGER IF EXISTS `tg`", {}}})
          .has_value());
  // Row counts come from the copy, not from the structure: vendas gets two rows here, and log, for
  // which nothing is pushed, is reported with 0.
  ASSERT_EQ(Push("vendas", R"("primary_key":"id")", R"([{"id":1},{"id":2}])").status, 200);
  auto r = Post("/sync/pull/schema", R"("sync_origem":"x")");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json::parse(R"J({"ok":true,
    "schemas":[{"table":"vendas","primary_keys":["id"],"create_sql":"CREATE TABLE `vendas` (id INT PRIMARY KEY)","row_count":2},
               {"table":"log","primary_keys":[],"create_sql":"CREATE TABLE `log` (x INT)","row_count":0}],
    "views":[{"name":"v","table":"","create_sql":"CREATE VIEW v AS SELECT 1","drop_sql":"DROP VIEW IF EXISTS `v`"}],
    "functions":[{"name":"dobro","table":"","create_sql":"CREATE FUNCTION dobro(x INT) RETURNS INT RETURN 2*x","drop_sql":"DROP FUNCTION IF EXISTS `dobro`"}],
    "triggers":[{"name":"tg","table":"vendas","create_sql":"CREATE TRIGGER tg ...","drop_sql":"DROP TRIGGER IF EXISTS `tg`"}]})J"));
}

TEST_P(HubService, CommandsQueuedListedConfirmed) {
  EXPECT_EQ(Post("/sync/comandos/pendentes", "").body, R"({"comandos":[],"ok":true})");
  // A command without a table is listed with "tabela" null, which is how the agent tells it from
  // one meant for a single table.
  auto a = store_->QueueCommand(7, "retry_erros", std::nullopt, 1);
  auto b = store_->QueueCommand(7, "retry_erros", "vendas", 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(
      Body(Post("/sync/comandos/pendentes", "")),
      json::parse(fmt::format(R"({{"ok":true,"comandos":[{{"id":{},"tipo":"retry_erros","tabela":null}},)"
                              R"({{"id":{},"tipo":"retry_erros","tabela":"vendas"}}]}})",
                              *a, *b)));
  EXPECT_EQ(
      Post("/sync/comandos/concluir", fmt::format(R"("id":{},"ok":true,"resultado":"feito")", *a)).status,
      200);
  // Shop 8's credentials are valid, so the call gets past the token check and fails on the
  // command, which is looked up within the caller's shop. Command b must stay open.
  EXPECT_EQ(
      Post("/sync/comandos/concluir", fmt::format(R"("id":{},"ok":true,"resultado":"x")", *b), 8, "outro")
          .status,
      404)
      << "another shop's command";
  EXPECT_EQ(Body(Post("/sync/comandos/concluir", R"("id":999,"ok":false,"resultado":"x")"))["error"],
            "comando 999 desconhecido");
  EXPECT_EQ(Post("/sync/comandos/concluir", R"("id":"1","ok":true)").status, 400);
  // Command a alone was completed. The calls with another shop's token, an unknown id and an id
  // sent as text left b pending.
  EXPECT_EQ(Body(Post("/sync/comandos/pendentes", ""))["comandos"].size(), 1u);
  auto all = store_->Commands(7, false);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[0].ok);
  EXPECT_EQ((*all)[0].resultado, "feito");
  EXPECT_EQ((*all)[0].done_ms, 1700000000000);
}

// A write the server gives up for a conflict (a deadlock; a Galera cluster reports a failed
// certification the same way) is tried again, and answered "ok" only once stored; a conflict that
// does not clear ends in 500 with nothing stored. The conflicts come from a trigger that fails the
// first inserts, counted in a table outside the transactions.
// (The SQLite store has one writer at a time: nothing to retry.)
TEST_P(HubService, StateReportsAreKeptAsWrittenAndBadOnesRefused) {
  CallNote ping;
  EXPECT_EQ(Body(service_->Handle("GET", "/api/v1/ping", "", ping))["estado"], true) << "the ping says it takes them";
  const std::string report =
      R"("sync_origem":"o","estado":{"versao":"26.12.16","codigo":1,"relogio_diferenca_s":-7200,"futuro":1,)"
      R"("tabelas":[{"tabela":"b","pendentes":null,"em_erro":0,"ultimo_erro":"erro ao ler b\nlinha 2"}]})";
  // Each report has "codigo":1 and counts as a failed pass, so three of them bring the count in
  // the newest one to 3. The clock moves one second each time to make the order of the reports
  // visible.
  for (int i = 0; i < 3; ++i) {
    now_ms_ += 1000;
    Reply r = Post("/sync/estado", report);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
  }
  auto held = store_->States(7, 10);
  ASSERT_TRUE(held.has_value()) << held.error().message();
  ASSERT_EQ(held->size(), 3u);
  EXPECT_EQ((*held)[0].received_ms, now_ms_) << "newest first";
  // Kept in the shape this service writes: members it does not know are left out, texts escaped.
  auto kept = json::parse((*held)[0].json);
  EXPECT_FALSE(kept.contains("futuro"));
  // The line break in the agent's error text is kept as a backslash and an n, so the stored text
  // stays on one line.
  EXPECT_EQ(kept["tabelas"][0]["ultimo_erro"], "erro ao ler b\\nlinha 2");
  EXPECT_EQ(kept["relogio_diferenca_s"], -7200);
  EXPECT_EQ(kept["pausado"], false);
  EXPECT_EQ(kept[store::kFailingMember], 3) << "three failed passes in a row";

  struct Case {
    const char* name;
    std::string members;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"no report", R"("sync_origem":"o")", 400, "relatório de estado inválido: estado ausente"},
      {"wrong kind", R"("estado":{"codigo":"zero"})", 400, "relatório de estado inválido: codigo"},
      {"a table of another kind", R"("estado":{"tabelas":[7]})", 400, "relatório de estado inválido: tabelas"},
      {"too large", R"("estado":{"erro":")" + std::string(webapi::kMaxStateBytes, 'x') + R"("})", 413,
       "relatório de estado grande demais"},
  };
  for (const auto& c : cases) {
    Reply r = Post("/sync/estado", c.members);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(Body(r)["error"].get<std::string>().find(c.error), std::string::npos) << c.name << ": " << r.body;
  }
  EXPECT_EQ(Post("/sync/estado", report, 7, "errado").status, 401);
  held = store_->States(7, 10);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->size(), 3u) << "refusals keep nothing";

  // Only the newest reports stay.
  for (size_t i = 0; i < store::kStateHistory + 5; ++i) ASSERT_EQ(Post("/sync/estado", report).status, 200);
  // Three reports were held already and kStateHistory + 5 more came in, but the store keeps no
  // more than kStateHistory of them for a shop.
  held = store_->States(7, 1000);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->size(), store::kStateHistory);

  // The failed passes in a row: a paused agent's report keeps the count, a pass without errors
  // ends it.
  auto failing = [&](const char* estado) {
    EXPECT_EQ(Post("/sync/estado", std::string(R"("estado":)") + estado).status, 200);
    return json::parse(store_->States(7, 1)->front().json)[store::kFailingMember].get<int>();
  };
  // The count is 3 + kStateHistory + 5 and exceeds the number of reports still held, so it cannot
  // be found by counting them: each report carries it on from the one before. The paused report
  // adds nothing and resets nothing.
  EXPECT_EQ(failing(R"({"pausado":true})"), static_cast<int>(store::kStateHistory) + 8);
  EXPECT_EQ(failing(R"({"codigo":0})"), 0);
  EXPECT_EQ(failing(R"({"codigo":2})"), 1);

  // A report of thousands of tables with long errors is kept within its bound, with the totals.
  std::string tables;
  // The error texts alone make 800,000 bytes. Tables dropped to fit the bound are counted as
  // omitted, so that omitted and listed still add up to 2000, and the totals cover them too: 2000
  // times 2 pending and 2000 times 1 failed.
  for (int i = 0; i < 2000; ++i)
    tables += fmt::format(R"({}{{"tabela":"t{}","pendentes":2,"em_erro":1,"ultimo_erro":"{}"}})", i > 0 ? "," : "", i,
                          std::string(400, 'e'));
  ASSERT_EQ(Post("/sync/estado", R"("estado":{"codigo":1,"tabelas":[)" + tables + "]}").status, 200);
  const std::string big = store_->States(7, 1)->front().json;
  EXPECT_LE(big.size(), store::kMaxKeptStateBytes);
  auto cut = json::parse(big);
  EXPECT_EQ(cut[store::kOmittedMember].get<size_t>() + cut["tabelas"].size(), 2000u);
  EXPECT_EQ(cut[store::kPendingTotalMember], 4000);
  EXPECT_EQ(cut[store::kFailedTotalMember], 2000);

  // Reports count against the shop's share of requests.
  service_->SetShopRates(Rates{0, 2});
  // With the clock standing still, two of the five reports fit in the share of 2 requests and
  // three are refused. The reports posted earlier do not count, since no rates were set at the
  // time.
  int refused = 0;
  for (int i = 0; i < 5; ++i) refused += Post("/sync/estado", report).status == 429 ? 1 : 0;
  EXPECT_EQ(refused, 3);
  auto other = store_->States(8, 10);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->empty()) << "each shop its own";
}

TEST(MariaDBStore, WritesGivenUpForAConflictAreTriedAgain) {
  OVRIN_TEST_DATABASE(tdb);
  const db::ConnSpec spec = tdb.spec();
  auto store = OpenMariaDBStore(MariaDBTarget{spec.host, spec.port, spec.user, spec.password, spec.database});
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ASSERT_TRUE((*store)->AddShop(Shop{7, "Padaria", HashToken(kToken), false}).has_value());
  Service service(**store);
  auto Push = [&](const std::string& rows) {
    CallNote note;
    return service.Handle("POST", "/api/v1/sync/push",
                          fmt::format(R"({{"empresa_vok_codigo":7,"empresa_sync_token":"{}","batches":[)"
                                      R"({{"table":"t","primary_key":"id","rows":{}}}]}})",
                                      kToken, rows),
                          note);
  };
  auto Total = [&] {
    CallNote note;
    auto r = service.Handle("POST", "/api/v1/sync/pull",
                            fmt::format(R"({{"empresa_vok_codigo":7,"empresa_sync_token":"{}","table":"t",)"
                                        R"("limit":10,"cursor":null}})",
                                        kToken),
                            note);
    return json::parse(r.body)["total_rows"];
  };
  // The counter sits in a MyISAM table, which takes no part in transactions, so its decrement
  // survives when the failed push is rolled back. In a transactional table each retry would see
  // the old value again and the conflict would never clear. Error 1213 with state 40001 is what
  // the server reports for a real deadlock.
  tdb.Exec({"CREATE TABLE falhas (n INT) ENGINE=MyISAM", "INSERT INTO falhas VALUES (2)",
             "CREATE TRIGGER conflito BEFORE INSERT ON linhas FOR EACH ROW IF (SELECT n FROM falhas) > 0 THEN "
             "UPDATE falhas SET n = n - 1; SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = "
             "'Deadlock found when trying to get lock; try restarting transaction'; END IF"});
  // With n at 2, the first two tries each fail on their first insert and lower n by one; the third
  // finds 0 and stores both rows.
  auto r = Push(R"([{"id":1},{"id":2}])");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(tdb.Column("SELECT linha FROM linhas ORDER BY chave"), (std::vector<std::string>{R"({"id":1})", R"({"id":2})"}));
  EXPECT_EQ(Total(), 2) << "counted once";
  EXPECT_EQ(tdb.Column("SELECT CAST(n AS CHAR) FROM falhas"), std::vector<std::string>{"0"}) << "two conflicts, then stored";

  // More conflicts than the store is willing to sit out. Each try lowers n by one, so 100 - 94
  // gives the number of tries, and a change to the store's retry limit has to be followed here.
  tdb.Exec({"UPDATE falhas SET n = 100"});
  auto failed = Push(R"([{"id":3}])");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(Total(), 2) << "nothing stored";
  EXPECT_EQ(tdb.Column("SELECT CAST(n AS CHAR) FROM falhas"), std::vector<std::string>{"94"}) << "six tries";
}

TEST(SQLiteStore, TheDataIsTheServicesAlone) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  // Neither folder of this path exists beforehand, so the store has to create both and set the
  // permissions itself.
  const std::string folder = dir.path() + "/novos/dados";
  auto store = OpenSQLiteStore(folder);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ASSERT_TRUE((*store)->AddShop(Shop{7, "Padaria", HashToken(kToken), false}).has_value());
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // The shop was added first so that the database has been written to, and the store is still
  // open, so files SQLite keeps beside the database while in use are checked as well. The mask
  // leaves out special bits such as set-group-id.
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << e.path();
  }
}

TEST_P(HubService, SettingsAreKeptAndReplaced) {
  // There are two levels here: the result tells whether the store could be read, the optional
  // inside it whether the setting exists. A missing setting is not an error.
  auto none = store_->Setting("admin_token_hash");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store_->SetSetting("admin_token_hash", "a").has_value());
  ASSERT_TRUE(store_->SetSetting("admin_token_hash", "b").has_value());
  auto held = store_->Setting("admin_token_hash");
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->value_or(""), "b");
}

// The parameter doubles as the test's suffix, as in
// BackEnds/HubService.SettingsAreKeptAndReplaced/sqlite, so one back end can be picked with a
// filter. Names of further back ends must therefore keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BackEnds, HubService, ::testing::Values("sqlite", "mariadb"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace ovrin::hub::calls
