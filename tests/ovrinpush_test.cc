// End-to-end: the ovrinpush program as a shop runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/platform.h"
#include "tests/support/fake_web.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace ovrin {
namespace {

std::string Program() {
  const char* dir = std::getenv("OVRIN_TEST_BIN_DIR");
  return std::string(dir != nullptr ? dir : "build/bin") + "/ovrinpush";
}

struct Outcome {
  int code;
  std::string output;
};

// The shell receives cwd as $0 and the program with its arguments as "$@", so blanks in them need
// no quoting. With && a failed cd keeps the program from running, and exec puts the program in the
// shell's place, so the exit code is its own. The folder of the test process does not change.
Outcome RunIn(const std::string& cwd, std::vector<std::string> args) {
  std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd, Program()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::RunCapture(argv);
  EXPECT_TRUE(r.has_value());
  return {r->exit_code, r->output};
}

TEST(Ovrinpush, CommandLine) {
  testing::TempDir cwd;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string starts;
  } cases[] = {
      {"help", {"-h"}, 0, "Usage of "},
      {"undefined option", {"-x"}, 2, "flag provided but not defined: -x\nUsage of "},
      {"missing value", {"-workdir"}, 2, "flag needs an argument: -workdir\nUsage of "},
  };
  for (const auto& c : cases) {
    Outcome o = RunIn(cwd.path(), c.args);
    EXPECT_EQ(o.code, c.code) << c.name;
    // rfind with position 0 matches at the very start or not at all, which makes it a prefix test.
    // What follows "Usage of " is left out of the comparison.
    EXPECT_EQ(o.output.rfind(c.starts, 0), 0u) << c.name << ": " << o.output;
  }
  Outcome help = RunIn(cwd.path(), {"--help"});
  EXPECT_NE(help.output.find("  -workdir string\n    \tPasta com config.php (+ sync-tabelas.php) ou "
                             "config.json (default \".\")\n"),
            std::string::npos)
      << help.output;
}

TEST(Ovrinpush, StartUpFailuresGoToStandardErrorOnly) {
  testing::TempDir cwd;
  // The child inherits this path, and the file it names is never created.
  setenv("OVRIN_MERGE_CONFIG", cwd.file("nao/existe.php").c_str(), 1);
  // No config.json in the current folder (the default kit folder): the PHP route, whose script is
  // missing.
  Outcome o = RunIn(cwd.path(), {"extra", "-workdir", "/nao/usado"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "script merge-config.php não encontrado (" + cwd.file("nao/existe.php") +
                          "): use config.json ou copie scripts/ para a pasta do agente\n");
  cwd.Write("kit/config.json", R"({"local_pdo":{"dsn":"x"}})");
  // No folder "sub" exists, so the path works when "sub/.." is dropped from its text before the
  // system sees it.
  o = RunIn(cwd.path(), {"-workdir", "sub/../kit"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "config incompleta: dsn, api.base_url, empresa_vok_codigo e empresa_sync_token\n");
  // The refusal comes before the log folder is made.
  EXPECT_FALSE(std::filesystem::exists(cwd.file("kit/log")));
  unsetenv("OVRIN_MERGE_CONFIG");
}

TEST(Ovrinpush, RelativeKitFolderRunsAPass) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE t (id INT PRIMARY KEY, sinc_status TINYINT DEFAULT 0, "
            "sinc_criado_em DATETIME DEFAULT CURRENT_TIMESTAMP, sinc_erro_msg VARCHAR(500))"});
  testing::FakeWeb web;
  web.Always("/api/v1/ping", testing::Answer{200, R"({"pong":true})"});
  testing::TempDir cwd;
  cwd.Write("kit/config.json",
            fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":1,)"
                        R"("empresa_sync_token":"t"}},"tables":[{{"table":"t","primary_key":"id"}}]}})",
                        tdb.LocalPDOJSON(), web.base()));
  Outcome o = RunIn(cwd.path(), {"-workdir=kit"});
  EXPECT_EQ(o.code, 0) << o.output;
  // The table is empty, so the pass has nothing to push and the web needs no answer for it.
  EXPECT_EQ(o.output, "[t] nada pendente.\n");
  EXPECT_TRUE(std::filesystem::is_directory(cwd.file("kit/log")));
  // The log folder stays after the pass, but the lock file in it must be gone.
  EXPECT_FALSE(std::filesystem::exists(cwd.file("kit/log/sync-running.lock")));
}

}  // namespace
}  // namespace ovrin
