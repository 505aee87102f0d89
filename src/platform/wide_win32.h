#pragma once

#include <windows.h>

#include <string>
#include <string_view>

// UTF-8 inside, UTF-16 at the Windows edge. Used only by the Win32 files of this folder.
namespace ovrin::platform::win32 {

// `utf8` as UTF-16; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
// `wide` as UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view wide);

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
