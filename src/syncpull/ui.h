#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

// Where the restore reports its progress: the console, or the restore window (syncpull::gui). The runner
// only talks to this interface, so a new face plugs in without touching it.
namespace ovrin::syncpull {

class UI {
 public:
  virtual ~UI() = default;
  // One line of the progress log. A line may begin or end with "\n"; the sink keeps it.
  virtual void Line(std::string_view text) = 0;
  // Progress of the current table in percent; negative when no percentage is known.
  virtual void SetProgress(int percent) = 0;
  // One-line status of what is happening now.
  virtual void SetStatus(std::string_view text) = 0;

  // Line of the formatted text.
  template <class... Args>
  void Linef(fmt::format_string<Args...> format, Args&&... args) {
    Line(fmt::format(format, std::forward<Args>(args)...));
  }
};

// The console's sink: each line (control characters other than line breaks shown escaped) and a
// line break on standard output; no progress, no status. Called from one thread.
class ConsoleUI : public UI {
 public:
  void Line(std::string_view text) override;
  void SetProgress(int) override {}
  void SetStatus(std::string_view) override {}
};

}  // namespace ovrin::syncpull
