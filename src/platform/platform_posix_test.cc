// What only the POSIX side of the platform layer promises.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/env.h"
#include "platform/locks.h"
#include "tests/support/tempdir.h"

namespace ovrin::platform {
namespace {

TEST(InstanceLock, FallbackFolderIsTheUsersOwn) {
  testing::TempDir tmp;
  const std::string saved_runtime = GetEnv("XDG_RUNTIME_DIR");
  const std::string saved_tmpdir = GetEnv("TMPDIR");
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::string own = tmp.file("ovrin-" + std::to_string(getuid()));

  auto lock = InstanceLock::TryAcquire("Local\\dono");
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_TRUE(lock->has_value());
  struct stat st {};
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(own + "/dono")) << "named without the namespace";

  // A lock file planted as a link is not followed.
  ASSERT_EQ(symlink(tmp.file("alvo").c_str(), (own + "/link").c_str()), 0);
  EXPECT_FALSE(InstanceLock::TryAcquire("Local\\link").has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp.file("alvo")));
  // A folder that others may write into is refused.
  ASSERT_EQ(chmod(own.c_str(), 0777), 0);
  auto open_folder = InstanceLock::TryAcquire("Local\\outro");
  ASSERT_FALSE(open_folder.has_value());
  EXPECT_NE(open_folder.error().message().find("pasta de trava insegura"), std::string::npos);

  if (!saved_runtime.empty()) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  if (saved_tmpdir.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  }
}

}  // namespace
}  // namespace ovrin::platform
