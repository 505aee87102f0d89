#include "platform/system.h"

#include <windows.h>

#include <fmt/format.h>

namespace ovrin::platform {

const char* OSName() { return "windows"; }

std::string OSVersion() {
  // GetVersionEx answers with the version the program's manifest declares; ntdll's RtlGetVersion
  // with the real one.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll != nullptr ? reinterpret_cast<RtlGetVersionFn>(
                                    reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                              : nullptr;
  if (get == nullptr || get(&v) != 0) return "Windows";
  std::string text = fmt::format("Windows {}.{}.{}", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
  // Wine says so through ntdll's own export.
  if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) text += " (Wine)";
  return text;
}

}  // namespace ovrin::platform
