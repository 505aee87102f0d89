#include "runlock/runlock.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "platform/platform.h"
#include "tests/support/tempdir.h"

namespace ovrin::runlock {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// An identifier that no process holds any more.
int64_t DeadPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST(SyncLock, TakenOnceWrittenAndRemovedOnRelease) {
  TempDir kit;
  auto lock = TryAcquireSync(kit.path());
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  ASSERT_TRUE(lock->has_value());
  const std::string path = kit.file("log/sync-running.lock");
  EXPECT_TRUE(std::regex_match(
      ReadFile(path),
      std::regex("pid=" + std::to_string(getpid()) +
                 R"(\nstarted=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\n)")))
      << ReadFile(path);
  auto second = TryAcquireSync(kit.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value()) << "a live pass holds the lock";
  (*lock)->Release();
  EXPECT_FALSE(fs::exists(path));
  (*lock)->Release();  // twice is harmless
}

TEST(SyncLock, StaleFilesAreTakenOver) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"process gone", "pid=" + std::to_string(DeadPid()) + "\nstarted=" + Rfc3339(now) + "\n"},
      {"empty file", ""},
      {"letters", "pid=abc\n"},
      {"zero", "pid=0\n"},
      {"negative", "pid=-5\n"},
      {"blank before number", "pid= " + std::to_string(getpid()) + "\n"},
      {"no pid line", "started=" + Rfc3339(now) + "\n"},
      // This process started well after that lock was written: the identifier was reused.
      {"reused identifier", "pid=" + std::to_string(getpid()) + "\nstarted=" +
                                Rfc3339(now - std::chrono::hours(24)) + "\n"},
  };
  for (const auto& c : cases) {
    TempDir kit;
    kit.Write("log/sync-running.lock", c.content);
    auto lock = TryAcquireSync(kit.path());
    ASSERT_TRUE(lock.has_value()) << c.name;
    EXPECT_TRUE(lock->has_value()) << c.name;
  }
}

TEST(SyncLock, LiveOwnerIsRespectedHoweverOld) {
  // pid 1 started long before this lock was written.
  const auto now = std::chrono::system_clock::now();
  for (std::string content : {"pid=1\nstarted=" + Rfc3339(now - std::chrono::minutes(1)) + "\n",
                              std::string("  pid=1  \r\n")}) {
    TempDir kit;
    kit.Write("log/sync-running.lock", content);
    auto lock = TryAcquireSync(kit.path());
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(lock->has_value()) << content;
  }
}

TEST(SyncLock, ReusedIdentifierWithoutStartedLineUsesFileTime) {
  TempDir kit;
  std::string path = kit.Write("log/sync-running.lock", "pid=" + std::to_string(getpid()) + "\n");
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(48));
  EXPECT_TRUE(staleSyncLock(path));
}

TEST(SyncLock, LockWhoseContentCannotBeWrittenIsNotTaken) {
  TempDir kit;
  ASSERT_TRUE(fs::create_directories(kit.file("log")));
  // The disk takes the file but not its content: files of this process may not grow past 8 bytes.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tiny = old;
  tiny.rlim_cur = 8;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto lock = TryAcquireSync(kit.path());
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(lock.has_value()) << "a lock without its content would read as stale to the next pass";
  EXPECT_NE(lock.error().message().find("write "), std::string::npos) << lock.error().message();
  EXPECT_FALSE(fs::exists(kit.file("log/sync-running.lock")));
}

TEST(SyncLock, UnusableLogFolderIsAnError) {
  TempDir dir;
  std::string kit = dir.Write("arquivo", "x");
  EXPECT_FALSE(TryAcquireSync(kit).has_value());
}

TEST(TrayLock, NameFollowsTheNormalisedFolder) {
  auto a = trayMutexName("/tmp/kit");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(std::regex_match(*a, std::regex(R"(Local\\Zentaro_SyncTray_[0-9a-f]{16})"))) << *a;
  EXPECT_EQ(*trayMutexName("/tmp/kit/"), *a);
  EXPECT_EQ(*trayMutexName("/tmp/./x/../kit"), *a);
  EXPECT_NE(*trayMutexName("/tmp/Kit"), *a) << "POSIX paths are case-sensitive";
  EXPECT_NE(*trayMutexName("/tmp/kit2"), *a);
}

TEST(TrayLock, OnePerFolderAndFreeAfterRelease) {
  TempDir kit;
  auto first = TryAcquireTray(kit.path());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*TryAcquireTray(kit.path())) << "this process holds it already";

  // Another process cannot take it while this one holds it.
  pid_t child = fork();
  if (child == 0) {
    auto other = TryAcquireTray(kit.path());
    _exit(other.has_value() && !*other ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ReleaseTray();
  EXPECT_TRUE(*TryAcquireTray(kit.path()));
  ReleaseTray();
}

}  // namespace
}  // namespace ovrin::runlock
