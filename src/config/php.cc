#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "config/config.h"
#include "platform/platform.h"

namespace ovrin::config {

namespace fs = std::filesystem;

namespace {
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}
}  // namespace

std::string mergeScriptPath() {
  if (const char* env = std::getenv("OVRIN_MERGE_CONFIG"); env != nullptr) {
    std::string trimmed = base::TrimCopy(env);
    if (!trimmed.empty()) return trimmed;
  }
  if (auto exe = platform::ExecutablePath()) {
    fs::path beside = fs::path(*exe).parent_path() / "scripts" / "merge-config.php";
    if (IsFile(beside)) return beside.string();
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  for (const fs::path& candidate : {cwd / "scripts" / "merge-config.php",
                                    cwd / "Agente Vanta" / "scripts" / "merge-config.php"}) {
    if (IsFile(candidate)) {
      fs::path abs = fs::absolute(candidate, ec);
      return (ec ? candidate : abs).string();
    }
  }
  return (cwd / "scripts" / "merge-config.php").string();
}

Result<Config> loadViaPHP(const std::string& kit) {
  const std::string script = mergeScriptPath();
  if (!IsFile(script)) {
    return Fail(fmt::format("script merge-config.php não encontrado ({}): use config.json ou copie "
                            "scripts/ para a pasta do agente",
                            script),
                ErrorKind::kNotFound);
  }
  std::string php = "php";
  if (const char* env = std::getenv("PHP_EXE"); env != nullptr && *env) php = env;
  auto run = platform::RunCapture({php, script, kit});
  if (!run) return Fail("php merge-config: ", ErrorKind::kNotFound);
  if (run->exit_code != 0) {
    return Fail(fmt::format("php merge-config: {}", base::Trim(run->output)));
  }
  auto cfg = decodeConfig(run->output);
  if (!cfg) return FailWrap("JSON do merge-config.php inválido", cfg.error());
  return cfg;
}

}  // namespace ovrin::config
