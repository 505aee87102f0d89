#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/env.h"
#include "platform/errors.h"
#include "platform/locks.h"
#include "platform/paths.h"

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

namespace {

// The folder of the user's own for lock files: $XDG_RUNTIME_DIR, else "ovrin-<uid>" in the
// temporary folder, created with mode 0700. A folder of that name that is not a real folder of
// this user with no access for others (a link, another user's) is refused: anyone else could
// then take or hold the lock.
Result<std::string> LockFolder() {
  if (std::string runtime = GetEnv("XDG_RUNTIME_DIR"); !runtime.empty()) return runtime;
  const std::string dir = JoinPath(TempFolder(), "ovrin-" + std::to_string(getuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(OSError("mkdir " + dir, errno));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Fail(OSError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    return Fail("pasta de trava insegura (não é uma pasta só deste usuário): " + dir, ErrorKind::kInvalid);
  }
  return dir;
}

}  // namespace

Result<std::optional<InstanceLock>> InstanceLock::TryAcquire(const std::string& name) {
  auto folder = LockFolder();
  if (!folder) return Fail(std::move(folder.error()));
  const std::string& dir = *folder;
  // The namespace of a Windows object name has no meaning here; a file name may not hold '/'.
  std::string file = name.substr(name.find('\\') == std::string::npos ? 0 : name.find('\\') + 1);
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  std::string path = JoinPath(dir, file);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(OSError("open " + path, errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return std::optional<InstanceLock>();
    return Fail(OSError("flock " + path, err));
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::optional<InstanceLock>(InstanceLock(std::move(impl)));
}

}  // namespace ovrin::platform
