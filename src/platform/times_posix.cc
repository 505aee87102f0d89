/*
 * Converts between time points and calendar fields with the C library, using the reentrant calls
 * that fill the caller's struct.
 */
#include <ctime>

#include "platform/times.h"

namespace ovrin::platform {

LocalTm LocalTime(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  LocalTm out;
  localtime_r(&tt, &out.tm);
  out.utc_offset_s = out.tm.tm_gmtoff;
  return out;
}

std::tm UtcTime(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  gmtime_r(&tt, &out);
  return out;
}

int64_t UtcSeconds(const std::tm& tm) {
  // timegm may normalise the fields it is given, hence the copy.
  std::tm copy = tm;
  return static_cast<int64_t>(timegm(&copy));
}

}  // namespace ovrin::platform
