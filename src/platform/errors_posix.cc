#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/errors.h"

namespace ovrin::platform {

Error OSError(std::string_view context, int code) {
  ErrorKind kind = ErrorKind::kIO;
  if (code == ENOENT) kind = ErrorKind::kNotFound;
  if (code == ETIMEDOUT) kind = ErrorKind::kTimeout;
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  if (context.empty()) return Error(text, kind, code);
  return Error(fmt::format("{}: {}", context, text), kind, code);
}

bool ConnectionRefused(long socket_error) { return socket_error == ECONNREFUSED; }

int LastOSError() { return errno; }

}  // namespace ovrin::platform
