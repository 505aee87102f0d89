// End-to-end: the kit's console programs as a shop runs them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <map>
#include <condition_variable>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logx/logx.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/fake_web.h"
#include "tracking/tracking.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace ovrin {
namespace {

// An unset variable and an empty one both lead to the relative build/bin.
std::string Program(const std::string& name) {
  const std::string dir = platform::GetEnv("OVRIN_TEST_BIN_DIR");
  return platform::JoinPath(dir.empty() ? "build/bin" : dir, name);
}

struct Outcome {
  int code;
  std::string output;
};

// Changes the current folder of the whole process around the run, so two threads must not call it
// at once. A program that cannot be started records a failure and returns code -1 with no output,
// which lets the caller's own checks go on without reading an empty result.
Outcome RunProgram(const std::string& name, const std::string& cwd, std::vector<std::string> args) {
  std::vector<std::string> argv = {Program(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child starts in this process's current folder.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(platform::ToPath(cwd));
  auto r = platform::RunCapture(argv);
  // The old folder comes back before the result is looked at, so the early return below cannot
  // leave later tests in the wrong one.
  std::filesystem::current_path(old);
  if (!r) {
    ADD_FAILURE() << name << ": " << r.error().message();
    return {-1, ""};
  }
  return {r->exit_code, r->output};
}

Outcome RunIn(const std::string& cwd, std::vector<std::string> args) {
  return RunProgram("ovrinpush", cwd, std::move(args));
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
      {"undefined option", {"-x"}, 2, "opção não definida: -x\nUsage of "},
      {"missing value", {"-workdir"}, 2, "a opção precisa de um valor: -workdir\nUsage of "},
  };
  for (const auto& c : cases) {
    Outcome o = RunIn(cwd.path(), c.args);
    EXPECT_EQ(o.code, c.code) << c.name;
    // A prefix test: rfind from position 0 can match nowhere but at the start. The text after
    // "Usage of " is not compared.
    EXPECT_EQ(o.output.rfind(c.starts, 0), 0u) << c.name << ": " << o.output;
  }
  // The folder it will use, as it will use it: the current one, absolute.
  Outcome help = RunIn(cwd.path(), {"--help"});
  // Just the last component is compared, so the check does not depend on how the rest of the
  // absolute path is written.
  const std::string folder = platform::FromPath(platform::ToPath(cwd.path()).filename());
  EXPECT_NE(help.output.find("  -workdir texto\n    \tPasta com config.php (+ sync-tabelas.php) ou config.json (padrão \""),
            std::string::npos)
      << help.output;
  EXPECT_NE(help.output.find(folder + "\")\n"), std::string::npos) << help.output;
}

// Every console program of the kit says, in Portuguese, what it does, its options and its exit codes.
TEST(Programs, HelpSaysWhatEachDoesAndItsExitCodes) {
  testing::TempDir cwd;
  const struct {
    const char* program;
    const char* does;
  } cases[] = {
      {"ovrinpush", "ovrinpush: uma passagem de envio"},
      {"ovrinprep", "ovrinprep: prepara o banco local"},
      {"ovrinredo", "ovrinredo: devolve a pendentes"},
  };
  for (const auto& c : cases) {
    Outcome o = RunProgram(c.program, cwd.path(), {"-h"});
    EXPECT_EQ(o.code, 0) << c.program;
    EXPECT_EQ(o.output.rfind("Usage of ", 0), 0u) << c.program << ": " << o.output;
    for (const char* part : {c.does, "\nOpções:\n", "  -workdir texto\n", "\nCódigos de saída:\n  0  ", "\n  1  ",
                             "\n  2  "}) {
      EXPECT_NE(o.output.find(part), std::string::npos) << c.program << " lacks " << part << ":\n" << o.output;
    }
    // The help introduces its default values with "padrão"; the English word would mean that an
    // untranslated line got in.
    EXPECT_EQ(o.output.find("default"), std::string::npos) << c.program;
  }
}

TEST(Ovrinpush, StartUpFailuresGoToStandardErrorOnly) {
  testing::TempDir cwd;
  platform::SetEnv("OVRIN_MERGE_CONFIG", cwd.file("nao/existe.php"));
  // No config.json in the current folder (the default kit folder): the PHP route, whose script is
  // missing.
  Outcome o = RunIn(cwd.path(), {"extra", "-workdir", "/nao/usado"});
  EXPECT_EQ(o.code, 1);
  // Where config.json was looked for (the current folder, made absolute), then the PHP route's.
  const std::string folder = std::filesystem::path(platform::ToPath(cwd.path())).filename().string();
  EXPECT_EQ(o.output.rfind("config.json não encontrado em ", 0), 0u) << o.output;
  EXPECT_NE(o.output.find(folder + ": script merge-config.php não encontrado ("), std::string::npos) << o.output;
  // Start, middle and end are checked apart, which leaves the spelling of the absolute paths
  // between them open.
  EXPECT_TRUE(o.output.ends_with("existe.php): use config.json ou copie scripts/ para a pasta do agente\n")) << o.output;
  cwd.Write("kit/config.json", R"({"local_pdo":{"dsn":"x"}})");
  // "sub" does not exist, so this reaches kit when the path is shortened as text first.
  o = RunIn(cwd.path(), {"-workdir", "sub/../kit"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "config incompleta: dsn, api.base_url, empresa_vok_codigo e empresa_sync_token\n");
  EXPECT_FALSE(std::filesystem::exists(cwd.file("kit/log")));
  // Later tests start their programs from this same process, and those would inherit the variable.
  platform::UnsetEnv("OVRIN_MERGE_CONFIG");
}

// The 200 rows go out in batches of 10, so a full drain takes 20 batches. The pass is killed once
// the third has arrived, the database is compared with what the service got, and a second pass
// then has to finish the work.
TEST(Ovrinpush, KilledInTheMiddleOfADrainLosesNothing) {
  OVRIN_TEST_DATABASE(tdb);
  // seq_1_to_200 is a table that MariaDB's Sequence engine makes up on the spot; it yields the
  // numbers 1 to 200.
  tdb.Exec({"CREATE TABLE t (id INT PRIMARY KEY, v INT, sinc_status TINYINT DEFAULT 0, "
            "sinc_criado_em DATETIME DEFAULT CURRENT_TIMESTAMP, sinc_erro_msg VARCHAR(500))",
            "INSERT INTO t (id, v) SELECT seq, seq FROM seq_1_to_200"});
  testing::FakeWeb web;
  web.Always("/api/v1/ping", testing::Answer{200, R"({"pong":true})"});
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, int> received;  // id -> times received
  size_t batches = 0;
  // Slow answers, so that the kill lands while a batch is in flight.
  web.Handle("/api/v1/sync/push", [&](const testing::Recorded& r) {
    auto body = nlohmann::json::parse(r.body);
    {
      std::lock_guard g(mu);
      for (const auto& row : body["batches"][0]["rows"]) ++received[row["id"].get<int64_t>()];
      ++batches;
    }
    // Wakes the test before the delayed answer is returned, which leaves it about 150 ms to kill
    // the program with that batch unanswered.
    cv.notify_all();
    return testing::Answer{200, R"({"ok":true})", std::chrono::milliseconds(150)};
  });
  testing::TempDir kit;
  kit.Write("config.json",
            fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":1,)"
                        R"("empresa_sync_token":"t"}},"batch_limit":10,"tables":[{{"table":"t","primary_key":"id"}}]}})",
                        tdb.LocalPDOJSON(), web.base()));
  auto child = platform::Child::Start({Program("ovrinpush"), "-workdir", kit.path()}, kit.file("saida.txt"));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  {
    // The predicate is also tested before the first wait, so batches that came in earlier are not
    // missed. The block ends before the kill, since the handler needs the same mutex.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return batches >= 3; }));
  }
  // Wait returns after the process has ended, so the dead pass can no longer change the rows read
  // below or meet the next pass.
  child->Kill();
  (void)child->Wait();
  // Marked synced only what the service received.
  size_t sent_before;
  {
    std::lock_guard g(mu);
    sent_before = received.size();
    // The check goes one way. A row may have been received and still be unmarked, because its
    // answer came too late, but a marked row that was never received would be lost.
    for (const auto& id : tdb.Column("SELECT CAST(id AS CHAR) FROM t WHERE sinc_status = 1"))
      EXPECT_TRUE(received.contains(std::stoll(id))) << id;
  }
  // With all 200 received the drain would have ended before the kill, and the rest of the test
  // would show nothing. At three batches about 30 have arrived.
  ASSERT_LT(sent_before, 200u) << "killed in the middle";
  // The next pass takes the lock the dead one left and sends the rest.
  Outcome o = RunIn(kit.path(), {"-workdir", kit.path()});
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(tdb.Column("SELECT CAST(COUNT(*) AS CHAR) FROM t WHERE sinc_status = 1"), std::vector<std::string>{"200"});
  // The map is read under the lock to the end of the test; the second pass has ended by then, so
  // nothing waits for it.
  std::lock_guard g(mu);
  EXPECT_EQ(received.size(), 200u);
  size_t twice = 0;
  // Counts ids and not deliveries: an id received three times still adds one. At ten rows a batch,
  // the bound of 40 equals four batches.
  for (const auto& [id, n] : received) twice += n > 1 ? 1 : 0;
  EXPECT_LE(twice, 40u) << "at most the batch in flight is sent again";
}

TEST(Ovrinpush, RelativeKitFolderRunsAPass) {
  OVRIN_TEST_DATABASE(tdb);
  // triggerNames returns a pair: its first name goes to the insert trigger and its second to the
  // update trigger.
  tdb.Exec(
      {"CREATE TABLE t (id INT PRIMARY KEY, sinc_status TINYINT DEFAULT 0, "
       "sinc_criado_em DATETIME DEFAULT CURRENT_TIMESTAMP, sinc_erro_msg VARCHAR(500))",
       tracking::InsertTriggerSQL(tracking::triggerNames("t").first, "t"),
       tracking::UpdateTriggerSQL(tracking::triggerNames("t").second, "t")});
  testing::FakeWeb web;
  web.Always("/api/v1/ping", testing::Answer{200, R"({"pong":true})"});
  testing::TempDir cwd;
  // A folder with blanks and accents, as C:\Users\João\Kit Loja is, reaches the program whole.
  const std::string kit = "Kit Jo\xC3\xA3o S\xC3\xA3o Paulo";
  cwd.Write(kit + "/config.json",
            fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":1,)"
                        R"("empresa_sync_token":"t"}},"tables":[{{"table":"t","primary_key":"id"}}]}})",
                        tdb.LocalPDOJSON(), web.base()));
  // The option and its value travel as one argument, blanks included; no shell takes part.
  Outcome o = RunIn(cwd.path(), {"-workdir=" + kit});
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_EQ(o.output, "[t] nada pendente.\n");
  // The names are UTF-8 strings, and ToPath turns them into paths before the file system is asked.
  EXPECT_TRUE(std::filesystem::is_directory(platform::ToPath(cwd.file(kit + "/log"))));
  EXPECT_FALSE(std::filesystem::exists(platform::ToPath(cwd.file(kit + "/log/sync-running.lock"))));
}

TEST(Ovrinfetch, CommandLineStartUpAndAConsoleRestore) {
  testing::TempDir cwd;
  Outcome help = RunProgram("ovrinfetch", cwd.path(), {"-h"});
  EXPECT_EQ(help.code, 0);
  // The console switch names the window of the platform: Win32's on Windows, the Qt window here.
  for (const char* option : {"  -console\n    \tUsar ", "  -fresh\n    \tIgnora checkpoint e recomeça do zero\n",
                             "  -workdir texto\n    \tPasta com config.json (padrão: pasta do .exe) (padrão \""}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << help.output;
  }
  // Code 2 stands for a wrong command line, code 1 below for a start that failed.
  EXPECT_EQ(RunProgram("ovrinfetch", cwd.path(), {"-nao"}).code, 2);
  cwd.Write("ruim/config.json", "{");
  Outcome bad = RunProgram("ovrinfetch", cwd.path(), {"-workdir", "ruim", "-console"});
  EXPECT_EQ(bad.code, 1);
  std::string pull_errors;
  // Joins whatever files the folder holds, so the test need not know the day's file name. The
  // iterator throws when the folder is missing, so a config that cannot be parsed must still leave
  // a log folder here.
  for (auto& e : std::filesystem::directory_iterator(cwd.file("ruim/log")))
    pull_errors += testing::ReadFile(platform::FromPath(e.path()));
  EXPECT_NE(pull_errors.find("] Erro ao carregar config: config.json inválido: "), std::string::npos)
      << pull_errors;

  OVRIN_TEST_DATABASE(tdb);
  testing::FakeWeb web;
  web.Always("/api/v1/ping", testing::Answer{200, R"({"pong":true})"});
  // The SQL text holds a parenthesis followed by a quote, which would end a plain raw string,
  // hence the J delimiter on that piece. row_count is the total that progress is measured against.
  web.Always(
      "/api/v1/sync/pull/schema",
      testing::Answer{200, R"({"ok":true,"schemas":[{"table":"t","primary_keys":["id"],"row_count":2,)"
                           R"J("create_sql":"CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(9))"}]})J"});
  // The two rows match the row_count of 2 above, so a single batch completes the table: +2, then 2
  // / 2 and 100.0%.
  web.Always("/api/v1/sync/pull",
             testing::Answer{200, R"({"ok":true,"rows":[{"id":1,"v":"a"},{"id":2,"v":"b"}]})"});
  // The config names no tables; the one restored comes from the schema answer.
  cwd.Write("kit/config.json",
            fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":1,)"
                        R"("empresa_sync_token":"t"}}}})",
                        tdb.LocalPDOJSON(), web.base()));
  Outcome o = RunProgram("ovrinfetch", cwd.path(), {"-workdir=kit", "-console", "-fresh"});
  EXPECT_EQ(o.code, 0) << o.output;
  for (const char* line :
       {"Checkpoint ignorado (-fresh): recomeçando do zero.\n", "  [1/1] t | criada.\n",
        "[1/1] t | lote 1: +2 (2 / 2 | 100.0%)\n", "\nRestore concluído: 2 linha(s) em 1 tabela(s).\n"}) {
    EXPECT_NE(o.output.find(line), std::string::npos) << line << "\n---\n" << o.output;
  }
  // The printed lines could be right with nothing stored, so the rows are counted in the database
  // too.
  EXPECT_EQ(tdb.session().Query("SELECT COUNT(*) FROM t")->rows[0][0].i, 2);
}

TEST(SetupAndRetryPrograms, CommandLineAndStartUpFailures) {
  // The loop variable is a std::string, so the comparisons with == below compare text and not
  // pointers.
  for (const std::string program : {"ovrinprep", "ovrinredo"}) {
    const std::string error_prefix = program == "ovrinprep" ? "Erro_Setup_" : "Erro_Retry_";
    const std::string session_prefix =
        program == "ovrinprep" ? "Log_Sync_Atualiza_Tabelas_" : "Log_Ovrinredo_";
    testing::TempDir cwd;
    // Options are taken with one dash or two: -help here, --workdir below.
    Outcome help = RunProgram(program, cwd.path(), {"-help"});
    EXPECT_EQ(help.code, 0) << program;
    EXPECT_NE(
        help.output.find("  -workdir texto\n    \tPasta com config.json ou config.php (padrão: pasta do "
                         ".exe) (padrão \""),
        std::string::npos)
        << help.output;
    EXPECT_EQ(RunProgram(program, cwd.path(), {"--workdir"}).code, 2) << program;
    EXPECT_EQ(RunProgram(program, cwd.path(), {"-nao"}).code, 2) << program;

    // A configuration that cannot be loaded: the error goes to the console and the kit's daily
    // error file, and no session block is written.
    cwd.Write("kit/config.json", "{ quebrado");
    Outcome o = RunProgram(program, cwd.path(), {"-workdir", "kit"});
    EXPECT_EQ(o.code, 1) << program;
    EXPECT_EQ(o.output.rfind("Erro ao carregar config: config.json inválido: ", 0), 0u) << o.output;
    std::filesystem::path log = cwd.file("kit/log");
    bool error_file = false, session_file = false;
    for (auto& e : std::filesystem::directory_iterator(log)) {
      std::string name = platform::FromPath(e.path().filename());
      // |= keeps an earlier match while the loop goes on through the other files; rfind at 0
      // compares the beginning of the name, since the rest changes with the day.
      error_file |= name.rfind(error_prefix, 0) == 0;
      session_file |= name.rfind(session_prefix, 0) == 0;
    }
    EXPECT_TRUE(error_file) << program;
    EXPECT_FALSE(session_file) << program;
  }
}

TEST(Programs, HostileConfigurationIsRefusedCleanly) {
  struct Case {
    const char* name;
    std::string config;
    std::string said;
  } cases[] = {
      {"nested a few hundred thousand deep", std::string(300000, '['), "JSON aninhado demais"},
      {"syntax error beside the secrets",
       R"({"cipher_secret_key": "chave-secreta-123", "local_pdo": {"password": "senha-secreta-456" !}})",
       "erro de sintaxe JSON na linha 1, coluna"},
  };
  for (const std::string program : {"ovrinpush", "ovrinprep", "ovrinredo"}) {
    for (const auto& c : cases) {
      testing::TempDir cwd;
      cwd.Write("kit/config.json", c.config);
      Outcome o = RunProgram(program, cwd.path(), {"-workdir", "kit"});
      EXPECT_EQ(o.code, 1) << program << ": " << c.name << "\n" << o.output;
      EXPECT_NE(o.output.find(c.said), std::string::npos) << program << ": " << c.name << "\n" << o.output;
      std::string logs;
      // A refusal may leave no log folder, and directory_iterator would throw on a missing one.
      if (std::filesystem::exists(cwd.file("kit/log"))) {
        for (auto& e : std::filesystem::directory_iterator(cwd.file("kit/log")))
          logs += testing::ReadFile(platform::FromPath(e.path()));
      }
      // The search leaves out the digits that end both values, so a message that cuts a secret
      // short is still caught. Console output and logs are searched as one text.
      for (const char* secret : {"chave-secreta", "senha-secreta"}) {
        EXPECT_EQ((o.output + logs).find(secret), std::string::npos) << program << ": " << c.name;
      }
    }
  }
}

// Takes a table through its whole preparation: pedidos starts without any sinc_ columns, ovrinprep
// adds them with the triggers, the test marks the row as failed, and ovrinredo sets it back to 0.
TEST(SetupAndRetryPrograms, PrepareThenRetry) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE pedidos (id INT PRIMARY KEY, v INT)", "INSERT INTO pedidos VALUES (1, 1)"});
  testing::TempDir kit;
  // Nothing in this test serves the web address, so exit code 0 from both programs shows that they
  // do their work with the local database alone.
  kit.Write("config.json", fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"http://127.0.0.1:1",)"
                                       R"("empresa_vok_codigo":1,"empresa_sync_token":"t"}}}})",
                                       tdb.LocalPDOJSON()));
  // Both programs run from "/" without options, so the variable is what leads them to the kit.
  platform::SetEnv("OVRIN_SYNC_WORKDIR", kit.path());  // the default kit folder
  Outcome prep = RunProgram("ovrinprep", "/", {});
  EXPECT_EQ(prep.code, 0) << prep.output;
  EXPECT_NE(
      prep.output.find("[pedidos] triggers criados: BEFORE INSERT = sinc_insert_pedidos, BEFORE UPDATE = "
                       "sinc_update_pedidos\n"),
      std::string::npos)
      << prep.output;
  // A second setup of the day keeps its whole block in the session log, as the first did.
  EXPECT_EQ(RunProgram("ovrinprep", "/", {}).code, 0);
  const std::string session_log = testing::ReadFile(
      kit.file("log/" + logx::DailyFileName("Log_Sync_Atualiza_Tabelas_", std::chrono::system_clock::now())));
  EXPECT_EQ(session_log.find("no limite"), std::string::npos) << session_log;
  size_t blocks = 0;
  // Each search starts one character after the last hit, so it moves on to the next block. Two
  // runs must give two hits: a log that was overwritten would give one.
  for (size_t at = session_log.find("[pedidos] triggers criados"); at != std::string::npos;
       at = session_log.find("[pedidos] triggers criados", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 2u) << session_log;
  // A variable with @ belongs to one database session, so it has to be set on the connection that
  // runs the UPDATE. Setting it to NULL afterwards ends its effect for later statements of this
  // session.
  tdb.Exec({"SET @ovrin_sync_job = 1", "UPDATE pedidos SET sinc_status = 9, sinc_erro_msg = 'x'",
            "SET @ovrin_sync_job = NULL"});
  Outcome redo = RunProgram("ovrinredo", "/", {});
  // Removed before the checks, so the variable does not reach the programs that later tests start.
  platform::UnsetEnv("OVRIN_SYNC_WORKDIR");
  EXPECT_EQ(redo.code, 0) << redo.output;
  EXPECT_NE(redo.output.find("[pedidos] 1 registro(s) marcado(s) como pendente (sinc_status=0).\n"),
            std::string::npos)
      << redo.output;
  EXPECT_EQ(tdb.session().Query("SELECT sinc_status FROM pedidos")->rows[0][0].i, 0);
}

}  // namespace
}  // namespace ovrin
