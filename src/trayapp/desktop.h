#pragma once

#include <memory>
#include <string>

#include "trayapp/tray.h"

// The tray facility of this platform's desktop: Qt on Linux, the Win32 notification area on
// Windows. Where the desktop has no notification area, or there is no display at all, it says
// why once in the agent error log of `kit` and the agent goes on with its passes without an icon.
namespace ovrin::trayapp {

std::unique_ptr<Tray> MakeDesktopTray(const std::string& kit, int& argc, char** argv);

}  // namespace ovrin::trayapp
