#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "syncpull/ui.h"

// The restore window without its windows: what the worker posts (lines, status, progress), what a
// redraw shows, and the texts of the end. The view (Qt here, Win32 on Windows) redraws from it
// every 150 ms on its own thread.
namespace ovrin::syncpull::gui {

inline constexpr size_t kMaxLines = 200;  // lines kept while the restore runs

// What one redraw shows.
struct Frame {
  bool changed = false;  // nothing else is set when false
  std::string status;    // empty: leave the line as it is
  std::string log;       // the lines joined by "\r\n"
  bool move_progress = false;
  int progress = 0;  // 0 … 100
};

class Model {
 public:
  Model();

  // Any thread. A line that is empty or only white space is dropped.
  void postLine(std::string_view text);
  void postStatus(std::string_view text);
  // A negative value leaves the bar where it is; others are held to 0 … 100.
  void postProgress(int value);

  // The view's thread, every 150 ms: the frame to show, changed=false when nothing changed. Keeps
  // the last 200 lines while the restore runs; after the finish no line is dropped.
  Frame Flush();
  // A redraw is due at the next Flush, changed or not.
  void Touch() {
    std::lock_guard g(mu_);
    dirty_ = true;
  }
  // The restore ended with `code`: the final status and lines (then a redraw is due).
  void Finish(int code);
  bool finished();
  int exitCode();

  // True exactly once: the worker is to be started now.
  bool TakeWorkerStart() { return !worker_started_.exchange(true); }

 private:
  std::mutex mu_;
  std::vector<std::string> pending_, lines_;
  std::string status_;
  int progress_ = 0;
  bool progress_on_ = false;
  bool dirty_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
  std::atomic<bool> worker_started_{false};
};

// The restore's progress sink on a model.
class GUIUI final : public syncpull::UI {
 public:
  explicit GUIUI(Model* model) : model_(model) {}
  void Line(std::string_view text) override {
    if (model_ != nullptr) model_->postLine(text);
  }
  void SetProgress(int percent) override {
    if (model_ != nullptr) model_->postProgress(percent);
  }
  void SetStatus(std::string_view text) override {
    if (model_ != nullptr) model_->postStatus(text);
  }

 private:
  Model* model_;
};

}  // namespace ovrin::syncpull::gui
