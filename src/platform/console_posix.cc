/*
 * Writes console text through C stdio, byte for byte, flushing after each call.
 */
#include <cstdio>

#include "platform/console.h"

namespace ovrin::platform {

namespace {
void Write(std::FILE* stream, std::string_view text) {
  // The length is passed along, so the text needs no terminating null.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
}  // namespace

void WriteOut(std::string_view text) { Write(stdout, text); }
void WriteErr(std::string_view text) { Write(stderr, text); }

}  // namespace ovrin::platform

namespace ovrin::platform {

void EnableConsole() {}

}  // namespace ovrin::platform
