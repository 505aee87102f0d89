#include "platform/platform.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/tempdir.h"

namespace ovrin::platform {
namespace {

TEST(InstanceLock, SecondAcquireFailsAndLockFreesWhenHolderDies) {
  const std::string name = "ovrin_test_lock_" + std::to_string(getpid());
  auto first = InstanceLock::TryAcquire(name);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  auto second = InstanceLock::TryAcquire(name);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  first->reset();
  auto third = InstanceLock::TryAcquire(name);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->has_value());
  third->reset();

  // A child takes the lock and dies without releasing it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto held = InstanceLock::TryAcquire(name);
    char ok = (held && held->has_value()) ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_FALSE(InstanceLock::TryAcquire(name)->has_value());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(InstanceLock::TryAcquire(name)->has_value());
}

TEST(InstanceLock, FallbackFolderIsTheUsersOwn) {
  testing::TempDir tmp;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = runtime != nullptr ? runtime : "";
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved_tmpdir = tmpdir != nullptr ? tmpdir : "";
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::string own = tmp.file("ovrin-" + std::to_string(getuid()));

  auto lock = InstanceLock::TryAcquire("Local\\dono");
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_TRUE(lock->has_value());
  struct stat st {};
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A lock file planted as a link is not followed.
  ASSERT_EQ(symlink(tmp.file("alvo").c_str(), (own + "/Local_link").c_str()), 0);
  EXPECT_FALSE(InstanceLock::TryAcquire("Local\\link").has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp.file("alvo")));
  // A folder that others may write into is refused.
  ASSERT_EQ(chmod(own.c_str(), 0777), 0);
  auto open_folder = InstanceLock::TryAcquire("Local\\outro");
  ASSERT_FALSE(open_folder.has_value());
  EXPECT_NE(open_folder.error().message().find("pasta de trava insegura"), std::string::npos);

  if (!saved_runtime.empty()) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  if (saved_tmpdir.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", saved_tmpdir.c_str(), 1);
}

TEST(Process, LivenessAndStartTime) {
  EXPECT_TRUE(ProcessAlive(CurrentPid()));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-5));
  EXPECT_TRUE(ProcessAlive(1)) << "init exists (EPERM still counts as alive)";
  auto start = ProcessStartTime(CurrentPid());
  ASSERT_TRUE(start.has_value());
  auto now = std::chrono::system_clock::now();
  EXPECT_LE(*start, now + std::chrono::seconds(2));
  EXPECT_GT(*start, now - std::chrono::hours(1));
}

TEST(Process, RunCaptureMergesStreamsAndReportsStatus) {
  auto r = RunCapture({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "out\nerr\n");
  auto missing = RunCapture({"/nonexistent/ovrin-php"});
  EXPECT_FALSE(missing.has_value());
}

TEST(Files, CreationTimeAndExclusiveCreate) {
  testing::TempDir dir;
  std::string path = dir.Write("f.txt", "x");
  auto t = FileCreationTime(path);
  ASSERT_TRUE(t.has_value());
  EXPECT_LE(std::chrono::abs(*t - std::chrono::system_clock::now()), std::chrono::minutes(1));
  EXPECT_FALSE(FileCreationTime(dir.file("absent")).has_value());

  auto created = ExclusiveFile::CreateNew(dir.file("lock"), "pid=1\n");
  ASSERT_TRUE(created.has_value() && created->has_value());
  auto again = ExclusiveFile::CreateNew(dir.file("lock"), "pid=2\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(testing::ReadFile(dir.file("lock")), "pid=1\n");
  EXPECT_FALSE(ExclusiveFile::CreateNew(dir.file("no/such/folder/lock"), "").has_value());
}

}  // namespace
}  // namespace ovrin::platform
