/*
 * Picks the kit folder, from the environment first and the executable's location second, and makes
 * a given folder absolute.
 */
#include "kitdir/kitdir.h"

#include <filesystem>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace ovrin::kitdir {

std::string WorkDir() {
  if (std::string env = platform::GetEnv("OVRIN_SYNC_WORKDIR"); !env.empty()) return env;
  auto exe = platform::ExecutablePath();
  if (!exe) return ".";
  std::error_code ec;
  // When started through a link, the unresolved path would give the link's folder, not the
  // program's own.
  std::filesystem::path resolved = std::filesystem::canonical(platform::ToPath(*exe), ec);
  if (ec) resolved = platform::ToPath(*exe);
  return platform::FromPath(resolved.parent_path());
}

Result<std::string> Absolute(const std::string& folder) { return platform::AbsoluteClean(folder); }

}  // namespace ovrin::kitdir
