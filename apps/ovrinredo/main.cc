// ovrinredo: returns rows in error to pending in every table, for the next push pass.
#include "cli/flags.h"
#include "config/config.h"
#include "kitdir/kitdir.h"
#include "logx/logx.h"
#include "retryrun/retryrun.h"

int main(int argc, char** argv) {
  using namespace ovrin;
  cli::FlagSet flags(argv[0]);
  std::string workdir;
  flags.String("workdir", &workdir, kitdir::WorkDir(), "Pasta com config.json ou config.php (padrão: pasta do .exe)");
  if (auto code = cli::ParseOrExit(flags, argc, argv)) return *code;

  auto kit = kitdir::Absolute(workdir);
  if (!kit) {
    logx::RetryError(kitdir::WorkDir(), "Caminho do kit inválido: " + kit.error().message());
    return 1;
  }
  auto cfg = config::Load(*kit);
  if (!cfg) {
    logx::RetryError(*kit, "Erro ao carregar config: " + cfg.error().message());
    return 1;
  }
  retryrun::Runner runner{*kit, "", {}};
  return runner.Run(*cfg);
}
