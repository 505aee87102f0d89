#include <cstdlib>

#include "platform/env.h"
#include "platform/wide_win32.h"

namespace ovrin::platform {

std::string GetEnv(const std::string& name) {
  const std::wstring wname = win32::Widen(name);
  std::wstring value(256, L'\0');
  while (true) {
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return "";
    if (n < value.size()) {
      value.resize(n);
      return win32::Narrow(value);
    }
    value.resize(n);
  }
}

void SetEnv(const std::string& name, const std::string& value) {
  const std::wstring wname = win32::Widen(name), wvalue = win32::Widen(value);
  SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
  // The C runtime keeps its own copy, which getenv reads.
  _wputenv_s(wname.c_str(), wvalue.c_str());
}

void UnsetEnv(const std::string& name) {
  const std::wstring wname = win32::Widen(name);
  SetEnvironmentVariableW(wname.c_str(), nullptr);
  _wputenv_s(wname.c_str(), L"");  // an empty value removes it from the C runtime's copy
}

}  // namespace ovrin::platform
