#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/errors.h"
#include "platform/process.h"

namespace ovrin::platform {

namespace {

// A decimal number filling the whole text; false for anything else (what /proc holds is read
// without exceptions, whatever it holds).
template <class T>
bool ParseWhole(std::string_view text, T& out) {
  text = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(OSError("readlink /proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::optional<TimePoint> ProcessStartTime(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat_file || !std::getline(stat_file, line)) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: fields after it start past the
  // last ')'. starttime is field 22, i.e. the 20th field after the name.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
    if (i == 22 && !ParseWhole(field, start_ticks)) return std::nullopt;
  }
  std::ifstream proc_stat("/proc/stat");
  long long boot_time = -1;
  while (std::getline(proc_stat, line)) {
    if (line.rfind("btime ", 0) == 0) {
      if (!ParseWhole(std::string_view(line).substr(6), boot_time)) return std::nullopt;
      break;
    }
  }
  long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (boot_time < 0 || ticks_per_second <= 0) return std::nullopt;
  auto since_boot = std::chrono::milliseconds(
      static_cast<long long>(start_ticks * 1000 / static_cast<unsigned long long>(ticks_per_second)));
  return TimePoint(std::chrono::seconds(boot_time)) + since_boot;
}

}  // namespace ovrin::platform
