/*
 * Converts text between UTF-8 and Windows wide strings, and file times to time points. Text passes
 * through a char16_t string on the way, which works unit for unit because wchar_t has the same
 * size.
 */
#include "platform/wide_win32.h"

#include "base/text.h"

namespace ovrin::platform::win32 {

// wchar_t is a UTF-16 unit on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring Widen(std::string_view utf8) {
  const std::u16string units = base::UTF8ToUTF16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string Narrow(std::wstring_view wide) {
  return base::UTF16ToUTF8(std::u16string(wide.begin(), wide.end()));
}

TimePoint FromFileTime(const FILETIME& ft) {
  // High half 1 and low half 0 make 4294967296 ticks, about 429 seconds.
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // The Unix epoch is 11644473600 s after 1601-01-01.
  const int64_t since_epoch = static_cast<int64_t>(ticks) - 116444736000000000LL;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>(since_epoch)));
}

}  // namespace ovrin::platform::win32
