#include <ctime>

#include "platform/times.h"

namespace ovrin::platform {

LocalTm LocalTime(TimePoint t) {
  const __time64_t tt = static_cast<__time64_t>(std::chrono::system_clock::to_time_t(t));
  LocalTm out;
  _localtime64_s(&out.tm, &tt);
  // The local broken-down time read back as if it were UTC differs from t by the zone's offset.
  std::tm copy = out.tm;
  out.utc_offset_s = static_cast<long>(_mkgmtime64(&copy) - tt);
  return out;
}

std::tm UtcTime(TimePoint t) {
  const __time64_t tt = static_cast<__time64_t>(std::chrono::system_clock::to_time_t(t));
  std::tm out{};
  _gmtime64_s(&out, &tt);
  return out;
}

int64_t UtcSeconds(const std::tm& tm) {
  std::tm copy = tm;
  return static_cast<int64_t>(_mkgmtime64(&copy));
}

}  // namespace ovrin::platform
