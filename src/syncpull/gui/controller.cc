#include "syncpull/gui/controller.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "base/text.h"
#include "logx/logx.h"
#include "platform/console.h"

namespace ovrin::syncpull::gui {

Controller::Controller(std::string kit, const config::Config& cfg, bool fresh)
    : kit_(std::move(kit)), cfg_(cfg), fresh_(fresh) {}

int Controller::Work(syncpull::UI* ui) {
  syncpull::Runner runner;
  runner.WorkDir = kit_;
  try {
    return runner.Run(cfg_, fresh_, ui);
  } catch (const std::exception& e) {
    logx::PullError(kit_, "erro inesperado no restore: " + base::ClipForLog(e.what()));
  } catch (...) {
    logx::PullError(kit_, "erro inesperado no restore: exceção desconhecida");
  }
  return 1;
}

void Controller::Start(std::function<void(int)> ended) {
  if (!model_.TakeWorkerStart()) return;
  std::thread([this, ended = std::move(ended)] { ended(Work(&sink_)); }).detach();
}

int Controller::Closed() {
  if (!model_.finished()) {
    // The worker stops where it stands; nothing is taken down under it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return model_.exitCode();
}

int Controller::OnConsole(std::string_view why) {
  platform::EnableConsole();
  platform::WriteOut(std::string(why) + "\n");
  return Work(nullptr);
}

}  // namespace ovrin::syncpull::gui
