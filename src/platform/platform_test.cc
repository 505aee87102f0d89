// Contract tests of the platform layer, run on every platform. Other processes are the tests'
// helper program, started through the platform's own process functions.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/usage.h"
#include "tests/support/probe.h"
#include "tests/support/tempdir.h"

namespace ovrin::platform {
namespace {

TEST(InstanceLock, SecondAcquireFailsAndLockFreesWhenHolderDies) {
  testing::TempDir scratch;
  // The process id in the name keeps test runs that overlap from taking each other's lock.
  const std::string name = "Local\\ovrin_test_lock_" + std::to_string(CurrentPid());
  auto first = InstanceLock::TryAcquire(name);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  // An flock belongs to the open file description, not to the process, so a second open of the
  // same file conflicts even here. On Windows the second CreateMutexW finds the name already
  // there.
  auto second = InstanceLock::TryAcquire(name);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value()) << "a second holder in the same process";
  EXPECT_FALSE(testing::StartHolder("hold", name, scratch.path()).held) << "a holder in another process";
  // Destroys the held lock, which closes its descriptor or handle; the helper below could not take
  // the name otherwise.
  first->reset();

  // Another process takes the lock and dies without releasing it.
  testing::Holder holder = testing::StartHolder("hold", name, scratch.path());
  ASSERT_TRUE(holder.held);
  EXPECT_FALSE(InstanceLock::TryAcquire(name)->has_value());
  holder.child.Kill();
  // -1 is the result for a killed child, so this also shows that the helper did not exit by
  // itself. Waiting first makes sure that the process has ended, and its descriptors with it,
  // before the lock is tried again.
  EXPECT_EQ(*holder.child.Wait(), -1);
  EXPECT_TRUE(InstanceLock::TryAcquire(name)->has_value());
}

TEST(Process, LivenessAndStartTime) {
  EXPECT_TRUE(ProcessAlive(CurrentPid()));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-5));
  EXPECT_FALSE(ProcessAlive(testing::DeadPid()));
  auto start = ProcessStartTime(CurrentPid());
  ASSERT_TRUE(start.has_value());
  auto now = std::chrono::system_clock::now();
  // On Linux the start is computed from a boot time in whole seconds plus clock ticks, so it can
  // be slightly off from the system clock; two seconds of slack absorb that.
  EXPECT_LE(*start, now + std::chrono::seconds(2));
  EXPECT_GT(*start, now - std::chrono::hours(1));
  EXPECT_FALSE(ProcessStartTime(testing::DeadPid()).has_value());
}

TEST(Process, RunCaptureAndChildren) {
  auto r = RunCapture({testing::ProbePath(), "nada"});
  ASSERT_TRUE(r.has_value());
  // A non-zero exit is still a successful result: the helper ran, rejected its argument and
  // printed its usage.
  EXPECT_EQ(r->exit_code, 2);
  EXPECT_NE(r->output.find("usage: ovrin_probe"), std::string::npos) << "standard error is collected";
  // A program that cannot be started is an error, which keeps it apart from one that ran and
  // failed.
  EXPECT_FALSE(RunCapture({"/nonexistent/ovrin-php"}).has_value());

  testing::TempDir dir;
  auto child = Child::Start({testing::ProbePath(), "pid"}, dir.file("out.txt"));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(*child->Wait(), 0);
  // The helper prints its own id, so a match shows both that pid() names the real child and that
  // its output went to the file. The file is read after Wait, when the child has finished writing.
  EXPECT_EQ(testing::ReadFile(dir.file("out.txt")), std::to_string(child->pid()) + "\n");
  EXPECT_FALSE(Child::Start({"/nonexistent/ovrin-php"}).has_value());
}

// Each argument comes back whole from the command line by the rules of CommandLineToArgvW.
TEST(Process, WindowsCommandLineQuoting) {
  // An argument is quoted when it is empty or holds a blank or a quote. Traced for a\"b: one
  // backslash is counted before the quote, so 1 * 2 + 1 = 3 backslashes are written, then the
  // quote itself. An empty argument must appear as "" or it would vanish from the line.
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"php", "C:\\Kit\\merge-config.php", "C:\\Kit"}, "php C:\\Kit\\merge-config.php C:\\Kit"},
      {{"php", "C:\\Jo\xC3\xA3o Kit\\s.php"}, "php \"C:\\Jo\xC3\xA3o Kit\\s.php\""},
      {{"x", ""}, "x \"\""},
      {{"x", "C:\\Kit Dir\\"}, "x \"C:\\Kit Dir\\\\\""},  // trailing backslashes doubled
      {{"x", "a\"b"}, "x \"a\\\"b\""},
      {{"x", "a\\\"b"}, "x \"a\\\\\\\"b\""},  // backslashes before a quote doubled, plus one
      {{"x", "a\\b c"}, "x \"a\\b c\""},      // other backslashes as they are
      {{"x", "tab\there"}, "x \"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsCommandLine(c.argv), c.want) << c.want;
}

TEST(Files, CreationTimeExclusiveCreateAndGuard) {
  testing::TempDir dir;
  std::string path = dir.Write("f.txt", "x");
  auto t = FileCreationTime(path);
  ASSERT_TRUE(t.has_value());
  // The distance is absolute because a file system's timestamp may fall slightly before or after
  // the clock read here.
  EXPECT_LE(std::chrono::abs(*t - std::chrono::system_clock::now()), std::chrono::minutes(1));
  EXPECT_FALSE(FileCreationTime(dir.file("absent")).has_value());
  EXPECT_EQ(*ReadFile(path), "x");
  auto absent = ReadFile(dir.file("absent"));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), ErrorKind::kNotFound);

  auto created = ExclusiveFile::CreateNew(dir.file("lock"), "pid=1\n");
  ASSERT_TRUE(created.has_value() && created->has_value());
  // An existing file is a value holding nullopt, not an error, and the first content must survive
  // the attempt.
  auto again = ExclusiveFile::CreateNew(dir.file("lock"), "pid=2\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(testing::ReadFile(dir.file("lock")), "pid=1\n");
  // A missing parent folder is an error, so it cannot be mistaken for a lock that somebody holds.
  EXPECT_FALSE(ExclusiveFile::CreateNew(dir.file("no/such/folder/lock"), "").has_value());

  // The folder "sub" does not exist yet, so the first call has to create it; the second has to
  // overwrite the file.
  ASSERT_TRUE(ReplaceFile(dir.file("sub/cp.json"), "um").has_value());
  ASSERT_TRUE(ReplaceFile(dir.file("sub/cp.json"), "dois").has_value());
  EXPECT_EQ(*ReadFile(dir.file("sub/cp.json")), "dois");
  EXPECT_FALSE(std::filesystem::exists(dir.file("sub/cp.json.tmp")));

  // The guard is a temporary, released at the end of this statement.
  EXPECT_TRUE(FolderGuard::Acquire(dir.path()).has_value());
  EXPECT_FALSE(FolderGuard::Acquire(dir.file("absent")).has_value());
}

// What the long runs watch: a file held open is one handle more, a thread one thread more, and
// both are gone again once given back. Wine does not count a process's handles nor its private
// bytes: there those read as not said.
TEST(Usage, CountsWhatTheProcessHoldsAndGivesBack) {
  testing::TempDir dir;
  auto before = SelfUsage();
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_GT(before->resident_bytes, 1u << 20);
  EXPECT_GT(before->heap_bytes, 0u);
  EXPECT_GE(before->threads, 1);
  std::FILE* f = std::fopen(dir.Write("aberto.txt", "x").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  // Keeps the thread parked until it is set, so that the thread is certainly alive while the
  // second sample is taken.
  bool go = false;
  std::thread t([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  });
  auto during = SelfUsage();
  {
    // The flag changes under the mutex; otherwise the thread could test it, miss the notification
    // and sleep forever, and join would hang.
    std::lock_guard g(mu);
    go = true;
  }
  cv.notify_all();
  t.join();
  std::fclose(f);
  auto after = SelfUsage();
  // Checked after the join on purpose: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  ASSERT_TRUE(during.has_value() && after.has_value());
  EXPECT_EQ(during->threads, before->threads + 1);
  EXPECT_EQ(after->threads, before->threads);
  // A negative count means that the system does not report handles.
  if (before->handles >= 0) {
    // The file, and on Windows the thread's own handle.
    EXPECT_GE(during->handles, before->handles + 1);
    EXPECT_LE(during->handles, before->handles + 2);
    EXPECT_EQ(after->handles, before->handles);
  }
}

TEST(Paths, Utf8InsideSystemFormAtTheEdge) {
  testing::TempDir dir;
  const std::string kit = JoinPath(dir.path(), "Jo\xC3\xA3o Kit");
  std::filesystem::create_directories(ToPath(kit));
  ASSERT_TRUE(AppendToFile(JoinPath(kit, "a\xC3\xA7\xC3\xA3o.txt"), "ok").has_value());
  EXPECT_EQ(*ReadFile(JoinPath(kit, "a\xC3\xA7\xC3\xA3o.txt")), "ok");
  EXPECT_EQ(FromPath(ToPath(kit)), kit);
  // Lexical cleaning drops "./x/.." without looking at the disk, so "x" need not exist; the added
  // "/" checks that a trailing separator goes too.
  auto abs = AbsoluteClean(JoinPath(kit, "./x/..") + "/");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, kit);
  EXPECT_EQ(GetEnv("OVRIN_NO_SUCH_VARIABLE"), "");
  EXPECT_FALSE(CompilerName().empty());
}

}  // namespace
}  // namespace ovrin::platform
