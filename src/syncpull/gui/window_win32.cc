#include "syncpull/gui/window.h"
#include "syncpull/runner.h"
namespace ovrin::pullgui {
int RunRestore(const std::string& kit, const config::Config& cfg, bool fresh, int&, char**) {
  syncpull::Runner runner; runner.WorkDir = kit; return runner.Run(cfg, fresh, nullptr);
}
}
