#include "platform/usage.h"

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator takes the place of glibc's; GCC ships no header for its interface.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ovrin::platform {

namespace {

// "VmRSS:     1234 kB" as bytes.
uint64_t KiB(const std::string& line) {
  return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10) << 10;
}

}  // namespace

Result<ProcessUsage> SelfUsage() {
  std::ifstream status("/proc/self/status");
  if (!status) return Fail("não foi possível ler /proc/self/status");
  ProcessUsage u;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.resident_bytes = KiB(line);
    if (line.starts_with("RssAnon:")) u.private_bytes = KiB(line);
    if (line.starts_with("Threads:")) u.threads = std::strtoll(line.c_str() + 8, nullptr, 10);
  }
#if defined(__SANITIZE_ADDRESS__)
  u.heap_bytes = __sanitizer_get_current_allocated_bytes();  // the sanitizer's allocator, not glibc's
#else
  const struct mallinfo2 heap = mallinfo2();
  u.heap_bytes = heap.uordblks + heap.hblkhd;
#endif
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++u.handles;
  }
  if (ec) return Fail("não foi possível ler /proc/self/fd: " + ec.message());
  --u.handles;  // the listing's own
  return u;
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace ovrin::platform
