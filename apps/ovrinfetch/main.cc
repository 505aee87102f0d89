// ovrinfetch: rebuilds the local database from the web copy (structure, rows, triggers),
// resumably, in the restore window, or on the console with -console.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/flags.h"
#include "config/config.h"
#include "kitdir/kitdir.h"
#include "logx/logx.h"
#include "platform/args.h"
#include "platform/console.h"
#include "syncpull/gui/window.h"
#include "syncpull/runner.h"

int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  using namespace ovrin;
  cli::FlagSet flags(argv[0]);
  std::string workdir;
  bool fresh = false, console = false;
  flags.String("workdir", &workdir, kitdir::WorkDir(), "Pasta com config.json (padrão: pasta do .exe)");
  flags.Bool("fresh", &fresh, false, "Ignora checkpoint e recomeça do zero");
  flags.Bool("console", &console, false, "Usar janela de console em vez da GUI Win32 (Windows)");
  if (auto code = cli::ParseOrExit(flags, argc, argv)) return *code;

  auto kit = kitdir::Absolute(workdir);
  if (!kit) {
    logx::PullError(kitdir::WorkDir(), "Caminho do kit inválido: " + kit.error().message());
    return 1;
  }
  auto cfg = config::Load(*kit);
  if (!cfg) {
    logx::PullError(*kit, "Erro ao carregar config: " + cfg.error().message());
    return 1;
  }
  if (!console) {
    const int code = pullgui::RunRestore(*kit, *cfg, fresh, argc, argv);
    // The window's toolkit is not taken down piece by piece: the program ends here.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  platform::EnableConsole();
  syncpull::Runner runner;
  runner.WorkDir = *kit;
  return runner.Run(*cfg, fresh, nullptr);
}
