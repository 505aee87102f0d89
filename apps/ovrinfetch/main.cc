// ovrinfetch: rebuilds the local database from the web copy (structure, rows, triggers),
// resumably, in the restore window, or on the console with -console.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "logx/logx.h"
#include "platform/args.h"
#include "platform/console.h"
#include "runframe/runframe.h"
#include "syncpull/gui/window.h"
#include "syncpull/runner.h"

// Starts a restore of the local database for one kit folder. RunKitProgram gets the configuration
// loader, the error log and a body to call with the folder and its configuration. The flags
// handler writes fresh and console, and the body reads them by reference, so they must be parsed
// before the body runs. Without -console the restore window does the work; with it, a Runner works
// on the console.
int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  using namespace ovrin;
  bool fresh = false, console = false;
  runframe::KitProgram program{config::Load, logx::PullError, [&](const std::string& kit, const config::Config& cfg) {
                                 if (!console) {
                                   const int code = syncpull::gui::RunRestore(kit, cfg, fresh, argc, argv);
                                   // The window's toolkit is not taken down piece by piece: the
                                   // program ends here.
                                   std::fflush(nullptr);
                                   // _Exit runs no destructors or atexit handlers and need not
                                   // write buffered output, hence the flush just before it.
                                   std::_Exit(code);
                                 }
                                 platform::EnableConsole();
                                 syncpull::Runner runner;
                                 runner.WorkDir = kit;
                                 // Unlike the window's path, this one returns its code through
                                 // RunKitProgram, so main ends normally.
                                 return runner.Run(cfg, fresh, nullptr);
                               }};
  program.workdir_help = "Pasta com config.json (padrão: pasta do .exe)";
  program.about =
      "ovrinfetch: restaura o banco local a partir da cópia na web (estrutura, linhas, funções, views e "
      "gatilhos), numa janela ou, com -console, no console; uma restauração interrompida continua de onde "
      "parou.";
  program.exit_codes = {{0, "restauração concluída"},
                        {1, "falha: execute novamente para retomar (ver log/Erro_Pull_<data>.txt)"},
                        {2, "linha de comando inválida"}};
  program.flags = [&](cli::FlagSet& flags) {
    flags.Bool("fresh", &fresh, false, "Ignora checkpoint e recomeça do zero");
    flags.Bool("console", &console, false, syncpull::gui::kConsoleHelp);
  };
  return runframe::RunKitProgram(argc, argv, program);
}
