// What only the POSIX side of the push lock can show: a disk that takes a file but not its content.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "runlock/runlock.h"
#include "tests/support/tempdir.h"

namespace ovrin::runlock {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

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

}  // namespace
}  // namespace ovrin::runlock
