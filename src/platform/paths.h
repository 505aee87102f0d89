#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

// Paths. Inside the program a path is UTF-8 text; it becomes the system's form (UTF-16 on
// Windows) only here, at the edge, so that a folder such as C:\Users\João works.
namespace ovrin::platform {

// A UTF-8 path as a std::filesystem::path, and back.
std::filesystem::path ToPath(std::string_view utf8);
std::string FromPath(const std::filesystem::path& path);

// `dir` and `name` joined with the system's separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// `path` lexically cleaned: repeated separators, "." and ".." resolved, no trailing separator
// (a root keeps its own).
std::string CleanPath(std::string_view path);

// `path` made absolute against the current folder and lexically cleaned (repeated separators,
// "." and ".." resolved, no trailing separator).
[[nodiscard]] Result<std::string> AbsoluteClean(const std::string& path);

// The folder path normalised for naming per-folder system objects (the tray lock): absolute and
// lexically clean. On Windows with backslashes and lower-cased; on POSIX case is kept, since
// paths are case-sensitive there.
[[nodiscard]] Result<std::string> NormalizeLockPath(const std::string& folder);

// Creates the folders above the file `path` that are missing. Errors: "mkdir FOLDER: reason".
[[nodiscard]] Status CreateParentFolders(const std::string& path);

// The temporary folder of the system.
std::string TempFolder();

}  // namespace ovrin::platform
