/*
 * Implements file access on Win32 handles, turning GetLastError codes into errors through OSError.
 * The functions for whole files finish their work in one call, while ExclusiveFile keeps a file
 * handle and FolderGuard a named mutex in an Impl that lives as long as the object. ReplaceFile
 * and CreateNew write through WriteAll, which goes on until everything is stored; AppendToFile
 * makes a single write so that a record stays in one piece.
 */
#include <cstdint>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/wide_win32.h"

// windows.h names its own ReplaceFile (a macro for ReplaceFileW); ours is meant here.
#undef ReplaceFile

namespace ovrin::platform {

namespace {

// Every handle lets others read, write and delete, as POSIX does: the push lock's file is read
// by the other programs while its holder keeps it open, and removed when stale.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Writes the whole of `content`; 0, or the error code of the failed write (ERROR_DISK_FULL for
// a write that stored nothing).
DWORD WriteAll(HANDLE h, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so the content goes in pieces of at most 16 MiB: 40 MiB are
    // written as 16, 16 and 8.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 24));
    if (!WriteFile(h, content.data() + done, chunk, &n, nullptr)) return GetLastError();
    if (n == 0) return ERROR_DISK_FULL;
    done += n;
  }
  return 0;
}

// One query by path yields both the times and the attribute flags, so the two time functions and
// the folder check in FolderGuard::Acquire share it.
Result<WIN32_FILE_ATTRIBUTE_DATA> Attributes(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win32::Widen(path).c_str(), GetFileExInfoStandard, &data))
    return Fail(OSError("stat " + path, static_cast<int>(GetLastError())));
  return data;
}

}  // namespace

Result<std::string> ReadFileTail(const std::string& path, size_t bytes) {
  win32::Handle h(CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(OSError("open " + path, static_cast<int>(GetLastError())));
  std::string out;
  LARGE_INTEGER size{};
  // An empty file, or one whose size cannot be had, gives empty text and no error.
  if (!GetFileSizeEx(h.get(), &size) || size.QuadPart <= 0) return out;
  LARGE_INTEGER from{};
  // With 100 bytes in the file and bytes = 30 the read starts at 70; a file of 20 is read from 0.
  from.QuadPart = size.QuadPart > static_cast<LONGLONG>(bytes) ? size.QuadPart - static_cast<LONGLONG>(bytes) : 0;
  if (!SetFilePointerEx(h.get(), from, nullptr, FILE_BEGIN))
    return Fail(OSError("seek " + path, static_cast<int>(GetLastError())));
  out.resize(static_cast<size_t>(size.QuadPart - from.QuadPart));
  DWORD n = 0;
  // The :: is needed because ReadFile alone would name this namespace's own function.
  if (!::ReadFile(h.get(), out.data(), static_cast<DWORD>(out.size()), &n, nullptr))
    return Fail(OSError("read " + path, static_cast<int>(GetLastError())));
  // Fewer bytes arrive when the file shrank after its size was taken; the unused end is cut.
  out.resize(n);
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  win32::Handle h(CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(OSError("open " + path, static_cast<int>(GetLastError())));
  std::string out;
  LARGE_INTEGER size{};
  // The size only saves reallocations. The loop below decides where the content ends, so a wrong
  // or missing size does no harm.
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
      return Fail(OSError("read " + path, static_cast<int>(GetLastError())));
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status AppendToFile(const std::string& path, std::string_view text) {
  // With append-only access every write lands at the end as one piece, also between processes.
  win32::Handle h(CreateFileW(win32::Widen(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(OSError("open " + path, static_cast<int>(GetLastError())));
  DWORD n = 0;
  if (!WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr))
    return Fail(OSError("write " + path, static_cast<int>(GetLastError())));
  // A short write is reported and not continued, since the rest could land behind another
  // process's record.
  if (n != text.size()) return Fail("write " + path + ": incompleto", ErrorKind::kIO);
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view content) {
  if (auto made = CreateParentFolders(path); !made) return made;
  const std::string tmp = path + ".tmp";
  {
    // The handle has a block of its own so that the temporary file is closed before it is moved.
    // CREATE_ALWAYS empties a ".tmp" left by an earlier failure.
    win32::Handle h(CreateFileW(win32::Widen(tmp).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return Fail(OSError("open " + tmp, static_cast<int>(GetLastError())));
    if (DWORD err = WriteAll(h.get(), content); err != 0) return Fail(OSError("write " + tmp, static_cast<int>(err)));
    // The content has to reach the disk before the move gives it the final name; otherwise a power
    // cut could leave that name on incomplete data.
    if (!FlushFileBuffers(h.get())) return Fail(OSError("fsync " + tmp, static_cast<int>(GetLastError())));
  }
  // Replaces an existing target and, with WRITE_THROUGH, returns only after the move is on the
  // disk.
  if (!MoveFileExW(win32::Widen(tmp).c_str(), win32::Widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(OSError("rename " + tmp, static_cast<int>(GetLastError())));
  return {};
}

// The modification time plays no part: a file created 30 days ago and written today is 30 days old
// here.
Result<TimePoint> FileCreationTime(const std::string& path) {
  auto data = Attributes(path);
  if (!data) return Fail(std::move(data.error()));
  return win32::FromFileTime(data->ftCreationTime);
}

Result<TimePoint> FileModificationTime(const std::string& path) {
  auto data = Attributes(path);
  if (!data) return Fail(std::move(data.error()));
  return win32::FromFileTime(data->ftLastWriteTime);
}

// Holding the handle here keeps Windows types out of the header.
struct ExclusiveFile::Impl {
  win32::Handle h;
};

ExclusiveFile::ExclusiveFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs that to destroy it.
ExclusiveFile::ExclusiveFile(ExclusiveFile&&) noexcept = default;
ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&&) noexcept = default;
ExclusiveFile::~ExclusiveFile() = default;
// Gives up the handle but leaves the file on the disk. Calling it again does nothing.
void ExclusiveFile::Close() { impl_.reset(); }

Result<std::optional<ExclusiveFile>> ExclusiveFile::CreateNew(const std::string& path,
                                                              std::string_view content) {
  const std::wstring wide = win32::Widen(path);
  auto impl = std::make_unique<Impl>();
  // CREATE_NEW checks and creates in one step, so only one of several processes succeeds.
  impl->h = win32::Handle(
      CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!impl->h) {
    const DWORD err = GetLastError();
    // An existing file is an expected outcome, told apart from errors by an empty optional.
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return std::optional<ExclusiveFile>();
    return Fail(OSError("open " + path, static_cast<int>(err)));
  }
  if (DWORD err = WriteAll(impl->h.get(), content); err != 0) {
    // The handle goes first: while one is open, a deleted file may keep its name, and the next
    // CreateNew could not use it.
    impl->h.reset();
    DeleteFileW(wide.c_str());
    return Fail(OSError("write " + path, static_cast<int>(err)));
  }
  return std::optional<ExclusiveFile>(ExclusiveFile(std::move(impl)));
}

struct FolderGuard::Impl {
  win32::Handle mutex;
  // This body runs before the member is destroyed, so the mutex is released while its handle is
  // still open. Windows accepts the release only from the owning thread, so a guard must be
  // destroyed on the thread that acquired it.
  ~Impl() {
    if (mutex) ReleaseMutex(mutex.get());
  }
};

FolderGuard::FolderGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderGuard::FolderGuard(FolderGuard&&) noexcept = default;
FolderGuard& FolderGuard::operator=(FolderGuard&&) noexcept = default;
FolderGuard::~FolderGuard() = default;

Result<FolderGuard> FolderGuard::Acquire(const std::string& folder) {
  // A mutex can be created under a name for a folder that does not exist, so the folder is checked
  // first.
  auto attrs = Attributes(folder);
  if (!attrs) return Fail(std::move(attrs.error()));
  if (!(attrs->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return Fail(OSError("open " + folder, ERROR_DIRECTORY));
  // Processes meet only if they arrive at the same mutex name, so the hash is taken from the
  // normalised path and not from the caller's spelling.
  auto norm = NormalizeLockPath(folder);
  if (!norm) return Fail(std::move(norm.error()));
  // The mutex is named after the folder (FNV-1a of its normalised path); it serves every session,
  // so a push run by the system's scheduler and the tray agent of the user share it.
  uint64_t hash = 14695981039346656037ULL;
  // The unsigned char keeps bytes above 127 from being sign-extended, and the product wraps at 64
  // bits as the hash requires. Changing any of this would separate old and new programs running
  // side by side.
  for (unsigned char c : *norm) hash = (hash ^ c) * 1099511628211ULL;
  // Sixteen hex digits give a name of fixed length without the path's backslashes, which a mutex
  // name may not contain after its prefix. A hash of 255 ends the name in "00000000000000ff".
  const std::wstring name = win32::Widen(fmt::format("Global\\ovrin_folder_{:016x}", hash));
  auto impl = std::make_unique<Impl>();
  // FALSE asks for no ownership at creation, so the first process and later ones, which open the
  // existing mutex, all gain it through the wait below.
  impl->mutex = win32::Handle(CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!impl->mutex) return Fail(OSError("mutex " + folder, static_cast<int>(GetLastError())));
  // Waits without limit. A thread that already owns the mutex passes at once, and the mutex
  // becomes free only after as many releases.
  const DWORD waited = WaitForSingleObject(impl->mutex.get(), INFINITE);
  // An abandoned mutex (its holder died) is ours all the same.
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const DWORD err = GetLastError();
    // Emptied before the return, or the Impl's destructor would release a mutex that was never
    // acquired.
    impl->mutex.reset();
    return Fail(OSError("mutex " + folder, static_cast<int>(err)));
  }
  return FolderGuard(std::move(impl));
}

}  // namespace ovrin::platform
