#pragma once

#include <string_view>

#include "base/error.h"

// Operating-system error codes as our errors.
namespace ovrin::platform {

// An error from an operating-system code (errno on POSIX, GetLastError on Windows), with
// `context` in front: "context: the system's text". The kind follows the code (kNotFound for a
// missing file, kTimeout, else kIO); the code is kept. Save the code before any clean-up call can
// overwrite it.
Error OSError(std::string_view context, int code);

// True when `socket_error` (as libcurl reports a socket's system error) says the peer refused the
// connection: ECONNREFUSED, or WSAECONNREFUSED on Windows.
bool ConnectionRefused(long socket_error);

// The calling thread's last operating-system error code (errno, GetLastError).
int LastOSError();

}  // namespace ovrin::platform
