#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "syncpull/gui/model.h"
#include "syncpull/runner.h"

// What the restore window does whatever draws it: runs the restore once on a worker thread into
// the model, turns a failure that escapes the run into a logged error line, finishes, ends the
// program when the window is closed during the restore, and falls back to the console when no
// window can be made. The views (Qt here, Win32 on Windows) only draw.
namespace ovrin::syncpull::gui {

class Controller {
 public:
  Controller(std::string kit, const config::Config& cfg, bool fresh);

  Model& model() { return model_; }

  // Starts the worker, once however often it is called. When the run ends, `ended` is called on
  // the worker's thread with its exit code; the view hands it to its own thread and calls
  // Finish() there.
  void Start(std::function<void(int)> ended);
  // The run ended with `code`: the model's final texts.
  void Finish(int code) { model_.Finish(code); }

  // The view's loop ended (its window closed). Returns the exit code of a finished restore; a
  // restore still running ends the program here with code 0 (what was written and checkpointed
  // stays, and the next run continues from it).
  int Closed();

  // No window could be made (`why` says why): asks for a console where the program has none,
  // writes `why` there and runs the restore on it. Returns its exit code.
  int OnConsole(std::string_view why);

 private:
  // The run; anything it throws becomes the error line "erro inesperado no restore: %s" in the
  // "Erro_Pull_" log, and code 1.
  int Work(syncpull::UI* ui);

  std::string kit_;
  const config::Config& cfg_;
  bool fresh_;
  Model model_;
  GUIUI sink_{&model_};
};

}  // namespace ovrin::syncpull::gui
