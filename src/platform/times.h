#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

// Local time, UTC and the calendar.
namespace ovrin::platform {

using TimePoint = std::chrono::system_clock::time_point;

// The broken-down local time of `t`, with the zone's offset from UTC in seconds.
struct LocalTm {
  std::tm tm{};
  long utc_offset_s = 0;
};
LocalTm LocalTime(TimePoint t);

// The broken-down UTC time of `t`.
std::tm UtcTime(TimePoint t);

// An HTTP date of `t`: "Wed, 16 Dec 2026 14:03:09 GMT", in English whatever the locale.
std::string HttpDate(TimePoint t);

// Seconds since the epoch of a broken-down UTC time.
int64_t UtcSeconds(const std::tm& tm);

}  // namespace ovrin::platform
