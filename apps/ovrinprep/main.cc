// ovrinprep: installs the tracking columns and triggers in the local database.
#include "cli/flags.h"
#include "config/config.h"
#include "kitdir/kitdir.h"
#include "logx/logx.h"
#include "setupsync/setupsync.h"

int main(int argc, char** argv) {
  using namespace ovrin;
  cli::FlagSet flags(argv[0]);
  std::string workdir;
  flags.String("workdir", &workdir, kitdir::WorkDir(), "Pasta com config.json ou config.php (padrão: pasta do .exe)");
  if (auto code = cli::ParseOrExit(flags, argc, argv)) return *code;

  auto kit = kitdir::Absolute(workdir);
  if (!kit) {
    logx::SetupError(kitdir::WorkDir(), "Caminho do kit inválido: " + kit.error().message());
    return 1;
  }
  auto cfg = config::LoadForSetup(*kit);
  if (!cfg) {
    logx::SetupError(*kit, "Erro ao carregar config: " + cfg.error().message());
    return 1;
  }
  setupsync::Runner runner{*kit, {}};
  return runner.Run(*cfg);
}
