// Pruning by the creation time that Windows keeps for each file: a log written to today but made
// long ago goes; one made today stays, whatever its modification time says.
#include <windows.h>

#include <gtest/gtest.h>

#include "logx/logx.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/tempdir.h"

namespace ovrin::logx {
namespace {

// Sets the creation (or modification) time of `path` to `days` days before now.
void Age(const std::string& path, int days, bool creation) {
  std::wstring wide = platform::ToPath(path).wstring();
  HANDLE h = CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
  t.QuadPart -= static_cast<ULONGLONG>(days) * 24 * 3600 * 10'000'000ULL;
  FILETIME then{t.LowPart, t.HighPart};
  ASSERT_TRUE(SetFileTime(h, creation ? &then : nullptr, nullptr, creation ? nullptr : &then));
  CloseHandle(h);
}

TEST(PruneWindows, FollowsTheCreationTime) {
  testing::TempDir kit;
  const std::string made_long_ago = kit.Write("log/Erro_Sync_2026_01_01.txt", "x");
  const std::string touched_long_ago = kit.Write("log/Erro_Sync_2026_01_02.txt", "x");
  Age(made_long_ago, 30, /*creation=*/true);
  Age(touched_long_ago, 30, /*creation=*/false);
  // Wine on Linux keeps no creation time of its own (it reports the modification time): there
  // the rule cannot be seen, only on Windows' file systems.
  auto created = platform::FileCreationTime(made_long_ago);
  ASSERT_TRUE(created.has_value());
  if (std::chrono::system_clock::now() - *created < std::chrono::hours(24 * 29))
    GTEST_SKIP() << "this file system does not keep the creation time set by SetFileTime";
  PruneOldTxtLogs(kit.path(), 10);
  EXPECT_FALSE(std::filesystem::exists(platform::ToPath(made_long_ago)));
  EXPECT_TRUE(std::filesystem::exists(platform::ToPath(touched_long_ago)));
}

}  // namespace
}  // namespace ovrin::logx
