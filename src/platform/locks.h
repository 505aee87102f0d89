#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

// Named locks that one process at a time can hold.
namespace ovrin::platform {

// A system-wide lock that one holder at a time can have under a given name, released when the
// holder releases it or dies. `name` is a Windows object name, optionally in a namespace
// ("Local\Zentaro_SyncTray_..."). On Windows it is a named mutex of that exact name; on POSIX an
// exclusive flock on a file named after the name without its namespace, opened without following
// links, in $XDG_RUNTIME_DIR or else a folder of the user's own ("ovrin-<uid>", mode 0700) in the
// temporary folder. Two acquisitions in one process are two holders: the second fails.
class InstanceLock {
 public:
  // Takes the lock named `name` without waiting. nullopt when another holder has it. Errors:
  // the system's, or "pasta de trava insegura ..." when the fallback folder is not the user's own.
  [[nodiscard]] static Result<std::optional<InstanceLock>> TryAcquire(const std::string& name);

  InstanceLock(InstanceLock&&) noexcept;
  InstanceLock& operator=(InstanceLock&&) noexcept;
  ~InstanceLock();

 private:
  struct Impl;
  explicit InstanceLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::platform
