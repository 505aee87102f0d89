/*
 * Gives Windows error codes a kind and a readable text, taken from the system when it has one.
 */
#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/wide_win32.h"
// After windows.h.
#include <winsock2.h>

namespace ovrin::platform {

Error OSError(std::string_view context, int code) {
  ErrorKind kind = ErrorKind::kIO;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = ErrorKind::kNotFound;
  if (code == ERROR_TIMEOUT || code == WAIT_TIMEOUT) kind = ErrorKind::kTimeout;
  wchar_t* buf = nullptr;
  // The system allocates the buffer, so the address of buf is passed in place of a buffer. Inserts
  // such as %1 are left as they are, because no arguments are supplied.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // A code the system has no text for still gets a message, for example "erro 12345 do sistema".
  std::string text = n > 0 ? win32::Narrow(std::wstring_view(buf, n)) : fmt::format("erro {} do sistema", code);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (context.empty()) return Error(text, kind, code);
  return Error(fmt::format("{}: {}", context, text), kind, code);
}

bool ConnectionRefused(long socket_error) { return socket_error == WSAECONNREFUSED; }

int LastOSError() { return static_cast<int>(GetLastError()); }

}  // namespace ovrin::platform
