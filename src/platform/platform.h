#pragma once

#include <chrono>
#include <ctime>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// What differs by operating system. One interface; the build picks one implementation file per
// platform (`*_posix.cc` here, `*_win32.cc` on Windows).
namespace ovrin::platform {

using TimePoint = std::chrono::system_clock::time_point;

// Short name of the operating system the program runs on: "linux", "windows".
const char* OSName();

// Path of the running executable as the system reports it.
Result<std::string> ExecutablePath();

// Identifier of the calling process.
int64_t CurrentPid();

// True when a process with this identifier exists. False for 0 and below. On POSIX a process that
// exists but belongs to another user (EPERM) counts as alive.
bool ProcessAlive(int64_t pid);

// When the process started, or nullopt when the system does not say (no such process, no /proc).
std::optional<TimePoint> ProcessStartTime(int64_t pid);

// Creation time of a file: the birth time where the file system keeps one, else the time of the
// last modification (so that old files still age). Fails when the file cannot be examined.
Result<TimePoint> FileCreationTime(const std::string& path);

// Last modification time of a file.
Result<TimePoint> FileModificationTime(const std::string& path);

// Appends `text` to the file at `path` with one write, creating it (ordinary, writable by the
// user) when missing. Records of concurrent writers never overlap.
Status AppendToFile(const std::string& path, std::string_view text);

// The broken-down local time of `t`, with the zone's offset from UTC in seconds.
struct LocalTm {
  std::tm tm{};
  long utc_offset_s = 0;
};
LocalTm LocalTime(TimePoint t);
// Seconds since the epoch of a broken-down UTC time.
int64_t UtcSeconds(const std::tm& tm);

// A file created exclusively and kept open (the push lock). Move-only; closing does not delete.
class ExclusiveFile {
 public:
  // Creates `path` only if it does not exist and writes the whole of `content` into it. nullopt
  // when the file exists; an error for any other failure, a failed or short write included (a
  // full disk), in which case the file is removed again: the file never exists without its
  // content for longer than the call.
  static Result<std::optional<ExclusiveFile>> CreateNew(const std::string& path,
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

// Exit status and the merged standard output and standard error of a child process.
struct ProcessOutput {
  int exit_code = 0;
  std::string output;
};

// Runs argv[0] (looked up on the search path when it holds no separator) with the arguments that
// follow, as an argument array (no shell), in the current folder and environment, with no
// standard input; waits for it. Fails when the program cannot be started; a non-zero exit is a
// success with that exit_code (-1 when killed by a signal).
Result<ProcessOutput> RunCapture(const std::vector<std::string>& argv);

// `path` made absolute against the current folder and lexically cleaned (repeated separators,
// "." and ".." resolved, no trailing separator).
Result<std::string> AbsoluteClean(const std::string& path);

// The folder path normalised for naming per-folder system objects (the tray lock): absolute and
// lexically clean. On Windows with backslashes and lower-cased; on POSIX case is kept, since
// paths are case-sensitive there.
Result<std::string> NormalizeLockPath(const std::string& folder);

// A system-wide lock that one process at a time can hold under a given name, released when the
// holder releases it or dies (on POSIX an exclusive flock on a file in the user's runtime folder,
// $XDG_RUNTIME_DIR or else the temporary folder; on Windows a named mutex).
class InstanceLock {
 public:
  // Takes the lock named `name` without waiting. nullopt when another holder has it.
  static Result<std::optional<InstanceLock>> TryAcquire(const std::string& name);

  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();

 private:
  struct Impl;
  explicit InstanceLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::platform
