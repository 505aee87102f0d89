// ovrinprep: installs the tracking columns and triggers in the local database.
#include "config/config.h"
#include "logx/logx.h"
#include "platform/args.h"
#include "runframe/runframe.h"
#include "setupsync/setupsync.h"

int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  using namespace ovrin;
  return runframe::RunKitProgram(
      argc, argv,
      {config::LoadForSetup, logx::SetupError, [](const std::string& kit, const config::Config& cfg) {
         return setupsync::Runner{kit, {}}.Run(cfg);
       }});
}
