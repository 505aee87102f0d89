#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

// What the fuzz targets share: a folder of their own for files that a reader takes by path (on
// the memory file system when there is one, so that writes cost no disk), and a way to stop with a
// message when a property does not hold, which libFuzzer reports as a crash with its input.
namespace ovrin::fuzz {

inline const std::string& ScratchFolder() {
  static const std::string folder = [] {
    std::string pattern =
        (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/ovrin-fuzz.XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return folder;
}

inline void WriteWhole(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

[[noreturn]] inline void Broken(const char* property) {
  std::fprintf(stderr, "property does not hold: %s\n", property);
  std::abort();
}

#define OVRIN_FUZZ_CHECK(cond)                 \
  do {                                         \
    if (!(cond)) ::ovrin::fuzz::Broken(#cond); \
  } while (0)

}  // namespace ovrin::fuzz
