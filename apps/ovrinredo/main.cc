// ovrinredo: returns rows in error to pending in every table, for the next push pass.
#include "config/config.h"
#include "logx/logx.h"
#include "platform/args.h"
#include "retryrun/retryrun.h"
#include "runframe/runframe.h"

// Puts the failed rows of one kit folder's tables back in the queue; sending them is left to a
// later push. RunKitProgram gets the loader, the retry error log and a body that returns the
// Runner's code.
int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  using namespace ovrin;
  runframe::KitProgram program{config::Load, logx::RetryError, [](const std::string& kit, const config::Config& cfg) {
                                 // The empty second member goes with the run over every table.
                                 return retryrun::Runner{kit, "", {}}.Run(cfg);
                               }};
  program.about =
      "ovrinredo: devolve a pendentes as linhas que ficaram em erro em todas as tabelas; a próxima passagem "
      "as envia de novo.";
  program.exit_codes = {{0, "linhas em erro devolvidas a pendentes (ou nenhuma havia)"},
                        {1, "falha: ver log/Log_Ovrinredo_<data>.txt"},
                        {2, "linha de comando inválida"}};
  return runframe::RunKitProgram(argc, argv, program);
}
