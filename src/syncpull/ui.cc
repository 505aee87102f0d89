/*
 * Each line and its closing line break go out in a single write.
 */
#include "syncpull/ui.h"

#include "base/text.h"
#include "platform/console.h"

namespace ovrin::syncpull {

void ConsoleUI::Line(std::string_view text) {
  platform::WriteOut(base::EscapeControls(text, /*keep_line_breaks=*/true) + "\n");
}

}  // namespace ovrin::syncpull
