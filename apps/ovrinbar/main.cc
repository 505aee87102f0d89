// ovrinbar: the tray agent. Runs the remote commands and the push on a timer and on demand, with
// an icon and a menu in the notification area.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/flags.h"
#include "kitdir/kitdir.h"
#include "logx/logx.h"
#include "platform/args.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "trayapp/app.h"
#include "trayapp/desktop.h"

int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  using namespace ovrin;
  cli::FlagSet flags(argv[0]);
  std::string workdir;
  flags.String("workdir", &workdir, kitdir::WorkDir(),
               "Pasta com config.json (padrão: pasta do ovrinbar.exe)");
  if (auto code = cli::ParseOrExit(flags, argc, argv)) return *code;

  auto kit = kitdir::Absolute(workdir);
  if (!kit) {
    auto fallback = kitdir::Absolute(kitdir::WorkDir());
    logx::AgentError(fallback ? *fallback : workdir, "Caminho do kit inválido: " + kit.error().message());
    return 1;
  }
  // config.json must be there to examine; a kit with only config.php does not start the agent.
  if (!platform::FileModificationTime(platform::JoinPath(*kit, "config.json"))) {
    logx::AgentError(
        *kit, "Falta config.json em " + *kit + ". Coloque config.json na mesma pasta do ovrinbar.exe.");
    return 1;
  }
  auto tray = trayapp::MakeDesktopTray(*kit, argc, argv);
  trayapp::SystemClock clock;
  trayapp::Run(*kit, *tray, clock, trayapp::RealPasses());
  // A pass that still runs is cut off here, as a quit asks.
  std::fflush(nullptr);
  std::_Exit(0);
}
