/*
 * Obtains the configuration by running a PHP script and decoding the JSON it prints.
 * mergeScriptPath chooses the script, and loadViaPHP runs it with the kit folder as its argument
 * and passes the captured output to decodeConfig. A missing script, a failed run and unreadable
 * output each get their own message.
 */
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "config/config.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace ovrin::config {

namespace fs = std::filesystem;

namespace {
// Uses the non-throwing overload, so a path that can't be examined counts as absent and the search
// moves on.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}
}  // namespace

std::string mergeScriptPath() {
  // The override is returned without checking that it exists, so a wrong value is reported by
  // loadViaPHP instead of silently falling back to another script.
  if (std::string trimmed = base::TrimCopy(platform::GetEnv("OVRIN_MERGE_CONFIG")); !trimmed.empty())
    return trimmed;
  if (auto exe = platform::ExecutablePath()) {
    fs::path beside = platform::ToPath(*exe).parent_path() / "scripts" / "merge-config.php";
    if (IsFile(beside)) return platform::FromPath(beside);
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // With an empty folder the candidates below become relative paths, so the search can still go
  // on.
  if (ec) cwd.clear();
  for (const fs::path& candidate :
       {cwd / "scripts" / "merge-config.php", cwd / "Agente Vanta" / "scripts" / "merge-config.php"}) {
    if (IsFile(candidate)) {
      fs::path abs = fs::absolute(candidate, ec);
      return platform::FromPath(ec ? candidate : abs);
    }
  }
  // Nothing was found; the usual place is returned so that the error can name a path.
  return platform::FromPath(cwd / "scripts" / "merge-config.php");
}

Result<Config> loadViaPHP(const std::string& kit) {
  const std::string script = mergeScriptPath();
  if (!IsFile(platform::ToPath(script))) {
    return Fail(fmt::format("script merge-config.php não encontrado ({}): use config.json ou copie "
                            "scripts/ para a pasta do agente",
                            script),
                ErrorKind::kNotFound);
  }
  std::string php = platform::GetEnv("PHP_EXE");
  if (php.empty()) php = "php";
  // Each argument is a separate element, so blanks or quotes in a folder name need no quoting
  // here.
  auto run = platform::RunCapture({php, script, kit});
  // The interpreter never started: nothing was collected, so nothing follows the colon.
  if (!run) return Fail(Error::WrapRaw("php merge-config: ", Error("", run.error().kind())));
  if (run->exit_code != 0) {
    // On failure the script's own output, trimmed, is the explanation the user sees.
    return Fail(fmt::format("php merge-config: {}", base::Trim(run->output)));
  }
  auto cfg = decodeConfig(run->output);
  if (!cfg) return FailWrap("JSON do merge-config.php inválido", cfg.error());
  return cfg;
}

}  // namespace ovrin::config
