/*
 * Writes text straight to the process's standard handles and can open a console for a program
 * without one. Write looks the handle up on each call, so output follows the handles that
 * EnableConsole puts in place.
 */
#include <cstdio>

#include "platform/console.h"
#include "platform/wide_win32.h"

namespace ovrin::platform {

namespace {

void Write(DWORD which, std::FILE* crt, std::string_view text) {
  std::fflush(crt);  // what the C runtime holds goes first
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  // Succeeds only for a console, which tells it apart from a file or pipe.
  if (GetConsoleMode(h, &mode)) {
    const std::wstring wide = win32::Widen(text);
    size_t done = 0;
    while (done < wide.size()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 16384));
      // Stopping at n == 0 matters: done would not advance and the loop would not end.
      if (!WriteConsoleW(h, wide.data() + done, chunk, &n, nullptr) || n == 0) return;
      done += n;
    }
    return;
  }
  size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 20));
    if (!WriteFile(h, text.data() + done, chunk, &n, nullptr) || n == 0) return;
    done += n;
  }
}

bool Usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void WriteOut(std::string_view text) { Write(STD_OUTPUT_HANDLE, stdout, text); }
void WriteErr(std::string_view text) { Write(STD_ERROR_HANDLE, stderr, text); }

void EnableConsole() {
  // Only standard output is looked at: when it is usable, standard error is left as it is too.
  if (Usable(GetStdHandle(STD_OUTPUT_HANDLE))) return;
  AllocConsole();
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, out);
  std::FILE* ignored = nullptr;
  // The C runtime's streams do not follow SetStdHandle, so they are reopened as well.
  freopen_s(&ignored, "CONOUT$", "w", stdout);
  freopen_s(&ignored, "CONOUT$", "w", stderr);
}

}  // namespace ovrin::platform
