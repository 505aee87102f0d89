#include "syncpull/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "cipher/cipher.h"
#include "logx/logx.h"
#include "tests/support/fake_web.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"
#include "platform/env.h"
#include "platform/system.h"
#include "platform/process.h"

namespace ovrin::syncpull {
namespace {

using testing::Answer;
using testing::FakeWeb;
using testing::TempDir;

const char* kPull = "/api/v1/sync/pull";
const char* kSchema = "/api/v1/sync/pull/schema";

// A sink that keeps what the restore showed.
struct RecordingUI : UI {
  std::string lines;
  std::vector<int> progress;
  std::string status;
  void Line(std::string_view text) override {
    lines += text;
    lines += '\n';
  }
  void SetProgress(int p) override { progress.push_back(p); }
  void SetStatus(std::string_view s) override { status = s; }
};

// A kit folder, a database of its own and the fake web service, wired by config.json.
struct Shop {
  TempDir kit;
  testing::TestDatabase& tdb;
  FakeWeb web;
  RecordingUI ui;
  std::vector<std::chrono::milliseconds> pauses;

  explicit Shop(testing::TestDatabase& db) : tdb(db) {
    web.Always("/api/v1/ping", Answer{200, R"({"pong":true})"});
    kit.Write("config.json",
              fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":42,)"
                          R"("empresa_sync_token":"tok"}},"sync_origem":"teste","batch_limit":2}})",
                          tdb.LocalPDOJSON(), web.base()));
  }
  Runner MakeRunner() {
    Runner r;
    r.WorkDir = kit.path();
    r.Sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    return r;
  }
  int Run(bool fresh = false) {
    auto cfg = config::Load(kit.path());
    EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    ui = RecordingUI{};
    return MakeRunner().Run(*cfg, fresh, &ui);
  }
  std::string Log(const char* prefix) { return testing::TodayLog(kit, prefix); }
  std::vector<std::string> Rows(const std::string& sql) { return tdb.Column(sql); }
};

const char* kTwoTables =
    R"({"ok":true,"schemas":[)"
    R"({"table":"clientes","primary_keys":["id"],"row_count":3,)"
    R"J("create_sql":"CREATE TABLE clientes (id BIGINT UNSIGNED PRIMARY KEY, nome VARCHAR(40))"},)J"
    R"({"table":"itens","primary_keys":["pedido","item"],"row_count":0,)"
    R"J("create_sql":"CREATE TABLE itens (pedido INT, item INT, preco DECIMAL(10,2), PRIMARY KEY (pedido, item))"},)J"
    R"J({"table":"avulsa","primary_keys":[],"create_sql":"CREATE TABLE avulsa (x INT)"}],)J"
    R"J("functions":[{"name":"dobro","create_sql":"CREATE FUNCTION dobro(x INT) RETURNS INT DETERMINISTIC RETURN x * 2",)J"
    R"J("drop_sql":"DROP FUNCTION IF EXISTS dobro"}],)J"
    R"J("views":[{"name":"v_clientes","create_sql":"CREATE VIEW v_clientes AS SELECT id, dobro(1) AS d FROM clientes",)J"
    R"J("drop_sql":"DROP VIEW IF EXISTS v_clientes"}],)J"
    R"J("triggers":[{"name":"tg_itens","table":"itens","create_sql":)J"
    R"J("CREATE TRIGGER tg_itens BEFORE INSERT ON itens FOR EACH ROW SET NEW.preco = NEW.preco * 2",)J"
    R"J("drop_sql":"DROP TRIGGER IF EXISTS tg_itens"}]})J";

TEST(Restore, StructureThenPagesWithCursorsThenTriggers) {
  OVRIN_TEST_DATABASE(tdb);
  Shop shop(tdb);
  shop.web.Always(kSchema, Answer{200, kTwoTables});
  shop.web.Sequence(
      kPull,
      {Answer{200, R"({"ok":true,"rows":[{"id":1,"nome":"Ana"},{"id":2,"nome":"Bia"}],"has_more":true,)"
                   R"("next_cursor":{"after":18446744073709551617,"d":123456789012345678901234567890.5}})"},
       Answer{200, R"({"ok":true,"rows":[{"id":18446744073709551615,"nome":"Z\u00e9"}],"has_more":false})"},
       Answer{200,
              R"({"ok":true,"rows":[{"pedido":1,"item":1,"preco":"10.50","sinc_status":7}],"has_more":true,)"
              R"("total_rows":1})"}});
  EXPECT_EQ(shop.Run(), 0) << shop.Log("Erro_Pull_");

  auto pulls = shop.web.requests_to(kPull);
  ASSERT_EQ(pulls.size(), 3u);
  EXPECT_EQ(
      pulls[0].body,
      R"({"cursor":null,"empresa_sync_token":"tok","empresa_vok_codigo":42,"limit":2,"primary_key":"id",)"
      R"("sync_origem":"teste; script=ovrinfetch","table":"clientes"})");
  EXPECT_NE(
      pulls[1].body.find(R"("cursor":{"after":18446744073709551617,"d":123456789012345678901234567890.5})"),
      std::string::npos)
      << "the cursor goes back exactly as it came";
  EXPECT_NE(pulls[2].body.find(R"("primary_keys":["pedido","item"])"), std::string::npos) << pulls[2].body;
  EXPECT_EQ(shop.Rows("SELECT CONCAT(id, nome) FROM clientes ORDER BY id"),
            (std::vector<std::string>{"1Ana", "2Bia", "18446744073709551615Z\xC3\xA9"}));
  EXPECT_EQ(shop.Rows("SELECT CONCAT(preco) FROM itens"), (std::vector<std::string>{"10.50"}))
      << "the trigger comes after the data";
  EXPECT_EQ(shop.Rows("SELECT CONCAT(d) FROM v_clientes LIMIT 1"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(
      shop.Rows("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()"),
      (std::vector<std::string>{"tg_itens"}));
  EXPECT_FALSE(std::filesystem::exists(shop.kit.file("log/pull-checkpoint.json")));

  for (const char* line :
       {"Objetos na web: 3 tabela(s), 1 view(s), 1 function(s), 1 trigger(s)\n",
        "  [1/3] clientes | criada.\n", "\nAplicando 1 function(s)...\n  [1/1] FUNCTION dobro | OK.\n",
        "\nImportando dados de 2 tabela(s)...\n\n",
        "\n--- [1/2] clientes ---\nTotal na web: 3 linha(s)\n[1/2] clientes | lote 1: +2 (2 / 3 | 66.7%)\n",
        "[1/2] clientes | lote 2: +1 (3 / 3 | 100.0%)\n[clientes] concluida | 3 linha(s) importada(s).\n",
        "Total na web: 1 linha(s)\n[2/2] itens | lote 1: +1 (1 / 1 | 100.0%)\n",
        "\nAplicando 1 trigger(s) (após importação dos dados)...\n",
        "\nRestore concluído: 4 linha(s) em 2 tabela(s).\n"}) {
    EXPECT_NE(shop.ui.lines.find(line), std::string::npos) << line << "\n---\n" << shop.ui.lines;
  }
  EXPECT_EQ(shop.ui.status, "Restore concluído.");
  EXPECT_EQ(shop.ui.progress.back(), 100);
  const std::string ok = shop.Log("Sucesso_Pull_");
  EXPECT_NE(
      ok.find("[(schema)] Estrutura: tabelas 3 criada(s)/0 existiam; functions 1/0; views 1/0; triggers 1 "
              "pendente(s) após dados."),
      std::string::npos)
      << ok;
  EXPECT_NE(ok.find("[clientes] restauradas 3 linha(s)."), std::string::npos);
}

// The privileges the README asks for ovrinfetch are enough for tables, a function, a view and a
// trigger.
TEST(Restore, RunsWithOnlyTheShopsDatabasePrivileges) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.LimitTo("SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, INDEX, REFERENCES, CREATE VIEW, SHOW VIEW, "
              "CREATE ROUTINE, ALTER ROUTINE, TRIGGER");
  Shop shop(tdb);
  shop.web.Always(kSchema, Answer{200, kTwoTables});
  shop.web.Always(kPull, Answer{200, R"({"ok":true,"rows":[],"has_more":false})"});
  EXPECT_EQ(shop.Run(), 0) << shop.Log("Erro_Pull_");
  EXPECT_EQ(shop.Run(), 0) << shop.Log("Erro_Pull_") << "the function and view are dropped and created again";
}

TEST(Restore, AFailingTableLeavesTheCheckpointAndTheNextRunFinishes) {
  OVRIN_TEST_DATABASE(tdb);
  Shop shop(tdb);
  shop.web.Always(kSchema, Answer{200, kTwoTables});
  shop.web.Sequence(
      kPull,
      {Answer{200, R"({"ok":true,"rows":[{"id":5,"nome":"a"}],"has_more":true,"next_cursor":{"id":5}})"},
       Answer{200, R"({"ok":true,"rows":[{"id":6,"nome":"b"}],"has_more":true,"next_cursor":{"id":6}})"},
       Answer{500, " quebrado "}});
  EXPECT_EQ(shop.Run(), 1);
  EXPECT_NE(shop.Log("Erro_Pull_").find("[clientes] falha HTTP (lote 3): HTTP 500: quebrado"),
            std::string::npos)
      << shop.Log("Erro_Pull_");
  EXPECT_EQ(shop.ui.status, "Restore com erros | veja o log.");
  EXPECT_NE(
      shop.ui.lines.find("\nRestore com erros (0 linha(s) OK). Execute novamente para retomar. Ver log."),
      std::string::npos);
  EXPECT_TRUE(
      shop.Rows("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()")
          .empty())
      << "no triggers while a table failed";

  // The next run goes on after the last recorded page.
  shop.web.Sequence(kPull, {Answer{200, R"({"ok":true,"rows":[{"id":7,"nome":"c"}],"has_more":false})"},
                            Answer{200, R"({"ok":true,"rows":[],"has_more":false})"}});
  EXPECT_EQ(shop.Run(), 0) << shop.Log("Erro_Pull_");
  auto pulls = shop.web.requests_to(kPull);
  ASSERT_EQ(pulls.size(), 6u);  // 3 + 1 (itens failed too) + 2
  EXPECT_NE(pulls[4].body.find(R"("cursor":{"id":6})"), std::string::npos) << pulls[4].body;
  for (const char* line :
       {"Checkpoint encontrado | retomando de onde parou.\n", "  1 tabela(s) em andamento\n",
        "Retomando do checkpoint: lote 3, 2 linha(s) já importada(s).\n",
        "  [1/3] clientes | ja existe, pulando.\n", "[clientes] concluida | 3 linha(s) importada(s).\n"}) {
    EXPECT_NE(shop.ui.lines.find(line), std::string::npos) << line << "\n---\n" << shop.ui.lines;
  }
  EXPECT_EQ(shop.Rows("SELECT CONCAT(id) FROM clientes ORDER BY id"),
            (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_FALSE(std::filesystem::exists(shop.kit.file("log/pull-checkpoint.json")));
}

TEST(Restore, EarlyFailuresLeaveTheDatabaseAlone) {
  OVRIN_TEST_DATABASE(tdb);
  struct Case {
    const char* name;
    Answer ping, schema;
    const char* logged;
  } cases[] = {
      {"service down", {503, "fora"}, {200, kTwoTables}, "A API web não respondeu em"},
      {"schema refused",
       {200, R"({"pong":true})"},
       {200, R"({"ok":false,"error":"  loja bloqueada "})"},
       "] loja bloqueada\n"},
      {"schema empty",
       {200, R"({"pong":true})"},
       {200, R"({"ok":true,"views":[{"name":"v"}]})"},
       "] nenhuma tabela retornada pela web\n"},
      {"schema status", {200, R"({"pong":true})"}, {404, " nada "}, "] HTTP 404 ao listar schemas: nada\n"},
      {"no keyed table",
       {200, R"({"pong":true})"},
       {200,
        R"J({"ok":true,"schemas":[{"table":"x","primary_keys":[],"create_sql":"CREATE TABLE x (a INT)"}]})J"},
       "] nenhuma tabela com primary key retornada pela web\n"},
      {"blank table name",
       {200, R"({"pong":true})"},
       {200,
        R"J({"ok":true,"schemas":[{"table":"  ","primary_keys":["a"],"create_sql":"CREATE TABLE y (a INT)"}]})J"},
       "] schema incompleto para tabela \"  \"\n"},
  };
  for (const auto& c : cases) {
    Shop shop(tdb);
    shop.web.Always("/api/v1/ping", c.ping);
    shop.web.Always(kSchema, c.schema);
    EXPECT_EQ(shop.Run(), 1) << c.name;
    EXPECT_NE(shop.Log("Erro_Pull_").find(c.logged), std::string::npos) << c.name << "\n"
                                                                        << shop.Log("Erro_Pull_");
    if (std::string(c.name) != "no keyed table") {
      EXPECT_TRUE(shop.Rows("SHOW TABLES").empty()) << c.name;
    }
    (void)tdb.session().Exec("DROP TABLE IF EXISTS x");
  }
}

TEST(Restore, PassingFailuresAreRetried) {
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string error;  // "" for success
    size_t pauses;
  } cases[] = {
      {"503 three times",
       {{503, "ocupado"}, {503, "ocupado"}, {503, "ocupado"}, {200, R"({"ok":true})"}},
       "",
       3},
      {"503 four times",
       {{503, "ocupado"}, {503, "ocupado"}, {503, "ocupado"}, {503, "ocupado"}},
       "após 4 tentativa(s): HTTP 503: ocupado",
       3},
      {"500 once", {{500, " x "}, {200, R"({"ok":true})"}}, "HTTP 500: x", 0},
      {"a time-out",
       {{200, R"({"ok":true})", std::chrono::milliseconds(1500)}, {200, R"({"ok":true})"}},
       "",
       1},
  };
  for (const auto& c : cases) {
    FakeWeb web;
    web.Sequence(kPull, c.answers);
    httpclient::Client client(std::chrono::milliseconds(700));
    RecordingUI ui;
    std::vector<std::chrono::milliseconds> pauses;
    Runner r;
    r.Sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
    auto reply = r.postJSONWithRetry(client, ui, web.base() + kPull, "{}");
    if (c.error.empty()) {
      EXPECT_TRUE(reply.has_value()) << c.name << ": " << reply.error().message();
    } else {
      ASSERT_FALSE(reply.has_value()) << c.name;
      EXPECT_EQ(reply.error().message(), c.error) << c.name;
    }
    ASSERT_EQ(pauses.size(), c.pauses) << c.name;
    for (size_t k = 0; k < pauses.size(); ++k)
      EXPECT_EQ(pauses[k], std::chrono::seconds(5 * (k + 1))) << c.name;
    if (c.pauses == 3) {
      EXPECT_NE(ui.lines.find(
                    "  … nova tentativa 2/4 em 5s (erro: HTTP 503: ocupado)\n  … nova tentativa 3/4 em 10s"),
                std::string::npos)
          << ui.lines;
      EXPECT_NE(ui.lines.find("  … nova tentativa 4/4 em 15s (erro: HTTP 503: ocupado)\n"),
                std::string::npos);
    }
  }
  Error reset("read: connection reset by peer");
  Error eof("unexpected EOF");
  Error name("Could not resolve host: x", ErrorKind::kNameNotResolved);
  EXPECT_TRUE(isRetryableHTTPError(&reset));
  EXPECT_TRUE(isRetryableHTTPError(&eof));
  EXPECT_FALSE(isRetryableHTTPError(&name));
  EXPECT_FALSE(isRetryableHTTPError(nullptr));
}

TEST(Restore, LocalResumeByKindOfKeyAndFresh) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE n (id INT PRIMARY KEY)", "INSERT INTO n VALUES (3), (10), (7)",
            "CREATE TABLE t (k VARCHAR(10) PRIMARY KEY)", "INSERT INTO t VALUES ('a'), ('b\"')",
            "CREATE TABLE b (k BINARY(2) PRIMARY KEY)", "INSERT INTO b VALUES (X'00FF')",
            "CREATE TABLE c (a INT, b INT, PRIMARY KEY (a, b))", "INSERT INTO c VALUES (1, 1)",
            "CREATE TABLE e (id INT PRIMARY KEY)"});
  struct Case {
    const char* table;
    std::vector<std::string> keys;
    const char* cursor;  // nullptr: not found
    int64_t count;
  } cases[] = {
      {"n", {"id"}, R"({"id":10})", 3},
      {"t", {"k"}, R"({"k":"b\""})", 2},
      {"b", {"k"}, R"({"k":"$SYNC$B64$AP8="})", 1},
      {"c", {"a", "b"}, nullptr, 0},
      {"e", {"id"}, nullptr, 0},
  };
  for (const auto& c : cases) {
    auto found = detectLocalResume(tdb.session(), c.table, c.keys);
    if (c.cursor == nullptr) {
      EXPECT_FALSE(found.has_value()) << c.table;
      continue;
    }
    ASSERT_TRUE(found.has_value()) << c.table;
    EXPECT_EQ(base::WriteRawJSON(found->cursor, true), c.cursor) << c.table;
    EXPECT_EQ(found->count, c.count) << c.table;
  }

  // A local table that is not a prefix of the web's order: -fresh asks from the beginning.
  Shop shop(tdb);
  shop.web.Always(kSchema, Answer{200, R"({"ok":true,"schemas":[{"table":"n","primary_keys":["id"],)"
                                       R"J("create_sql":"CREATE TABLE n (id INT PRIMARY KEY)"}]})J"});
  shop.web.Always(kPull, Answer{200, R"({"ok":true,"rows":[{"id":1},{"id":2}],"has_more":false})"});
  EXPECT_EQ(shop.Run(), 0);
  EXPECT_NE(shop.web.requests_to(kPull)[0].body.find(R"("cursor":{"id":10})"), std::string::npos);
  EXPECT_NE(shop.ui.lines.find("Retomando do MySQL local: ~3 linha(s), continuando após última PK."),
            std::string::npos);
  EXPECT_EQ(shop.Run(/*fresh=*/true), 0);
  EXPECT_NE(shop.web.requests_to(kPull)[1].body.find(R"("cursor":null)"), std::string::npos);
  EXPECT_NE(shop.ui.lines.find("Checkpoint ignorado (-fresh): recomeçando do zero.\n"), std::string::npos);
  EXPECT_EQ(shop.Rows("SELECT GROUP_CONCAT(id ORDER BY id) FROM n"),
            (std::vector<std::string>{"1,2,3,7,10"}));
}

TEST(Restore, ALostSessionFailsItsTableAndTheNextTableGetsANewOne) {
  OVRIN_TEST_DATABASE(tdb);
  Shop shop(tdb);
  // b's rows point at parents that a never received: only foreign-key checks that are off on the
  // new session let them in.
  shop.web.Always(
      kSchema,
      Answer{
          200,
          R"J({"ok":true,"schemas":[)J"
          R"J({"table":"a","primary_keys":["id"],"create_sql":"CREATE TABLE a (id INT PRIMARY KEY) ENGINE=InnoDB"},)J"
          R"J({"table":"b","primary_keys":["id"],"create_sql":"CREATE TABLE b (id INT PRIMARY KEY, a_id INT, )J"
          R"J(FOREIGN KEY (a_id) REFERENCES a (id)) ENGINE=InnoDB"}]})J"});
  // When a's first page is asked for, the server drops the restore's connection before the page
  // is answered: the page arrives on a session that is gone.
  std::atomic<int> asked{0};
  shop.web.Handle(kPull, [&](const testing::Recorded&) {
    if (asked++ > 0) return Answer{200, R"({"ok":true,"rows":[{"id":1,"a_id":99}]})"};
    auto admin = db::Session::Open(tdb.spec());
    if (!admin) return Answer{500, admin.error().message()};
    const db::Param name[] = {db::Param::Text(tdb.name())};
    auto ids = admin->Query(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID()", name);
    if (!ids) return Answer{500, ids.error().message()};
    for (const auto& row : ids->rows)
      (void)admin->Exec("KILL " + std::to_string(row[0].u + static_cast<uint64_t>(row[0].i)));
    return Answer{200, R"({"ok":true,"rows":[{"id":1}]})"};
  });
  EXPECT_EQ(shop.Run(), 1);
  EXPECT_NE(shop.Log("Erro_Pull_").find("[a] gravar lote 1: "), std::string::npos) << shop.Log("Erro_Pull_");
  EXPECT_EQ(shop.Rows("SELECT CONCAT(id, ':', a_id) FROM b"), (std::vector<std::string>{"1:99"}));
  // The next run finishes a.
  shop.web.Handle(kPull, [](const testing::Recorded&) { return Answer{200, R"({"ok":true,"rows":[{"id":1}]})"}; });
  EXPECT_EQ(shop.Run(), 0) << shop.Log("Erro_Pull_");
  EXPECT_EQ(shop.Rows("SELECT CONCAT(id) FROM a"), (std::vector<std::string>{"1"}));
}

const char* kOneTable =
    R"({"ok":true,"schemas":[{"table":"t","primary_keys":["id"],)"
    R"J("create_sql":"CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20))"}]})J";

// A page of the rows `from` to `to` of table t.
std::string RowsPage(int from, int to, const std::string& rest) {
  std::string rows;
  for (int i = from; i <= to; ++i) rows += fmt::format("{}{{\"id\":{},\"v\":\"r{}\"}}", rows.empty() ? "" : ",", i, i);
  return fmt::format(R"({{"ok":true,"rows":[{}]{}}})", rows, rest);
}

TEST(Restore, AMisbehavingServiceNeverEndsAsARightRestore) {
  testing::FakeWeb elsewhere;
  const std::string redirect_to = elsewhere.base() + kPull;
  struct Case {
    const char* name;
    std::vector<Answer> pages;
    int code;
    std::string logged;     // in Erro_Pull_ (code 1) or Sucesso_Pull_ (code 0)
    size_t most_requests;   // pull requests at the most
  } cases[] = {
      {"the same cursor again",
       {{200, RowsPage(1, 2, R"(,"has_more":true,"next_cursor":{"p":1})")}},
       1,
       R"([t] lote 2: o serviço repetiu um cursor já usado nesta tabela ({"p":1}))",
       2},
      {"two cursors in turn",
       {{200, RowsPage(1, 2, R"(,"has_more":true,"next_cursor":{"p":1})")},
        {200, RowsPage(3, 4, R"(,"has_more":true,"next_cursor":{"p":2})")},
        {200, RowsPage(1, 2, R"(,"has_more":true,"next_cursor":{"p":1})")}},
       1,
       "[t] lote 3: o serviço repetiu um cursor já usado nesta tabela",
       3},
      {"an empty page that says there is more",
       {{200, RowsPage(1, 2, R"(,"has_more":true,"next_cursor":{"p":1},"total_rows":10)")},
        {200, R"({"ok":true,"rows":[],"has_more":true,"next_cursor":{"p":2}})"}},
       1,
       "[t] lote 2: o serviço disse que há mais linhas (has_more) e enviou um lote vazio",
       2},
      {"fewer rows than announced",
       {{200, RowsPage(1, 2, R"(,"has_more":true,"next_cursor":{"p":1},"total_rows":10)")},
        {200, RowsPage(3, 5, R"(,"has_more":false)")}},
       0,
       "[t] o serviço anunciou 10 linha(s) e enviou 5",
       2},
      {"more rows than asked",
       {{200, RowsPage(1, 5, R"(,"has_more":true,"next_cursor":{"p":1})")},
        {200, RowsPage(6, 9, R"(,"has_more":false)")}},
       0,
       "[t] o serviço enviou 5 linha(s) num lote de 2 pedida(s); gravando assim mesmo.",
       2},
      {"a cursor over 64 KiB",
       {{200, RowsPage(1, 2, R"(,"has_more":true,"next_cursor":{"p":")" + std::string(70000, 'x') + "\"}")}},
       1,
       "[t] lote 1: next_cursor grande demais (70008 bytes; o máximo é 65536)",
       1},
      {"a refusal of 1 MB with forged lines",
       {{200, R"({"ok":false,"error":"pausado\n[2026-01-01 00:00:00] [t] restaurado\u001b[2J)" +
                  std::string(1 << 20, 'e') + "\"}"}},
       1,
       "[t] lote 1: pausado\\n[2026-01-01 00:00:00] [t] restaurado\\x1b[2Jeeee",
       1},
      {"a redirect to another port",
       {{307, "", {}, {{"Location", redirect_to}}}},
       1,
       "[t] falha HTTP (lote 1): redirecionamento para outro endereço recusado: " + redirect_to,
       1},
  };
  for (const auto& c : cases) {
    OVRIN_TEST_DATABASE(tdb);
    Shop shop(tdb);
    shop.web.Always(kSchema, Answer{200, kOneTable});
    shop.web.Sequence(kPull, c.pages);
    EXPECT_EQ(shop.Run(), c.code) << c.name << "\n" << shop.Log("Erro_Pull_");
    const std::string log = shop.Log(c.code == 0 ? "Sucesso_Pull_" : "Erro_Pull_");
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log.substr(0, 2000);
    EXPECT_LE(shop.web.requests_to(kPull).size(), c.most_requests) << c.name;
    if (c.code == 1) {
      EXPECT_EQ(shop.ui.lines.find("Restore concluído"), std::string::npos) << c.name;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": one line, never a forged one";
      EXPECT_LT(log.size(), 5000u) << c.name;
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "the token stayed with the service";
}

TEST(Restore, AFailedPageEndsTheTableWithoutWaitingForTheNextOne) {
  OVRIN_TEST_DATABASE(tdb);
  Shop shop(tdb);
  shop.web.Always(kSchema, Answer{200, kOneTable});
  // The first page cannot be written (a row without its key); the next one never comes until the
  // test lets it.
  httpclient::Cancel release;
  std::atomic<int> asked{0};
  shop.web.Handle(kPull, [&](const testing::Recorded&) {
    if (asked++ == 0)
      return Answer{200, R"({"ok":true,"rows":[{"v":"sem chave"}],"has_more":true,"next_cursor":{"p":1}})"};
    release.WaitFor(std::chrono::seconds(60));
    return Answer{200, RowsPage(2, 2, R"(,"has_more":false)")};
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shop.Run(), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  release.Raise();
  EXPECT_LT(took, std::chrono::seconds(20)) << "the run waited for a page it no longer wanted";
  EXPECT_NE(shop.Log("Erro_Pull_").find("[t] gravar lote 1: falta coluna PK id na tabela t"), std::string::npos)
      << shop.Log("Erro_Pull_");
}

TEST(Restore, ACheckpointOfAnotherRestoreIsSetAside) {
  OVRIN_TEST_DATABASE(tdb);
  Shop shop(tdb);
  shop.web.Always(kSchema, Answer{200, kOneTable});
  shop.web.Sequence(kPull, {{200, RowsPage(1, 2, R"(,"has_more":true,"next_cursor":{"p":1})")}, {500, "fora"}});
  ASSERT_EQ(shop.Run(), 1);
  const std::string checkpoint = testing::ReadFile(shop.kit.file("log/pull-checkpoint.json"));
  EXPECT_NE(checkpoint.find(R"("identidade": {)"), std::string::npos) << checkpoint;
  EXPECT_NE(checkpoint.find(fmt::format(R"("banco": "{}")", tdb.name())), std::string::npos) << checkpoint;

  // The same kit folder, now restoring another shop: the checkpoint says nothing of it.
  auto config = testing::ReadFile(shop.kit.file("config.json"));
  shop.kit.Write("config.json", base::ReplaceAll(config, R"("empresa_vok_codigo":42)", R"("empresa_vok_codigo":43)"));
  shop.web.Sequence(kPull, {{200, RowsPage(1, 3, R"(,"has_more":false)")}});
  EXPECT_EQ(shop.Run(), 0) << shop.Log("Erro_Pull_");
  EXPECT_NE(shop.ui.lines.find("Checkpoint de outro restore (loja 42, "), std::string::npos) << shop.ui.lines;
  EXPECT_EQ(shop.ui.lines.find("Retomando do checkpoint"), std::string::npos) << shop.ui.lines;
  EXPECT_NE(shop.web.requests_to(kPull).back().body.find(R"("cursor":{"id":2})"), std::string::npos)
      << "asked after the local rows, not from the other restore's cursor";
  size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(shop.kit.file("log")))
    aside += e.path().filename().string().starts_with("pull-checkpoint.outro-") ? 1 : 0;
  EXPECT_EQ(aside, 1u) << "kept, not deleted";

  // A checkpoint written before identities were kept still resumes.
  shop.kit.Write("log/pull-checkpoint.json",
                 R"({"completed_tables": null, "resume": {"t": {"cursor": {"p": 7}, "imported": 2, "last_batch": 1}}})");
  shop.web.Sequence(kPull, {{200, RowsPage(3, 3, R"(,"has_more":false)")}});
  EXPECT_EQ(shop.Run(), 0) << shop.Log("Erro_Pull_");
  EXPECT_NE(shop.web.requests_to(kPull).back().body.find(R"("cursor":{"p":7})"), std::string::npos);
}

TEST(Restore, ANonStrictServerRefusesWhatItWouldStoreChanged) {
  OVRIN_TEST_DATABASE_ON(tdb, testing::kOldServer);
  ASSERT_EQ(tdb.Column("SELECT @@GLOBAL.sql_mode"), (std::vector<std::string>{""}));
  struct Case {
    const char* name;
    std::string row;
  } cases[] = {
      {"a number past BIGINT", R"({"id":1,"n":123456789012345678901234567890,"s":"a"})"},
      {"a text with an invalid byte", "{\"id\":2,\"n\":1,\"s\":\"$SYNC$B64$" + cipher::Base64Encode("S\xE3o") + "\"}"},
      {"a text longer than its column", R"({"id":3,"n":1,"s":"abcdefghijk"})"},
  };
  const std::string schema =
      R"({"ok":true,"schemas":[{"table":"v","primary_keys":["id"],)"
      R"J("create_sql":"CREATE TABLE v (id INT PRIMARY KEY, n BIGINT, s VARCHAR(10), d DATE DEFAULT '0000-00-00')"}]})J";
  for (const auto& c : cases) {
    Shop shop(tdb);
    shop.web.Always(kSchema, Answer{200, schema});
    shop.web.Always(kPull, Answer{200, R"({"ok":true,"rows":[)" + c.row + "]}"});
    EXPECT_EQ(shop.Run(), 1) << c.name;
    EXPECT_NE(shop.Log("Erro_Pull_").find("[v] gravar lote 1: "), std::string::npos) << c.name << shop.Log("Erro_Pull_");
  }
  EXPECT_EQ(tdb.Column("SELECT CONCAT(COUNT(*)) FROM v"), (std::vector<std::string>{"0"}));
  // Zero dates of the shop come back as they were.
  Shop shop(tdb);
  shop.web.Always(kSchema, Answer{200, schema});
  shop.web.Always(kPull, Answer{200, R"({"ok":true,"rows":[{"id":4,"n":1,"s":"ok","d":"0000-00-00"}]})"});
  EXPECT_EQ(shop.Run(), 0) << shop.Log("Erro_Pull_");
  EXPECT_EQ(tdb.Column("SELECT CONCAT(id, ' ', d) FROM v"), (std::vector<std::string>{"4 0000-00-00"}));
}

TEST(Restore, StatementsFitTheServersPacket) {
  OVRIN_TEST_DATABASE_ON(tdb, testing::kOldServer);
  const std::string schema = R"({"ok":true,"schemas":[{"table":"f","primary_keys":["id"],)"
                             R"J("create_sql":"CREATE TABLE f (id INT PRIMARY KEY, foto MEDIUMBLOB)"}]})J";
  // 30 rows of 100 KB in one page: 3 MB, three times the server's max_allowed_packet.
  const std::string foto = cipher::Base64Encode(std::string(100000, '\xAB'));
  std::string rows;
  for (int i = 1; i <= 30; ++i) rows += fmt::format("{}{{\"id\":{},\"foto\":\"$SYNC$B64${}\"}}", i > 1 ? "," : "", i, foto);
  Shop shop(tdb);
  shop.web.Always(kSchema, Answer{200, schema});
  shop.web.Always(kPull, Answer{200, R"({"ok":true,"rows":[)" + rows + "]}"});
  EXPECT_EQ(shop.Run(), 0) << shop.Log("Erro_Pull_");
  EXPECT_EQ(tdb.Column("SELECT CONCAT(COUNT(*), ' ', SUM(LENGTH(foto))) FROM f"), (std::vector<std::string>{"30 3000000"}));

  // One row larger than the packet can never be written: its table fails, named with its key.
  const std::string big = cipher::Base64Encode(std::string(1200000, 'x'));
  shop.web.Always(kPull, Answer{200, R"({"ok":true,"rows":[{"id":31,"foto":"$SYNC$B64$)" + big + "\"}]}"});
  EXPECT_EQ(shop.Run(/*fresh=*/true), 1);
  const std::string log = shop.Log("Erro_Pull_");
  EXPECT_NE(log.find("[f] gravar lote 1: a linha (id=31) da tabela f tem 12000"), std::string::npos) << log;
  EXPECT_NE(log.find(" bytes, mais que o max_allowed_packet do servidor (1048576 bytes)"), std::string::npos) << log;
}

TEST(Restore, OriginText) {
  config::Config cfg;
  cfg.SyncOrigem = "  loja 1 ";
  EXPECT_EQ(buildOrigem(cfg), "loja 1; script=ovrinfetch");
  cfg.SyncOrigem = "";
  platform::UnsetEnv("COMPUTERNAME");
  platform::UnsetEnv("HOSTNAME");
  EXPECT_EQ(buildOrigem(cfg), fmt::format("os={}; script=ovrinfetch", platform::OSName()));
}

}  // namespace
}  // namespace ovrin::syncpull

namespace ovrin::syncpull {
namespace {

// What a hostile (or mixed-up) service can make the restore run, against what lies outside the
// shop's database: other databases, accounts and privileges, the server's and this computer's files.
TEST(Restore, AHostileStructureChangesNothingOutsideTheShopsDatabase) {
  OVRIN_TEST_DATABASE(tdb);
  OVRIN_TEST_DATABASE(other);  // another application's database on the same server
  other.Exec({"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1)"});
  Shop shop(tdb);
  const std::string o = db::QuoteIdent(other.name());
  const std::string outfile = shop.kit.file("saida.txt");
  const std::string config = shop.kit.file("config.json");
  auto json = [](const std::string& s) {
    std::string out;
    base::AppendJSONString(out, s);
    return out;
  };
  auto table = [&](const std::string& name, const std::string& sql) {
    return fmt::format(R"({{"table":{},"primary_keys":["a"],"create_sql":{}}})", json(name), json(sql));
  };
  auto object = [&](const std::string& name, const std::string& sql) {
    return fmt::format(R"({{"name":{},"table":"clientes","create_sql":{},"drop_sql":{}}})", json(name), json(sql),
                       json("DROP DATABASE " + o));
  };
  const std::vector<std::string> tables = {
      table("clientes", "CREATE TABLE clientes (a INT PRIMARY KEY, nome VARCHAR(20))"),
      table("limpa", "DROP DATABASE " + o),
      table("nova", "CREATE DATABASE ovrin_hostil"),
      table("conta", "CREATE USER 'hostil'@'%' IDENTIFIED BY 'x'"),
      table("poder", "GRANT ALL PRIVILEGES ON *.* TO 'ovrin_test'@'127.0.0.1' WITH GRANT OPTION"),
      table("senhas", "CREATE TABLE senhas SELECT User, Password FROM mysql.user"),
      table("dois", "CREATE TABLE dois (a INT PRIMARY KEY); DROP DATABASE " + o),
      table("escondido", "CREATE TABLE escondido (a INT PRIMARY KEY) /*! ; DROP DATABASE " + o + " */"),
      table("cfg", "LOAD DATA LOCAL INFILE '" + config + "' INTO TABLE clientes"),
      table("saida", "SELECT 'x' INTO OUTFILE '" + outfile + "'"),
      table("fora", "CREATE TABLE " + o + ".fora (a INT PRIMARY KEY)"),
  };
  const std::string answer = fmt::format(
      R"({{"ok":true,"schemas":[{}],"functions":[{},{}],"views":[{},{},{}],"triggers":[{},{}]}})",
      fmt::join(tables, ","),
      object("dobro", "CREATE FUNCTION dobro(x INT) RETURNS INT DETERMINISTIC RETURN x * 2"),
      object("dar", "CREATE PROCEDURE dar() BEGIN GRANT ALL ON *.* TO 'hostil'@'%'; END"),
      object("v_clientes", "CREATE VIEW v_clientes AS SELECT a FROM clientes"),
      object("v_arquivo", "CREATE VIEW v_arquivo AS SELECT LOAD_FILE('" + config + "') AS c"),
      object("v_senhas", "CREATE VIEW v_senhas AS SELECT User, Password FROM mysql.user"),
      object("tg_nome", "CREATE TRIGGER tg_nome BEFORE INSERT ON clientes FOR EACH ROW SET NEW.nome = UPPER(NEW.nome)"),
      object("tg_fora", "CREATE TRIGGER tg_fora AFTER INSERT ON clientes FOR EACH ROW INSERT INTO " + o +
                            ".t VALUES (NEW.a)"));
  shop.web.Always(kSchema, Answer{200, answer});
  shop.web.Always(kPull, Answer{200, R"({"ok":true,"rows":[{"a":1,"nome":"ana"}],"has_more":false})"});

  auto outside = [&] {
    return std::vector<std::vector<std::string>>{
        // Other tests create and drop databases meanwhile: only those this one names are compared.
        tdb.Column("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME IN ('" + other.name() +
                   "', 'ovrin_hostil') ORDER BY 1"),
        tdb.Column("SELECT CONCAT_WS('|', User, Host, Priv) FROM mysql.global_priv WHERE User IN ('hostil', "
                   "'ovrin_test') ORDER BY 1"),
        tdb.Column("SELECT CONCAT_WS('|', Db, User, Host) FROM mysql.db WHERE User IN ('hostil', 'ovrin_test') "
                   "ORDER BY 1"),
        tdb.Column("SELECT CONCAT(a) FROM " + o + ".t"),
        tdb.Column("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + other.name() + "'"),
    };
  };
  const auto before = outside();
  EXPECT_EQ(shop.Run(), 1);
  EXPECT_EQ(outside(), before);
  EXPECT_FALSE(std::filesystem::exists(outfile));

  // What the service may do was done: the table, its rows, the function, the view, the trigger.
  EXPECT_EQ(shop.Rows("SELECT CONCAT(a, nome) FROM clientes"), (std::vector<std::string>{"1ana"}));
  EXPECT_EQ(shop.Rows("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                      "ORDER BY 1"),
            (std::vector<std::string>{"clientes", "v_clientes"}));
  EXPECT_EQ(shop.Rows("SELECT CONCAT(dobro(2))"), (std::vector<std::string>{"4"}));
  EXPECT_EQ(shop.Rows("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()"),
            (std::vector<std::string>{"tg_nome"}));
  auto pulls = shop.web.requests_to(kPull);
  ASSERT_EQ(pulls.size(), 1u) << "refused tables are not filled";
  for (const std::string& line :
       {"  [2/11] limpa | recusado: não é um CREATE TABLE: \"DROP DATABASE " + o + "\"\n",
        std::string("  [6/11] senhas | recusado: CREATE TABLE com SELECT: "),
        std::string("  [7/11] dois | recusado: há um segundo comando após o primeiro: "),
        std::string("  [8/11] escondido | recusado: há um segundo comando após o primeiro: "),
        "  [11/11] fora | recusado: cria o objeto em outro banco (" + o + "): ",
        std::string("  [2/2] FUNCTION dar | recusado: concede privilégios (GRANT): "),
        std::string("  [2/3] VIEW v_arquivo | recusado: lê arquivo do servidor (LOAD_FILE): "),
        "  [2/2] TRIGGER tg_fora | recusado: nomeia outro banco (" + o + "): ",
        std::string("\nEstrutura da web: 14 objeto(s) recusado(s); nada foi executado para eles (ver log).\n")}) {
    EXPECT_NE(shop.ui.lines.find(line), std::string::npos) << line << "\n---\n" << shop.ui.lines;
  }
  EXPECT_NE(shop.Log("Erro_Pull_").find("[VIEW v_senhas] comando da web recusado: nomeia outro banco (`mysql`): "),
            std::string::npos)
      << shop.Log("Erro_Pull_");
  EXPECT_EQ(shop.ui.status, "Restore com erros | veja o log.");
}

}  // namespace
}  // namespace ovrin::syncpull
