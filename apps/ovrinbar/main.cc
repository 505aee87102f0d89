// ovrinbar: the tray agent. Runs the remote commands and the push on a timer and on demand, with
// an icon and a menu in the notification area.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "logx/logx.h"
#include "platform/args.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "runframe/runframe.h"
#include "trayapp/app.h"
#include "trayapp/desktop.h"

int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  using namespace ovrin;
  // The configuration is loaded afresh by every pass, not once here.
  runframe::KitProgram program{
      [](const std::string&) -> Result<config::Config> { return config::Config{}; }, logx::AgentError,
      [&](const std::string& kit, const config::Config&) {
        // config.json must be there to examine; a kit with only config.php does not start the agent.
        if (!platform::FileModificationTime(platform::JoinPath(kit, "config.json"))) {
          logx::AgentError(
              kit, "Falta config.json em " + kit + ". Coloque config.json na mesma pasta do ovrinbar.exe.");
          return 1;
        }
        auto tray = trayapp::MakeDesktopTray(kit, argc, argv);
        trayapp::SystemClock clock;
        trayapp::Run(kit, *tray, clock, trayapp::RealPasses());
        // A pass that still runs is cut off here, as a quit asks.
        std::fflush(nullptr);
        std::_Exit(0);
        return 0;
      }};
  program.workdir_help = "Pasta com config.json (padrão: pasta do ovrinbar.exe)";
  program.about =
      "ovrinbar: o agente da bandeja: executa os comandos remotos e as passagens de envio a cada intervalo e "
      "quando pedido, com um ícone e um menu na área de notificação.";
  program.exit_codes = {{0, "encerrado pelo menu (Sair), ou outro agente já roda para esta pasta"},
                        {1, "falta config.json na pasta"},
                        {2, "linha de comando inválida"}};
  return runframe::RunKitProgram(argc, argv, program);
}
