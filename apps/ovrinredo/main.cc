// ovrinredo: returns rows in error to pending in every table, for the next push pass.
#include "config/config.h"
#include "logx/logx.h"
#include "platform/args.h"
#include "retryrun/retryrun.h"
#include "runframe/runframe.h"

int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  using namespace ovrin;
  return runframe::RunKitProgram(
      argc, argv, {config::Load, logx::RetryError, [](const std::string& kit, const config::Config& cfg) {
                     return retryrun::Runner{kit, "", {}}.Run(cfg);
                   }});
}
