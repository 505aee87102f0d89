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

// Without the variable the folder is the relative build/bin, so the tests then have to run from
// the folder that holds build.
std::string Program(const std::string& name) {
  const char* dir = std::getenv("OVRIN_TEST_BIN_DIR");
  return std::string(dir != nullptr ? dir : "build/bin") + "/" + name;
}

// No display at all, and a display that cannot be reached: the agent says why there is no icon
// and runs its passes.
class OvrinbarWithoutScreen : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// The agent is watched from outside: the fake web records its requests, the database shows which
// rows it marked, and the kit's log holds its reason for showing no icon.
TEST_P(OvrinbarWithoutScreen, RunsItsPassesAndSaysWhyThereIsNoIcon) {
  const auto [display, line] = GetParam();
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
  // The child inherits this process's environment, so both variables must be set before Start.
  // DISPLAY is emptied again once the agent is running; the agent keeps the value it started with,
  // and the second agent below gets the empty one.
  platform::SetEnv("DISPLAY", display);
  platform::SetEnv("WAYLAND_DISPLAY", "");
  auto bar = platform::Child::Start({Program("ovrinbar"), "-workdir", kit.path()}, kit.file("bar.log"));
  platform::SetEnv("DISPLAY", "");
  ASSERT_TRUE(bar.has_value());
  // Waits at most 150 times 100 ms, about 15 s, and stops at the first push, so the exact counts
  // below are taken while the first pass is under way.
  for (int i = 0; i < 150 && web.requests_to("/api/v1/sync/push").empty(); ++i)
    std::this_thread::sleep_for(100ms);
  // The push has already arrived here, so one recorded request for commands shows that they were
  // asked for before it or beside it, and not twice.
  ASSERT_EQ(web.requests_to("/api/v1/sync/comandos/pendentes").size(), 1u) << "commands first";
  ASSERT_EQ(web.requests_to("/api/v1/sync/push").size(), 1u) << testing::ReadFile(kit.file("bar.log"));
  // The web records a push before the agent can mark its rows, so the marks need a wait of their
  // own, up to 5 s. Both rows start at 0 and end at 1: the sum reads 0, perhaps 1 on the way, then
  // 2.
  for (int i = 0; i < 50 && tdb.Column("SELECT CONCAT(SUM(sinc_status)) FROM vendas")[0] != "2"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tdb.Column("SELECT CONCAT(SUM(sinc_status)) FROM vendas"), (std::vector<std::string>{"2"}));
  EXPECT_NE(testing::TodayLog(kit, "Erro_Agente_").find(line), std::string::npos);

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
  if (std::string(display).empty()) {
    EXPECT_EQ(*code, 0) << "ended by the system";
  }
}

// Each pair is the DISPLAY value and the log text it must lead to. Test names take letters, digits
// and underscores, so ":987" cannot serve as one and the generator gives a word for each.
INSTANTIATE_TEST_SUITE_P(
    Displays, OvrinbarWithoutScreen,
    ::testing::Values(std::pair{"", "Sem tela nesta sessão"},
                      std::pair{":987", "Área de notificação indisponível nesta sessão"}),
    [](const auto& info) { return std::string(info.param.first).empty() ? "none" : "unreachable"; });

TEST(Ovrinfetch, WithoutAReachableDisplayTheRestoreRunsOnTheConsole) {
  testing::TempDir kit;
  // Database and web service both point at port 1 of the loopback address, so the restore fails
  // soon after it has told where its progress goes.
  kit.Write("config.json",
            R"({"local_pdo":{"host":"127.0.0.1","port":1,"dbname":"x","user":"u","password":"p"},)"
            R"("api":{"base_url":"http://127.0.0.1:1","empresa_vok_codigo":7,"empresa_sync_token":"t"}})");
  for (const char* display : {"", ":987"}) {
    platform::SetEnv("DISPLAY", display);
    auto r = platform::RunCapture({Program("ovrinfetch"), "-workdir", kit.path()});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 1) << "the web service cannot be reached";
    EXPECT_NE(r->output.find("Sem tela para a janela do restore; o progresso segue neste console."),
              std::string::npos)
        << display << ": " << r->output;
  }
}

TEST(Ovrinbar, StartRefusals) {
  testing::TempDir kit;
  // A config.php alone is not enough for the tray agent: it asks for config.json and ends with
  // code 1.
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
