#include "platform/errors.h"
#include "platform/locks.h"
#include "platform/wide_win32.h"

namespace ovrin::platform {

// The mutex is never waited on or owned: its existence is the lock, and it disappears when the
// last handle to it closes, also when the holder dies.
struct InstanceLock::Impl {
  win32::Handle mutex;
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

Result<std::optional<InstanceLock>> InstanceLock::TryAcquire(const std::string& name) {
  auto impl = std::make_unique<Impl>();
  impl->mutex = win32::Handle(CreateMutexW(nullptr, FALSE, win32::Widen(name).c_str()));
  if (!impl->mutex) return Fail(OSError("CreateMutexW " + name, static_cast<int>(GetLastError())));
  if (GetLastError() == ERROR_ALREADY_EXISTS) return std::optional<InstanceLock>();
  return std::optional<InstanceLock>(InstanceLock(std::move(impl)));
}

}  // namespace ovrin::platform
