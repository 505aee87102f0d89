// ovrinprep: installs the tracking columns and triggers in the local database.
#include "config/config.h"
#include "logx/logx.h"
#include "platform/args.h"
#include "runframe/runframe.h"
#include "setupsync/setupsync.h"

// Prepares the local database of one kit folder for pushing. RunKitProgram receives LoadForSetup
// as the loader, the setup error log and a body that builds a setupsync::Runner for the folder and
// returns its code.
int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  using namespace ovrin;
  runframe::KitProgram program{config::LoadForSetup, logx::SetupError,
                               [](const std::string& kit, const config::Config& cfg) {
                                 // The initializer is positional: the folder comes first and the
                                 // second member stays at its empty value.
                                 return setupsync::Runner{kit, {}}.Run(cfg);
                               }};
  program.about =
      "ovrinprep: prepara o banco local para o envio: as colunas de rastreamento e os gatilhos em cada tabela "
      "(pode ser executado de novo a qualquer momento).";
  program.exit_codes = {
      {0, "todas as tabelas foram preparadas"},
      {1, "alguma tabela não foi preparada, ou a configuração ou o banco falharam: ver "
          "log/Log_Sync_Atualiza_Tabelas_<data>.txt"},
      {2, "linha de comando inválida"}};
  return runframe::RunKitProgram(argc, argv, program);
}
