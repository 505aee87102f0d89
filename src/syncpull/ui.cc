#include "syncpull/ui.h"

#include "platform/console.h"

namespace ovrin::syncpull {

void ConsoleUI::Line(std::string_view text) { platform::WriteOut(std::string(text) + "\n"); }

}  // namespace ovrin::syncpull
