// The tray lock as Windows sees it: a named mutex of the exact name, per session, per folder.
#include <windows.h>

#include <gtest/gtest.h>

#include "runlock/runlock.h"
#include "tests/support/probe.h"
#include "tests/support/tempdir.h"

namespace ovrin::runlock {
namespace {

// The first three spellings differ in case, slash direction, trailing separator and an "x/.." that
// cancels out, so they must give one name. The fourth holds the UTF-8 bytes of a capital A with
// tilde, which ASCII folding would leave alone.
TEST(TrayLockWindows, MutexNameOfTheNormalisedFolder) {
  struct Case {
    const char* folder;
    const char* want;
  } cases[] = {
      {"C:\\Kit", "Local\\Zentaro_SyncTray_58cf80733d5129b2"},
      {"c:\\kit\\", "Local\\Zentaro_SyncTray_58cf80733d5129b2"},
      {"C:/KIT/./x/..", "Local\\Zentaro_SyncTray_58cf80733d5129b2"},
      {"C:\\Users\\JO\xC3\x83O\\Kit", "Local\\Zentaro_SyncTray_b3ae5117bce942db"},  // Unicode lower case
  };
  for (const auto& c : cases) {
    auto name = trayMutexName(c.folder);
    ASSERT_TRUE(name.has_value()) << c.folder;
    EXPECT_EQ(*name, c.want) << c.folder;
  }
  EXPECT_NE(*trayMutexName("C:\\Kit2"), *trayMutexName("C:\\Kit"));
}

TEST(TrayLockWindows, TheMutexExistsWhileHeldAndASecondAgentIsRefused) {
  testing::TempDir kit, scratch;
  const std::string name = *trayMutexName(kit.path());
  // Widening char by char is exact only because the name is plain ASCII.
  const std::wstring wide(name.begin(), name.end());
  auto open = [&] {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str());
    // The probe closes its own handle at once; left open, it would keep the mutex alive and the
    // check after the block would fail.
    if (h != nullptr) CloseHandle(h);
    return h != nullptr;
  };
  EXPECT_FALSE(open());
  {
    auto held = TryAcquireTray(kit.path());
    ASSERT_TRUE(held.has_value() && held->has_value());
    EXPECT_TRUE(open()) << "a mutex of exactly that name";
    EXPECT_FALSE(testing::StartHolder("tray", kit.path(), scratch.path()).held) << "another process";
  }
  EXPECT_FALSE(open()) << "gone with its last handle";
  // A holder that dies leaves the folder free.
  testing::Holder holder = testing::StartHolder("tray", kit.path(), scratch.path());
  ASSERT_TRUE(holder.held);
  EXPECT_FALSE(TryAcquireTray(kit.path())->has_value());
  // Waiting after the kill matters: the mutex goes only when the dead process's handles are
  // closed.
  holder.child.Kill();
  (void)holder.child.Wait();
  EXPECT_TRUE(TryAcquireTray(kit.path())->has_value());
}

}  // namespace
}  // namespace ovrin::runlock
