#pragma once

#include <string>

#include "config/config.h"

// The restore window: a status line, a progress bar for the current table and the progress log,
// redrawn every 150 ms from the model while the restore runs on a worker thread; at the end it says
// how the restore ended and stays open until the user closes it. Qt on Linux, Win32 on Windows.
namespace ovrin::syncpull::gui {

// The help of -console, which names the window of this platform.
extern const char* const kConsoleHelp;

// Runs the restore of `kit` with the window and returns its exit code once the window is closed.
// Closing the window while the restore runs ends the program at once with code 0 (what was
// written and checkpointed stays). Without a display the restore runs on the console, after one
// line that says so.
int RunRestore(const std::string& kit, const config::Config& cfg, bool fresh, int& argc, char** argv);

}  // namespace ovrin::syncpull::gui
