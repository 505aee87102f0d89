#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/times.h"

// Files: reading, appending, their times, and the two kinds of exclusive access the kit folder
// needs (a file created only once, a short critical section per folder). Paths are UTF-8.
namespace ovrin::platform {

// The whole content of a file. Errors carry the system's text ("open PATH: ...").
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// The last `bytes` bytes of a file (all of it when shorter). Errors as ReadFile's.
[[nodiscard]] Result<std::string> ReadFileTail(const std::string& path, size_t bytes);

// Appends `text` to the file at `path` with one write, creating it (ordinary, writable by the
// user) when missing. Records of concurrent writers never overlap.
[[nodiscard]] Status AppendToFile(const std::string& path, std::string_view text);

// Replaces the file at `path` with `content` so that a crash or a power cut at any moment leaves
// either the old or the new content, never a mix: the content goes to `path` + ".tmp", is flushed
// to the disk, and the temporary file is renamed over `path` (on POSIX the folder is flushed
// too). Missing parent folders are created. On failure a ".tmp" file may stay behind; the next
// successful replace overwrites it.
[[nodiscard]] Status ReplaceFile(const std::string& path, std::string_view content);

// Creation time of a file: the birth time where the file system keeps one, else the time of the
// last modification (so that old files still age). Fails when the file cannot be examined.
[[nodiscard]] Result<TimePoint> FileCreationTime(const std::string& path);

// Last modification time of a file.
[[nodiscard]] Result<TimePoint> FileModificationTime(const std::string& path);

// A file created exclusively and kept open (the push lock). Move-only; closing does not delete.
class ExclusiveFile {
 public:
  // Creates `path` only if it does not exist and writes the whole of `content` into it. nullopt
  // when the file exists; an error for any other failure, a failed or short write included (a
  // full disk), in which case the file is removed again: the file never exists without its
  // content for longer than the call.
  [[nodiscard]] static Result<std::optional<ExclusiveFile>> CreateNew(const std::string& path,
                                                                      std::string_view content);
  ExclusiveFile(ExclusiveFile&&) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&&) noexcept;
  ~ExclusiveFile();
  void Close();

 private:
  struct Impl;
  explicit ExclusiveFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A short critical section shared by every process that names the same folder (on POSIX an
// exclusive flock on the folder itself; on Windows a named mutex derived from the folder's path).
// Held from Acquire until destruction; the system frees it when the holder dies. Acquire blocks
// until the section is free, so hold it only for a few file operations.
class FolderGuard {
 public:
  [[nodiscard]] static Result<FolderGuard> Acquire(const std::string& folder);
  FolderGuard(FolderGuard&&) noexcept;
  FolderGuard& operator=(FolderGuard&&) noexcept;
  ~FolderGuard();

 private:
  struct Impl;
  explicit FolderGuard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::platform
