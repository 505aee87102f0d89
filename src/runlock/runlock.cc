/*
 * Keeps two push passes, or two trays, from working on one kit folder at once. For the push lock,
 * TryAcquireSync creates a file under the folder guard, asks staleSyncLock about a file already
 * there, and returns a SyncLock whose Release deletes it. The file's text serves twice:
 * staleSyncLock reads the owner's process id and time from it, and Release compares it with its
 * own copy to recognise its file. The tray lock is a platform::InstanceLock whose name
 * trayMutexName derives from the folder.
 */
#include "runlock/runlock.h"

#include <charconv>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "cipher/cipher.h"
#include "logx/logx.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/times.h"

namespace ovrin::runlock {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// RFC 3339 local time with seconds and numeric offset ("Z" when the offset is zero).
std::string Rfc3339Now() {
  platform::LocalTm local = platform::LocalTime(Clock::now());
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local.tm);
  long off = local.utc_offset_s;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is kept apart so that the division and remainder work on a positive number: -12600
  // seconds gives '-', then 3 hours and 30 minutes, so "-03:30".
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, sign, off / 3600, (off % 3600) / 60);
}

// Parses "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+hh:mm"/"-hh:mm".
std::optional<Clock::time_point> ParseRfc3339(std::string_view s) {
  std::tm tm{};
  std::istringstream in{std::string(s)};
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  std::string zone_text;
  // Whatever follows the seconds is taken as the zone. Nothing there, or a fraction of a second,
  // matches neither form below and gives nullopt.
  std::getline(in, zone_text);
  long offset = 0;
  std::string_view zone(zone_text);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int h = 0, m = 0;
    if (std::from_chars(zone.data() + 1, zone.data() + 3, h).ec != std::errc() ||
        std::from_chars(zone.data() + 4, zone.data() + 6, m).ec != std::errc()) {
      return std::nullopt;
    }
    offset = (h * 3600L + m * 60L) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Local time is UTC plus the offset, so the offset is taken off: 12:00:00-03:00 has offset
  // -10800 and becomes 15:00:00 UTC.
  return Clock::from_time_t(static_cast<std::time_t>(platform::UtcSeconds(tm) - offset));
}

// How far a process's start may lie after the lock's time before it counts as another process:
// "started=" keeps whole seconds and the boot time behind /proc start times is rounded too.
constexpr auto kStartSlack = std::chrono::seconds(2);

}  // namespace

// A moved-from optional still holds a value, so std::exchange empties the source. Otherwise its
// destructor would run the whole of Release for a lock it no longer owns.
SyncLock::SyncLock(SyncLock&& other) noexcept
    : dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      content_(std::move(other.content_)),
      file_(std::exchange(other.file_, std::nullopt)) {}

SyncLock& SyncLock::operator=(SyncLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must go first, as Release needs the old folder, path and content that
    // the next lines overwrite.
    Release();
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
    content_ = std::move(other.content_);
    file_ = std::exchange(other.file_, std::nullopt);
  }
  return *this;
}

SyncLock::~SyncLock() { Release(); }

void SyncLock::Release() {
  if (!file_) return;
  // Closed before the removal, since Windows can refuse to delete an open file. The empty optional
  // also makes a second call return at the check above.
  file_.reset();
  // A later pass may have judged this lock stale and taken it over: its file is not ours to
  // remove. Without the guard (it cannot be had) the file is removed all the same, as before.
  auto guard = platform::FolderGuard::Acquire(dir_);
  auto now = platform::ReadFile(path_);
  // Only a readable, non-empty text that differs from ours marks another owner; an empty or
  // unreadable file goes on to the removal.
  if (guard && now && !now->empty() && *now != content_) return;
  std::error_code ec;
  fs::remove(platform::ToPath(path_), ec);
}

bool staleSyncLock(const std::string& path) {
  auto read = platform::ReadFile(path);
  if (!read) return true;
  const std::string& content = *read;

  std::optional<int64_t> pid;
  std::optional<Clock::time_point> started;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l = base::Trim(line);
    // The first "pid=" line decides. "pid=12" gives 12, while "pid=12x" leaves a character unread
    // and gives 0, which still counts as set, so a later "pid=" line cannot replace it.
    if (!pid && l.substr(0, 4) == "pid=") {
      std::string_view digits = l.substr(4);
      int64_t n = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      pid = (r.ec == std::errc() && r.ptr == digits.data() + digits.size() && !digits.empty() &&
             digits[0] != '-' && digits[0] != '+')
                ? n
                : 0;
    } else if (!started && l.substr(0, 8) == "started=") {
      // A time that cannot be parsed leaves `started` empty, so a later "started=" line or the
      // file time below can still supply it.
      started = ParseRfc3339(l.substr(8));
    }
  }
  if (!pid) return true;
  if (!platform::ProcessAlive(*pid)) return true;

  // The identifier is alive; make sure it is still the process that wrote the lock.
  if (!started) {
    if (auto mtime = platform::FileModificationTime(path)) started = *mtime;
  }
  auto proc_start = platform::ProcessStartTime(*pid);
  // With a lock time of 10:00:00, a process started at 10:00:02 still counts as the owner and one
  // started at 10:00:03 does not. If either time is unknown, the live process keeps the lock.
  if (started && proc_start && *proc_start > *started + kStartSlack) return true;
  return false;
}

Result<std::optional<SyncLock>> TryAcquireSync(const std::string& kit) {
  const std::string dir = logx::LogDir(kit);
  std::error_code ec;
  fs::create_directories(platform::ToPath(dir), ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir, ec.message()), ErrorKind::kIO, ec.value());
  const std::string path = platform::JoinPath(dir, "sync-running.lock");
  auto guard = platform::FolderGuard::Acquire(dir);
  if (!guard) return Fail(std::move(guard.error()));

  const std::string content = fmt::format("pid={}\nstarted={}\n", platform::CurrentPid(), Rfc3339Now());
  // The second try follows the removal of a stale file. The removal's own error is not read: a
  // file that is still there makes CreateNew come back empty again, and the call ends without a
  // lock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto file = platform::ExclusiveFile::CreateNew(path, content);
    if (!file) return Fail(std::move(file.error()));
    if (file->has_value()) return std::optional<SyncLock>(SyncLock(dir, path, content, std::move(**file)));
    if (!staleSyncLock(path)) return std::optional<SyncLock>();
    fs::remove(platform::ToPath(path), ec);
  }
  return std::optional<SyncLock>();
}

Result<std::string> trayMutexName(const std::string& kit) {
  auto norm = platform::NormalizeLockPath(kit);
  if (!norm) return Fail(std::move(norm.error()));
  const std::string digest = cipher::Sha256(*norm);
  std::string hex;
  // The first 8 bytes give two digits each, 16 in all. Where char is signed, bytes from 0x80 up
  // would be negative without the cast and print with a minus sign.
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", static_cast<unsigned char>(digest[i]));
  return "Local\\Zentaro_SyncTray_" + hex;
}

Result<std::optional<TrayLock>> TryAcquireTray(const std::string& kit) {
  auto name = trayMutexName(kit);
  if (!name) return Fail(std::move(name.error()));
  auto lock = platform::InstanceLock::TryAcquire(*name);
  if (!lock) return Fail(std::move(lock.error()));
  if (!lock->has_value()) return std::optional<TrayLock>();
  return std::optional<TrayLock>(TrayLock(std::move(**lock)));
}

}  // namespace ovrin::runlock
