#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/platform.h"

namespace ovrin::platform {

Result<TimePoint> FileCreationTime(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) {
    return Fail(ErrnoError("stat " + path, errno));
  }
  const struct statx_timestamp& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return TimePoint(std::chrono::seconds(ts.tv_sec)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ts.tv_nsec));
}

Result<TimePoint> FileModificationTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

Status AppendToFile(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  ssize_t n = write(fd, text.data(), text.size());
  int err = errno;
  close(fd);
  if (n < 0) return Fail(ErrnoError("write " + path, err));
  if (static_cast<size_t>(n) != text.size()) return Fail("write " + path + ": incompleto", ErrorKind::kIO);
  return {};
}

LocalTm LocalTime(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  LocalTm out;
  localtime_r(&tt, &out.tm);
  out.utc_offset_s = out.tm.tm_gmtoff;
  return out;
}

int64_t UtcSeconds(const std::tm& tm) {
  std::tm copy = tm;
  return static_cast<int64_t>(timegm(&copy));
}

struct ExclusiveFile::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) close(fd);
  }
};

ExclusiveFile::ExclusiveFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ExclusiveFile::ExclusiveFile(ExclusiveFile&&) noexcept = default;
ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&&) noexcept = default;
ExclusiveFile::~ExclusiveFile() = default;
void ExclusiveFile::Close() { impl_.reset(); }

Result<std::optional<ExclusiveFile>> ExclusiveFile::CreateNew(const std::string& path,
                                                              std::string_view content) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<ExclusiveFile>();
    return Fail(ErrnoError("open " + path, errno));
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      close(fd);
      unlink(path.c_str());
      return Fail(ErrnoError("write " + path, err));
    }
    done += static_cast<size_t>(n);
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  return std::optional<ExclusiveFile>(ExclusiveFile(std::move(impl)));
}

struct FolderGuard::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) close(fd);  // closing drops the flock
  }
};

FolderGuard::FolderGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderGuard::FolderGuard(FolderGuard&&) noexcept = default;
FolderGuard& FolderGuard::operator=(FolderGuard&&) noexcept = default;
FolderGuard::~FolderGuard() = default;

Result<FolderGuard> FolderGuard::Acquire(const std::string& folder) {
  auto impl = std::make_unique<Impl>();
  impl->fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (impl->fd < 0) return Fail(ErrnoError("open " + folder, errno));
  while (flock(impl->fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(ErrnoError("flock " + folder, errno));
  }
  return FolderGuard(std::move(impl));
}

Result<std::string> AbsoluteClean(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path.empty() ? "." : path, ec);
  if (ec) return Fail(ec.message(), ErrorKind::kIO, ec.value());
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

Result<std::string> NormalizeLockPath(const std::string& folder) { return AbsoluteClean(folder); }

}  // namespace ovrin::platform
