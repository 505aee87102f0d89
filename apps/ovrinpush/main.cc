// ovrinpush: one push pass over one kit folder; exits with the pass's code.
#include "cli/flags.h"
#include "config/config.h"
#include "kitdir/kitdir.h"
#include "platform/args.h"
#include "platform/console.h"
#include "syncrun/runner.h"

int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  using namespace ovrin;
  cli::FlagSet flags(argv[0]);
  std::string workdir;
  flags.String("workdir", &workdir, ".", "Pasta com config.php (+ sync-tabelas.php) ou config.json");
  if (auto code = cli::ParseOrExit(flags, argc, argv)) return *code;

  auto kit = kitdir::Absolute(workdir);
  if (!kit) {
    platform::WriteErr(kit.error().message() + "\n");
    return 1;
  }
  auto cfg = config::Load(*kit);
  if (!cfg) {
    platform::WriteErr(cfg.error().message() + "\n");
    return 1;
  }
  syncrun::Runner runner;
  runner.WorkDir = *kit;
  runner.Script = "ovrinpush";
  return runner.Run(*cfg);
}
