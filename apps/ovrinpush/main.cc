// ovrinpush: one push pass over one kit folder; exits with the pass's code.
#include "cli/flags.h"
#include "config/config.h"
#include "platform/args.h"
#include "runframe/runframe.h"
#include "syncrun/runner.h"

// Runs a single push pass and gives the pass's code to RunKitProgram. The flags handler fills
// verify and table, and the body copies them into a Runner, so parsing has to come before the
// body. No error log function is passed here.
int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  using namespace ovrin;
  bool verify = false;
  std::string table;
  runframe::KitProgram program{config::Load, nullptr, [&](const std::string& kit, const config::Config& cfg) {
                                 syncrun::Runner runner;
                                 runner.WorkDir = kit;
                                 runner.Script = "ovrinpush";
                                 // Naming a table is enough to turn the comparison on: "-tabela
                                 // vendas" alone gives Verify true and VerifyOnly "vendas". With
                                 // -verificar alone, VerifyOnly stays empty and the comparison is
                                 // not narrowed to one table.
                                 runner.Verify = verify || !table.empty();
                                 runner.VerifyOnly = table;
                                 return runner.Run(cfg);
                               }};
  program.flags = [&](cli::FlagSet& flags) {
    flags.Bool("verificar", &verify, false, "Compara as tabelas com a cópia na web antes de enviar e repara o que difere");
    flags.String("tabela", &table, "", "Com -verificar, só esta tabela");
  };
  // The default folder is the current one, so a scheduled start must set its working folder or
  // name the kit.
  program.workdir_default = ".";
  program.workdir_help = "Pasta com config.php (+ sync-tabelas.php) ou config.json";
  program.about =
      "ovrinpush: uma passagem de envio: as linhas pendentes e as exclusões de cada tabela vão para a cópia "
      "na web e as linhas enviadas são marcadas; com -verificar, as tabelas são antes comparadas com a cópia "
      "e o que difere é reparado.";
  program.exit_codes = {{0, "passagem concluída sem falhas"},
                        {1, "falha: o motivo está no console e em log/Erro_Agente_<data>.txt"},
                        {2, "outra passagem já está em andamento nesta pasta, ou a linha de comando é inválida"}};
  return runframe::RunKitProgram(argc, argv, program);
}
