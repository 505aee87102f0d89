#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

namespace {

// The folder of the user's own for lock files: $XDG_RUNTIME_DIR, else "ovrin-<uid>" in the
// temporary folder, created with mode 0700. A folder of that name that is not a real folder of
// this user with no access for others (a link, another user's) is refused: anyone else could
// then take or hold the lock.
Result<std::string> LockFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) return std::string(runtime);
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec) tmp = "/tmp";
  const std::string dir = (std::filesystem::path(tmp) / ("ovrin-" + std::to_string(getuid()))).string();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + dir, errno));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Fail(ErrnoError("stat " + dir, errno));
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
  // Names of Windows objects may hold a backslash ("Local\..."); a file name may not hold '/'.
  std::string file = name;
  for (char& c : file) {
    if (c == '/' || c == '\\') c = '_';
  }
  std::string path = (std::filesystem::path(dir) / file).string();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
