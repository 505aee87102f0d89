#include "trayapp/desktop.h"
#include "trayapp/memory_tray.h"
namespace ovrin::trayapp {
std::unique_ptr<Tray> MakeDesktopTray(const std::string&, int&, char**) { return nullptr; }
}
