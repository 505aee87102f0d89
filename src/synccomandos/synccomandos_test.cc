/*
 * Drives ProcessPending from end to end against a fake web service and checks what was posted
 * back, what was logged and what changed in the database. Shop supplies the kit folder, the
 * service and the loaded configuration. The first test needs no database, because none of its
 * answers leads to a command being run; the other two work on tables in a test database.
 */
#include "synccomandos/synccomandos.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_web.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace ovrin::synccomandos {
namespace {

using testing::Answer;

// The configuration is written to the kit as JSON and read back through config::Load, so the tests
// run on a parsed file and not on a struct filled by hand. `web` must exist before the file is
// written, since its base address goes into it.
struct Shop {
  testing::TempDir kit;
  testing::FakeWeb web;
  config::Config cfg;
  explicit Shop(const std::string& local_pdo, const std::string& tables = "[]") {
    // The doubled braces are fmt's escape for a single one. `local_pdo` and `tables` go in as they
    // are, so both must already be JSON.
    kit.Write("config.json", fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":7,)"
                                         R"("empresa_sync_token":"tk"}},"tables":{}}})",
                                         local_pdo, web.base(), tables));
    auto c = config::Load(kit.path());
    EXPECT_TRUE(c.has_value()) << c.error().message();
    cfg = *c;
  }
  // The bodies posted to the confirmation address, parsed; a test reads from its size how many
  // commands were confirmed.
  std::vector<nlohmann::json> Confirmations() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : web.requests_to("/api/v1/sync/comandos/concluir"))
      out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
};

// Each answer gives either an empty list or a failed poll, so there must be no confirmation. A
// missing or null "comandos" counts as an empty list, while a single malformed command (an id sent
// as text) fails the whole poll.
TEST(Commands, ListAnswersThatRunNothing) {
  struct Case {
    Answer answer;
    const char* logged;  // "" when nothing is logged
  } cases[] = {
      {{200, R"({"ok":true,"comandos":[]})"}, ""},
      {{200, R"({"ok":true,"comandos":null})"}, ""},
      {{200, R"({"ok":true})"}, ""},
      {{500, "  serviço fora do ar \n"}, "Falha ao consultar comandos remotos: HTTP 500: serviço fora do ar"},
      {{200, R"({"ok":false,"error":"loja bloqueada"})"},
       "Falha ao consultar comandos remotos: loja bloqueada"},
      {{200, R"({"ok":false})"}, "Falha ao consultar comandos remotos: resposta inválida ao listar comandos"},
      {{200, "<html>"}, "Falha ao consultar comandos remotos: erro de sintaxe JSON na linha 1, coluna 1"},
      {{200, R"({"ok":true,"comandos":[{"id":"1","tipo":"retry_erros"}]})"},
       "Falha ao consultar comandos remotos: comando de formato errado na lista"},
  };
  for (const auto& c : cases) {
    // These connection values reach no server: no case gets as far as a command that would open
    // the database.
    Shop shop(R"({"host":"127.0.0.1","port":1,"dbname":"x","user":"u","password":"p"})");
    shop.web.Always("/api/v1/sync/comandos/pendentes", c.answer);
    ProcessPending(shop.kit.path(), shop.cfg);
    EXPECT_TRUE(shop.Confirmations().empty()) << c.answer.body;
    const std::string log = testing::TodayLog(shop.kit, "Erro_Agente_");
    if (std::string(c.logged).empty()) {
      EXPECT_EQ(log, "") << c.answer.body;
    } else {
      // The "] " before and the line break after pin the message to the whole end of a log line.
      // The body "  serviço fora do ar \n" must therefore have been trimmed before it was logged.
      EXPECT_NE(log.find(std::string("] ") + c.logged + "\n"), std::string::npos) << log;
    }
    auto sent = nlohmann::json::parse(shop.web.requests_to("/api/v1/sync/comandos/pendentes").at(0).body);
    // Both sides are parsed, so the order of the members does not matter.
    EXPECT_EQ(sent, nlohmann::json::parse(R"({"empresa_sync_token":"tk","empresa_vok_codigo":7})"));
  }
}

TEST(Commands, RetriesRunAndAreConfirmedEvenAfterAFailedConfirmation) {
  OVRIN_TEST_DATABASE(tdb);
  // Row 1 stands in error with status 9 and a message; row 2 has status 1 and must stay as it is.
  tdb.Exec(
      {"CREATE TABLE vendas (id INT PRIMARY KEY, sinc_status TINYINT NOT NULL DEFAULT 0, "
       "sinc_criado_em DATETIME, sinc_erro_msg VARCHAR(500))",
       "INSERT INTO vendas VALUES (1, 9, '2024-01-01 00:00:00', 'falhou'), (2, 1, NULL, NULL)"});
  Shop shop(tdb.LocalPDOJSON(), R"([{"table":"vendas","primary_key":"id"}])");
  // The five commands cover blanks around the type with a null table, a type in the wrong case,
  // blanks around the table, a table that is not in the configuration, and a table of blanks only.
  shop.web.Always(
      "/api/v1/sync/comandos/pendentes",
      {200,
       R"({"ok":true,"comandos":[{"id":1,"tipo":" retry_erros ","tabela":null},)"
       R"({"id":2,"tipo":"RETRY_ERROS"},{"id":3,"tipo":"retry_erros","tabela":" vendas "},)"
       R"({"id":4,"tipo":"retry_erros","tabela":"outra"},{"id":5,"tipo":"retry_erros","tabela":"  "}]})"});
  // The 500 answers the confirmation of command 1, which must not keep commands 2 to 5 from being
  // run and confirmed.
  shop.web.Sequence("/api/v1/sync/comandos/concluir", {{500, "fora"}, {200, "{}"}});
  ProcessPending(shop.kit.path(), shop.cfg);

  // Row 1 went from 9 to 0 and lost its message; row 2 was not in error and keeps its 1.
  EXPECT_EQ(
      tdb.Column(
          "SELECT CONCAT(id, ':', sinc_status, ':', IFNULL(sinc_erro_msg, '-')) FROM vendas ORDER BY id"),
      (std::vector<std::string>{"1:0:-", "2:1:-"}));
  const auto all = "Registros com erro marcados para reenvio (sinc_status=0) em todas as tabelas do kit.";
  auto confirmations = shop.Confirmations();
  ASSERT_EQ(confirmations.size(), 5u);
  const std::pair<bool, std::string> expected[] = {
      {true, all},
      {false, "Tipo de comando não suportado: RETRY_ERROS"},
      {true, "Registros com erro na tabela vendas marcados para reenvio (sinc_status=0)."},
      {true, "Registros com erro na tabela outra marcados para reenvio (sinc_status=0)."},
      {true, all},
  };
  for (size_t i = 0; i < 5; ++i) {
    // The ids in the list start at 1, so confirmation i carries i + 1, which also proves the
    // order.
    EXPECT_EQ(confirmations[i]["id"], i + 1);
    EXPECT_EQ(confirmations[i]["ok"], expected[i].first) << i;
    EXPECT_EQ(confirmations[i]["resultado"], expected[i].second) << i;
    EXPECT_EQ(confirmations[i]["empresa_vok_codigo"], 7);
  }
  const std::string log = testing::TodayLog(shop.kit, "Erro_Agente_");
  EXPECT_NE(log.find("] Falha ao confirmar comando #1: HTTP 500: fora\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("#2"), std::string::npos) << log;
}

TEST(Commands, PrepareSetsUpTheTrackingOfATableCreatedAgain) {
  OVRIN_TEST_DATABASE(tdb);
  // The table starts without any sinc_* column or trigger, so what the checks below find comes
  // from the command.
  tdb.Exec({"CREATE TABLE vendas (id INT PRIMARY KEY, v INT)", "INSERT INTO vendas VALUES (1, 1)"});
  Shop shop(tdb.LocalPDOJSON(), R"([{"table":"vendas","primary_key":"id"}])");
  // The second name holds a backtick and a further statement. The setup must end with code 1 for
  // it, and the queries below must still find vendas.
  shop.web.Always("/api/v1/sync/comandos/pendentes",
                  {200, R"({"ok":true,"comandos":[{"id":1,"tipo":"preparar","tabela":"vendas"},)"
                        R"({"id":2,"tipo":"preparar","tabela":"x`; DROP TABLE vendas; --"}]})"});
  shop.web.Always("/api/v1/sync/comandos/concluir", {200, "{}"});
  ProcessPending(shop.kit.path(), shop.cfg);

  auto confirmations = shop.Confirmations();
  ASSERT_EQ(confirmations.size(), 2u);
  EXPECT_EQ(confirmations[0]["ok"], true);
  EXPECT_EQ(confirmations[0]["resultado"], "Tabela vendas preparada (colunas sinc_* e gatilhos).");
  EXPECT_EQ(confirmations[1]["ok"], false);
  EXPECT_EQ(confirmations[1]["resultado"], "preparar concluído com código 1 (ver Log_Sync_Atualiza_Tabelas_).");
  EXPECT_EQ(tdb.Column("SELECT CONCAT(id, ':', sinc_status) FROM vendas"), std::vector<std::string>{"1:0"})
      << "tracked, and its rows go with the next pass";
  // The backslash makes LIKE take the underscore literally and not as any one character, so only
  // names starting with "sinc_" count.
  EXPECT_EQ(tdb.Column("SELECT CAST(COUNT(*) AS CHAR) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
                       "DATABASE() AND EVENT_OBJECT_TABLE = 'vendas' AND TRIGGER_NAME LIKE 'sinc\\_%'"),
            std::vector<std::string>{"4"});
}

}  // namespace
}  // namespace ovrin::synccomandos
