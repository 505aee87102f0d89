/*
 * Tests the PHP route that Load takes when a folder has no config.json. The tests steer it through
 * OVRIN_MERGE_CONFIG, which names the script, and PHP_EXE, which names the interpreter. ScopedEnv
 * puts these variables back after each case, so values don't carry over to the next one. Where PHP
 * is missing, a probe program stands in as the interpreter, so passing the folder is still
 * covered.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config.h"
#include "tests/support/tempdir.h"
#include "platform/env.h"
#include "tests/support/probe.h"
#include "platform/system.h"
#include "platform/paths.h"

namespace ovrin::config {
namespace {

using testing::TempDir;

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv may not survive
    // it.
    if (const char* old = std::getenv(name)) old_ = old;
    platform::SetEnv(name, value.c_str());
  }
  ~ScopedEnv() {
    if (old_) {
      platform::SetEnv(name_, old_->c_str());
    } else {
      platform::UnsetEnv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* name_;
  // Empty means the variable was not set at all, which is why the destructor then removes it
  // instead of setting it to an empty string.
  std::optional<std::string> old_;
};

const char* kConfigJSON =
    R"({"local_pdo":{"dsn":"mysql:host=h;dbname=d","user":"u","password":"p"},)"
    R"("api":{"base_url":"https://x","empresa_vok_codigo":3,"empresa_sync_token":"t"}})";

// The tests that run real PHP code need the interpreter, which the Windows test run has not.
bool NoPhp() { return std::string(platform::OSName()) == "windows"; }

TEST(PhpBridge, RunsTheScriptWithTheKitFolderWhenConfigJsonIsMissing) {
  if (NoPhp()) GTEST_SKIP() << "no PHP interpreter here; HandsTheFoldersOverWhole covers the bridge";
  TempDir kit, scripts;
  // The script echoes the folder it was given inside the configuration it prints.
  std::string script =
      scripts.Write("merge-config.php", "<?php $c = json_decode('" + std::string(kConfigJSON) +
                                            "', true); $c['sync_origem'] = $argv[1]; echo json_encode($c);");
  // The blanks check that the override is trimmed before it is used as a path.
  ScopedEnv env("OVRIN_MERGE_CONFIG", "  " + script + "  ");
  // The extra slashes must be gone by the time the script sees the folder, since it echoes back
  // exactly what it received.
  auto c = Load(kit.path() + "//");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->SyncOrigem, kit.path());
  EXPECT_EQ(c->API.EmpresaVokCodigo, 3);
}

// Each case breaks one link: finding the script, starting the interpreter, its exit code, its
// output, or the final completeness check. The notice case shows that error output is captured
// along with the JSON, so a single stray line makes it unreadable.
TEST(PhpBridge, Failures) {
  TempDir kit, scripts;
  struct Case {
    const char* name;
    std::string script_body;  // empty: no script at all
    // Empty makes loadViaPHP fall back to plain "php".
    std::string php_exe;
    std::string want_prefix;
  } cases[] = {
      {"missing script", "", "", "config.json não encontrado em "},
      {"no interpreter", "<?php echo '{}';", "/nonexistent/php", "php merge-config: "},
      {"script fails", "<?php echo \"  sem config.php aqui\\n\"; exit(1);", "",
       "php merge-config: sem config.php aqui"},
      {"notice before JSON", "<?php fwrite(STDERR, \"Notice: x\\n\"); echo '{}';", "",
       "JSON do merge-config.php inválido: "},
      {"not an object", "<?php echo '[1]';", "", "JSON do merge-config.php inválido: "},
      {"no base_url",
       "<?php echo "
       "'{\"local_pdo\":{\"dsn\":\"x\"},\"api\":{\"empresa_vok_codigo\":1,\"empresa_sync_token\":\"t\"}}';",
       "", "config incompleta: dsn, api.base_url, empresa_vok_codigo e empresa_sync_token"},
  };
  for (const auto& c : cases) {
    // The missing script and the missing interpreter never reach PHP, so those two cases still run
    // everywhere.
    if (NoPhp() && c.php_exe.empty() && !c.script_body.empty()) continue;  // needs real PHP
    // Each case has its own file name, so the case without a body points at a file that really is
    // absent.
    std::string script = scripts.file(std::string(c.name) + ".php");
    if (!c.script_body.empty()) scripts.Write(std::string(c.name) + ".php", c.script_body);
    ScopedEnv merge("OVRIN_MERGE_CONFIG", script);
    ScopedEnv php("PHP_EXE", c.php_exe);
    auto cfg = Load(kit.path());
    ASSERT_FALSE(cfg.has_value()) << c.name;
    EXPECT_EQ(cfg.error().message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << cfg.error().message();
    if (c.php_exe == "/nonexistent/php") {
      EXPECT_EQ(cfg.error().message(), "php merge-config: ");
    }
    // Load puts its own "not found" text in front of the bridge's, so the user learns of both ways
    // to supply a configuration.
    if (c.script_body.empty()) {
      EXPECT_EQ(cfg.error().message(), "config.json não encontrado em " + platform::CleanPath(kit.path()) +
                                           ": script merge-config.php não encontrado (" + script +
                                           "): use config.json ou copie scripts/ para a pasta do agente");
    }
  }
}

// Folders with blanks, accents and quotes reach the interpreter as one argument each, also through
// the command line that Windows programs parse.
TEST(PhpBridge, HandsTheFoldersOverWhole) {
  TempDir root;
  // The last name ends in a backslash, which on a Windows command line could swallow the closing
  // quote of its argument.
  for (std::string name : {"Jo\xC3\xA3o Kit", "kit \"aspas\" \\x", "a\\ b\\"}) {
    // Windows doesn't allow a double quote in a file name.
    if (std::string(platform::OSName()) == "windows" && name.find('"') != std::string::npos) continue;
    const std::string kit = root.file("kits/" + name);
    std::filesystem::create_directories(platform::ToPath(kit));
    // The file is a JSON template, not PHP. Its @ARG@ has no quotes around it, so the probe must
    // put the folder there as a complete JSON string.
    const std::string script = root.Write(
        "scripts com espa\xC3\xA7o/merge-config.php",
        R"({"local_pdo":{"dsn":"mysql:host=h;dbname=d","user":"u","password":"p"},"sync_origem":@ARG@,)"
        R"("api":{"base_url":"https://x","empresa_vok_codigo":3,"empresa_sync_token":"t"}})");
    ScopedEnv merge("OVRIN_MERGE_CONFIG", script);
    ScopedEnv php("PHP_EXE", testing::ProbePath());
    auto cfg = Load(kit);
    ASSERT_TRUE(cfg.has_value()) << name << ": " << cfg.error().message();
    EXPECT_EQ(cfg->SyncOrigem, platform::CleanPath(kit)) << name;
  }
}

// Scripts are added from the lowest priority to the highest, so each step shows the new place
// winning over the earlier one. The override is removed first because it would win over all of
// them, and a script beside the test program would do the same.
TEST(PhpBridge, ScriptSearchOrder) {
  TempDir cwd;
  platform::UnsetEnv("OVRIN_MERGE_CONFIG");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  EXPECT_EQ(mergeScriptPath(), cwd.file("scripts/merge-config.php")) << "nothing found";
  cwd.Write("Agente Vanta/scripts/merge-config.php", "<?php");
  EXPECT_EQ(mergeScriptPath(), cwd.file("Agente Vanta/scripts/merge-config.php"));
  cwd.Write("scripts/merge-config.php", "<?php");
  EXPECT_EQ(mergeScriptPath(), cwd.file("scripts/merge-config.php"));
  // The working directory belongs to the whole process, so it is put back for later tests.
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace ovrin::config
