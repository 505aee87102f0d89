#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/files.h"
#include "platform/locks.h"

// The two guards of the kit folder: the push lock file (one push pass at a time, across
// processes) and the tray lock (one tray agent per kit folder).
namespace ovrin::runlock {

// A held push lock: "sync-running.lock" in the log folder, created exclusively with its content
// ("pid=" and "started=" lines) and kept open until Release (or destruction). Move-only.
class SyncLock {
 public:
  SyncLock(SyncLock&& other) noexcept;
  SyncLock& operator=(SyncLock&& other) noexcept;
  ~SyncLock();  // releases

  // Closes the file and deletes it, unless it is no longer this pass's file. Failures are
  // ignored; safe to call twice.
  void Release();
  const std::string& path() const { return path_; }

 private:
  friend Result<std::optional<SyncLock>> TryAcquireSync(const std::string& kit);
  SyncLock(std::string dir, std::string path, std::string content, platform::ExclusiveFile file)
      : dir_(std::move(dir)), path_(std::move(path)), content_(std::move(content)), file_(std::move(file)) {}
  std::string dir_;
  std::string path_;
  std::string content_;
  std::optional<platform::ExclusiveFile> file_;
};

// Takes the push lock of `kit`. A lock, nullopt when another live pass holds it, or an error when
// the log folder or the file cannot be created or written (a full disk) for another reason than
// the file's existence. A lock file left behind is removed and taken over when it is stale (see
// staleSyncLock). Checking, taking over and creating happen inside the log folder's
// platform::FolderGuard, so that no two passes, however many start together, ever hold the lock
// at once.
[[nodiscard]] Result<std::optional<SyncLock>> TryAcquireSync(const std::string& kit);

// True when the lock file at `path` no longer guards a running pass: unreadable, without a
// decimal "pid=" line, naming a process that is not alive, or naming a live process that started
// after the lock was taken (its identifier was reused by an unrelated process; the lock's time is
// its "started=" line, else the file's modification time).
bool staleSyncLock(const std::string& path);

// The name of the tray lock of `kit`: "Local\Zentaro_SyncTray_" + 16 lower-case hex digits of
// SHA-256 over the folder's normalised path. Fails when the path cannot be made absolute.
[[nodiscard]] Result<std::string> trayMutexName(const std::string& kit);

// A held tray lock: one tray agent per kit folder and session. Move-only; released when
// destroyed (or when the process ends).
class TrayLock {
 public:
  TrayLock(TrayLock&&) noexcept = default;
  TrayLock& operator=(TrayLock&&) noexcept = default;

 private:
  friend Result<std::optional<TrayLock>> TryAcquireTray(const std::string& kit);
  explicit TrayLock(platform::InstanceLock lock) : lock_(std::move(lock)) {}
  platform::InstanceLock lock_;
};

// Takes the tray lock of `kit` (the named lock trayMutexName). nullopt, without an error, when
// another holder has it: another process, or another TrayLock of this process.
[[nodiscard]] Result<std::optional<TrayLock>> TryAcquireTray(const std::string& kit);

}  // namespace ovrin::runlock
