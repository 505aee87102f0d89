#include "kitdir/kitdir.h"

#include <cstdlib>
#include <filesystem>

#include "platform/platform.h"

namespace ovrin::kitdir {

std::string WorkDir() {
  if (const char* env = std::getenv("OVRIN_SYNC_WORKDIR"); env != nullptr && *env) return env;
  auto exe = platform::ExecutablePath();
  if (!exe) return ".";
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(*exe, ec);
  if (ec) resolved = *exe;
  return resolved.parent_path().string();
}

Result<std::string> Absolute(const std::string& folder) { return platform::AbsoluteClean(folder); }

}  // namespace ovrin::kitdir
