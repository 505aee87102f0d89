/*
 * Carries paths between UTF-8 text and std::filesystem::path. The helpers turn text into a path
 * with ToPath, work on it there and return through FromPath. File system failures come back in an
 * error_code and become a Fail result, except in TempFolder, which falls back to ".".
 */
#include "platform/paths.h"

namespace ovrin::platform {

namespace fs = std::filesystem;

fs::path ToPath(std::string_view utf8) {
  // The char8_t type makes the path constructor read the bytes as UTF-8; plain char would mean the
  // ANSI code page on Windows.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string FromPath(const fs::path& path) {
  const std::u8string u = path.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  return FromPath(ToPath(dir) / ToPath(name));
}

std::string CleanPath(std::string_view path) {
  fs::path clean = ToPath(path).lexically_normal();
  // "C:\kit\" and "/kit/" lose the separator; a root keeps it.
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  return FromPath(clean);
}

Result<std::string> AbsoluteClean(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(ToPath(path.empty() ? "." : path), ec);
  if (ec) return Fail(ec.message(), ErrorKind::kIO, ec.value());
  return CleanPath(FromPath(abs));
}

Status CreateParentFolders(const std::string& path) {
  const fs::path parent = ToPath(path).parent_path();
  // A bare name such as "f.txt" has no parent, so there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Fail("mkdir " + FromPath(parent) + ": " + ec.message(), ErrorKind::kIO, ec.value());
  return {};
}

std::string TempFolder() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  if (ec) return ".";
  return FromPath(p);
}

}  // namespace ovrin::platform
