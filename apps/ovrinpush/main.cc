// ovrinpush: one push pass over one kit folder; exits with the pass's code.
#include "config/config.h"
#include "platform/args.h"
#include "runframe/runframe.h"
#include "syncrun/runner.h"

int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  using namespace ovrin;
  runframe::KitProgram program{config::Load, nullptr, [](const std::string& kit, const config::Config& cfg) {
                                 syncrun::Runner runner;
                                 runner.WorkDir = kit;
                                 runner.Script = "ovrinpush";
                                 return runner.Run(cfg);
                               }};
  program.workdir_default = ".";
  program.workdir_help = "Pasta com config.php (+ sync-tabelas.php) ou config.json";
  return runframe::RunKitProgram(argc, argv, program);
}
