/*
 * Exercises both locks on temporary folders and real process ids. The push lock tests plant lock
 * files with chosen texts and see whether they are taken over or respected; this process's own id
 * plays the live owner and DeadPid the one that is gone. The tray tests compare derived names,
 * then take, refuse and free the lock. In the results, the outer value says that no error occurred
 * and the inner one whether the lock was taken.
 */
#include "runlock/runlock.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/probe.h"
#include "tests/support/tempdir.h"

namespace ovrin::runlock {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

using testing::DeadPid;

// Writes UTC with "Z", so the planted times do not depend on the machine's time zone.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

TEST(SyncLock, TakenOnceWrittenAndRemovedOnRelease) {
  TempDir kit;
  auto lock = TryAcquireSync(kit.path());
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  ASSERT_TRUE(lock->has_value());
  const std::string path = kit.file("log/sync-running.lock");
  EXPECT_TRUE(std::regex_match(ReadFile(path),
                               std::regex("pid=" + std::to_string(platform::CurrentPid()) +
                                          R"(\nstarted=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n)")))
      << ReadFile(path);
  // The file now names this live process, which started before the lock was written, so
  // staleSyncLock says false and the result is empty without being an error.
  auto second = TryAcquireSync(kit.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value()) << "a live pass holds the lock";
  (*lock)->Release();
  EXPECT_FALSE(fs::exists(path));
  (*lock)->Release();  // twice is harmless
}

TEST(SyncLock, StaleFilesAreTakenOver) {
  const auto now = std::chrono::system_clock::now();
  // "blank before number" names a live process, yet std::from_chars skips no blanks, so the id
  // reads as 0. The reused identifier relies on this process having started less than 24 hours
  // ago.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"process gone", "pid=" + std::to_string(DeadPid()) + "\nstarted=" + Rfc3339(now) + "\n"},
      {"empty file", ""},
      {"letters", "pid=abc\n"},
      {"zero", "pid=0\n"},
      {"negative", "pid=-5\n"},
      {"blank before number", "pid= " + std::to_string(platform::CurrentPid()) + "\n"},
      {"no pid line", "started=" + Rfc3339(now) + "\n"},
      // This process started well after that lock was written: the identifier was reused.
      {"reused identifier", "pid=" + std::to_string(platform::CurrentPid()) +
                                "\nstarted=" + Rfc3339(now - std::chrono::hours(24)) + "\n"},
  };
  for (const auto& c : cases) {
    // Each case gets a new folder, and the lock, declared later, is released before the folder
    // goes.
    TempDir kit;
    kit.Write("log/sync-running.lock", c.content);
    auto lock = TryAcquireSync(kit.path());
    ASSERT_TRUE(lock.has_value()) << c.name;
    EXPECT_TRUE(lock->has_value()) << c.name;
  }
}

TEST(SyncLock, LiveOwnerIsRespectedHoweverOld) {
  // A live process (this one) that wrote the lock as it started, however long ago that was.
  const std::string live = "pid=" + std::to_string(platform::CurrentPid());
  // Using the process's own start as the lock's time tests the boundary: the second lost to
  // whole-second text has to fit within kStartSlack.
  const auto started = *platform::ProcessStartTime(platform::CurrentPid());
  // The second text has no "started=" line, so the time of the file just written stands in. Its
  // blanks and "\r" must be trimmed for the id to be read.
  for (std::string content : {live + "\nstarted=" + Rfc3339(started) + "\n", "  " + live + "  \r\n"}) {
    TempDir kit;
    kit.Write("log/sync-running.lock", content);
    auto lock = TryAcquireSync(kit.path());
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(lock->has_value()) << content;
  }
}

TEST(SyncLock, ReusedIdentifierWithoutStartedLineUsesFileTime) {
  TempDir kit;
  std::string path =
      kit.Write("log/sync-running.lock", "pid=" + std::to_string(platform::CurrentPid()) + "\n");
  // Puts the file 48 hours back, so that this process appears to have started long after the lock
  // was taken.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(48));
  EXPECT_TRUE(staleSyncLock(path));
}

TEST(SyncLock, UnusableLogFolderIsAnError) {
  TempDir dir;
  // A plain file stands where the kit folder should be, so the log folder cannot be created
  // beneath it.
  std::string kit = dir.Write("arquivo", "x");
  EXPECT_FALSE(TryAcquireSync(kit).has_value());
}

TEST(TrayLock, NameFollowsTheNormalisedFolder) {
  auto a = trayMutexName("/tmp/kit");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(std::regex_match(*a, std::regex(R"(Local\\Zentaro_SyncTray_[0-9a-f]{16})"))) << *a;
  // A trailing slash and dot segments disappear before hashing, so different spellings of one
  // folder share a lock.
  EXPECT_EQ(*trayMutexName("/tmp/kit/"), *a);
  EXPECT_EQ(*trayMutexName("/tmp/./x/../kit"), *a);
  // Windows folders are case-insensitive, POSIX ones are not.
  EXPECT_EQ(*trayMutexName("/tmp/Kit") == *a, std::string(platform::OSName()) == "windows");
  EXPECT_NE(*trayMutexName("/tmp/kit2"), *a);
}

TEST(TrayLock, OnePerFolderAndFreeAfterRelease) {
  TempDir kit, scratch;
  auto first = TryAcquireTray(kit.path());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->has_value());
  // The refusal holds within one process too, while `first` is still alive.
  EXPECT_FALSE(TryAcquireTray(kit.path())->has_value()) << "held already";
  EXPECT_FALSE(testing::StartHolder("tray", kit.path(), scratch.path()).held)
      << "another process cannot take it";
  TempDir other_kit;
  EXPECT_TRUE(TryAcquireTray(other_kit.path())->has_value()) << "another folder has its own";

  first->reset();  // released with the object
  // Resetting the inner optional destroyed the TrayLock, so the same folder can be taken again.
  EXPECT_TRUE(TryAcquireTray(kit.path())->has_value());
}

}  // namespace
}  // namespace ovrin::runlock
