/*
 * Gives a folder one spelling for lock names, so that "C:/Kit" and "c:\kit\" come out equal.
 */
#include "platform/paths.h"
#include "platform/wide_win32.h"

namespace ovrin::platform {

Result<std::string> NormalizeLockPath(const std::string& folder) {
  auto abs = AbsoluteClean(folder);
  if (!abs) return abs;
  std::wstring wide = win32::Widen(*abs);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // Lower-casing works in place because it keeps the length; a zero length would make the call
  // fail.
  if (!wide.empty()) {
    // Unicode lower case, as the file system compares names.
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), static_cast<int>(wide.size()), wide.data(),
                  static_cast<int>(wide.size()), nullptr, nullptr, 0);
  }
  return win32::Narrow(wide);
}

}  // namespace ovrin::platform
