#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/times.h"

// UTF-8 inside, UTF-16 at the Windows edge, and what else the agent's Win32 files share. Include
// only from files built for Windows.
namespace ovrin::platform::win32 {

// `utf8` as UTF-16; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
// `wide` as UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view wide);

// A time of the file system or of a process (100-nanosecond ticks since 1601) as a TimePoint.
TimePoint FromFileTime(const FILETIME& ft);

// A handle closed when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace ovrin::platform::win32
