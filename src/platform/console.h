#pragma once

#include <string_view>

// The console: standard output and standard error, written as UTF-8.
namespace ovrin::platform {

// Writes `text` whole to standard output (or error) and flushes it. Failures are ignored: a
// console that went away never fails a run. On Windows a console gets the text as UTF-16, so
// accents show whatever the console's code page; a file or pipe gets the UTF-8 bytes.
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);

// A program of the graphical subsystem asks for a console window of its own and sends standard
// output and error there (Windows: AllocConsole, then "CONOUT$"). Output that its starter had
// already sent to a file or pipe stays there. Nothing happens on POSIX, where the program runs in
// its terminal.
void EnableConsole();

}  // namespace ovrin::platform
