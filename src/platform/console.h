#pragma once

#include <string_view>

// The console: standard output and standard error, written as UTF-8.
namespace ovrin::platform {

// Writes `text` whole to standard output (or error) and flushes it. Failures are ignored: a
// console that went away never fails a run.
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);

}  // namespace ovrin::platform
