/*
 * Implements file access on plain POSIX descriptors. The functions for whole files open, work and
 * close within one call, saving errno before a clean-up close can change it. ExclusiveFile and
 * FolderGuard instead keep their descriptor in an Impl whose destructor closes it. ReplaceFile and
 * CreateNew write through WriteAll, which carries on after a short write; AppendToFile does not,
 * to keep a record in one piece.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace ovrin::platform {

namespace {

// Writes the whole of `content`; 0, or the error code of the failed write (ENOSPC for a write
// that stored nothing).
int WriteAll(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    // A signal came before any byte was written, so the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 would never advance done, so it ends the loop as an error.
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

Result<std::string> ReadFileTail(const std::string& path, size_t bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open " + path, errno));
  struct stat st {};
  std::string out;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    // For a file of 100 bytes and bytes = 30 the read starts at 70; a file of 20 is read from 0.
    const off_t from = st.st_size > static_cast<off_t>(bytes) ? st.st_size - static_cast<off_t>(bytes) : 0;
    out.resize(static_cast<size_t>(st.st_size - from));
    ssize_t n = 0;
    do {
      n = pread(fd, out.data(), out.size(), from);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      close(fd);
      return Fail(OSError("read " + path, err));
    }
    // Cuts the unused end when the file shrank after fstat.
    out.resize(static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Reads until end of file instead of relying on a size, so a file that grows meanwhile is still
// read to its end.
Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OSError("open " + path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      close(fd);
      return Fail(OSError("read " + path, err));
    }
  }
  close(fd);
  return out;
}

Status AppendToFile(const std::string& path, std::string_view text) {
  // With O_APPEND the system moves to the end of the file as part of each write, so concurrent
  // writers do not overwrite one another.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(OSError("open " + path, errno));
  ssize_t n = write(fd, text.data(), text.size());
  int err = errno;
  close(fd);
  if (n < 0) return Fail(OSError("write " + path, err));
  // The rest is not written by a second call, because it could land behind another writer's
  // record.
  if (static_cast<size_t>(n) != text.size()) return Fail("write " + path + ": incompleto", ErrorKind::kIO);
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view content) {
  if (auto made = CreateParentFolders(path); !made) return made;
  const std::filesystem::path target = ToPath(path);
  // Next to the target, so that the rename stays within one file system.
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(OSError("open " + tmp, errno));
  if (int err = WriteAll(fd, content); err != 0) {
    close(fd);
    return Fail(OSError("write " + tmp, err));
  }
  // The content must be on the disk before the rename, or a power cut could leave the new name on
  // missing data.
  if (fsync(fd) != 0) {
    const int err = errno;
    close(fd);
    return Fail(OSError("fsync " + tmp, err));
  }
  // close may report a late write error, so it is checked while the old file is still in place.
  if (close(fd) != 0) return Fail(OSError("close " + tmp, errno));
  if (rename(tmp.c_str(), path.c_str()) != 0) return Fail(OSError("rename " + tmp, errno));
  // The rename itself reaches the disk with the folder.
  const std::string dir = target.has_parent_path() ? FromPath(target.parent_path()) : ".";
  // The new content is already in place here, so a folder that cannot be opened or flushed does
  // not turn the result into a failure.
  if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return {};
}

Result<TimePoint> FileModificationTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(OSError("stat " + path, errno));
  return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec)) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Owns the descriptor; -1 means there is none to close.
struct ExclusiveFile::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) close(fd);
  }
};

ExclusiveFile::ExclusiveFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs that to destroy it.
ExclusiveFile::ExclusiveFile(ExclusiveFile&&) noexcept = default;
ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&&) noexcept = default;
ExclusiveFile::~ExclusiveFile() = default;
// A second call, or one on a moved-from object, does nothing.
void ExclusiveFile::Close() { impl_.reset(); }

Result<std::optional<ExclusiveFile>> ExclusiveFile::CreateNew(const std::string& path,
                                                              std::string_view content) {
  // O_EXCL makes the check and the creation one step, so only one of several processes gets the
  // file.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<ExclusiveFile>();
    return Fail(OSError("open " + path, errno));
  }
  if (int err = WriteAll(fd, content); err != 0) {
    close(fd);
    // A half-written file left behind would make the next CreateNew answer that the file exists.
    unlink(path.c_str());
    return Fail(OSError("write " + path, err));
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
  // The flock belongs to this opening of the folder, so a second Acquire in the same process waits
  // as well; a thread that already holds the guard would block itself.
  impl->fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (impl->fd < 0) return Fail(OSError("open " + folder, errno));
  while (flock(impl->fd, LOCK_EX) != 0) {
    // A signal only restarts the wait; on other errors the Impl closes the descriptor.
    if (errno != EINTR) return Fail(OSError("flock " + folder, errno));
  }
  return FolderGuard(std::move(impl));
}

}  // namespace ovrin::platform
