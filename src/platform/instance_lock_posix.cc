#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/platform.h"

namespace ovrin::platform {

struct InstanceLock::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) close(fd);  // closing drops the flock
  }
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

Result<std::optional<InstanceLock>> InstanceLock::TryAcquire(const std::string& name) {
  std::string dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
    dir = runtime;
  } else {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) dir = "/tmp";
  }
  // Names of Windows objects may hold a backslash ("Local\..."); a file name may not hold '/'.
  std::string file = name;
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  std::string path = (std::filesystem::path(dir) / file).string();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return std::optional<InstanceLock>();
    return Fail(ErrnoError("flock " + path, err));
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::optional<InstanceLock>(InstanceLock(std::move(impl)));
}

}  // namespace ovrin::platform
