// The tray agent as a program, without a screen: it runs its passes on the timer (remote
// commands, then the push) against the private database and the fake web service.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/fake_web.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace ovrin {
namespace {

using namespace std::chrono_literals;

std::string Program(const std::string& name) {
  const char* dir = std::getenv("OVRIN_TEST_BIN_DIR");
  return std::string(dir != nullptr ? dir : "build/bin") + "/" + name;
}

TEST(Ovrinbar, WithoutAScreenItRunsItsPassesAndSaysWhyThereIsNoIcon) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec(
      {"CREATE TABLE vendas (id INT PRIMARY KEY, total DECIMAL(10,2), sinc_status TINYINT NOT NULL DEFAULT "
       "0, "
       "sinc_criado_em DATETIME, sinc_erro_msg VARCHAR(500))",
       "INSERT INTO vendas (id, total) VALUES (1, 9.90), (2, 12.50)"});
  testing::FakeWeb web;
  web.Always("/api/v1/ping", {200, R"({"pong":true})"});
  web.Always("/api/v1/sync/push", {200, R"({"ok":true})"});
  web.Always("/api/v1/sync/comandos/pendentes", {200, R"({"ok":true,"comandos":[]})"});
  testing::TempDir kit;
  kit.Write("config.json",
            fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":7,)"
                        R"("empresa_sync_token":"t"}},"tables":[{{"table":"vendas","primary_key":"id"}}]}})",
                        tdb.LocalPDOJSON(), web.base()));
  platform::SetEnv("DISPLAY", "");
  platform::SetEnv("WAYLAND_DISPLAY", "");
  auto bar = platform::Child::Start({Program("ovrinbar"), "-workdir", kit.path()}, kit.file("bar.log"));
  ASSERT_TRUE(bar.has_value());
  for (int i = 0; i < 150 && web.requests_to("/api/v1/sync/push").empty(); ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(web.requests_to("/api/v1/sync/comandos/pendentes").size(), 1u) << "commands first";
  ASSERT_EQ(web.requests_to("/api/v1/sync/push").size(), 1u) << testing::ReadFile(kit.file("bar.log"));
  for (int i = 0; i < 50 && tdb.Column("SELECT CONCAT(SUM(sinc_status)) FROM vendas")[0] != "2"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tdb.Column("SELECT CONCAT(SUM(sinc_status)) FROM vendas"), (std::vector<std::string>{"2"}));
  EXPECT_NE(testing::TodayLog(kit, "Erro_Agente_").find("Sem tela nesta sessão"), std::string::npos);

  // A second agent in the same folder ends at once with code 0 and its line.
  auto second = platform::RunCapture({Program("ovrinbar"), "-workdir", kit.path()});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->exit_code, 0);
  EXPECT_NE(testing::ReadFile(kit.file("log/Erro_Agente.txt"))
                .find("ovrinbar.exe já está em execução nesta pasta; nova instância ignorada."),
            std::string::npos);

  ::kill(static_cast<pid_t>(bar->pid()), SIGTERM);
  auto code = bar->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST(Ovrinbar, StartRefusals) {
  testing::TempDir kit;
  kit.Write("config.php", "<?php return [];");
  auto r = platform::RunCapture({Program("ovrinbar"), "-workdir", kit.path()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(testing::TodayLog(kit, "Erro_Agente_")
                .find("Falta config.json em " + kit.path() +
                      ". Coloque config.json na mesma pasta do ovrinbar.exe."),
            std::string::npos);
  auto help = platform::RunCapture({Program("ovrinbar"), "-h"});
  EXPECT_EQ(help->exit_code, 0);
  EXPECT_NE(help->output.find("Pasta com config.json (padrão: pasta do ovrinbar.exe)"), std::string::npos);
  EXPECT_EQ(platform::RunCapture({Program("ovrinbar"), "-nao"})->exit_code, 2);
}

}  // namespace
}  // namespace ovrin
