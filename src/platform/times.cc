/*
 * Writes a time point as an HTTP date from its UTC fields and fixed name tables.
 */
#include "platform/times.h"

#include <fmt/format.h>

namespace ovrin::platform {

std::string HttpDate(TimePoint t) {
  const std::tm utc = UtcTime(t);
  // tm_wday counts from Sunday as 0 and tm_mon from January as 0, so 3 gives "Wed" and 11 "Dec".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {} {:02d}:{:02d}:{:02d} GMT", kDays[utc.tm_wday % 7], utc.tm_mday,
                     kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace ovrin::platform
