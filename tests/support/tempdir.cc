/*
 * Gives a test a scratch folder of its own that lives as long as the TempDir object, plus helpers
 * to fill it and read files back. Reads and writes are binary, so line endings come back unchanged
 * on Windows too. Paths are kept as strings and converted through platform::ToPath and FromPath at
 * each filesystem call.
 */
#include "tests/support/tempdir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <random>

#include <fmt/format.h>

#include "logx/logx.h"
#include "platform/paths.h"

namespace ovrin::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // A new folder of a random name; create_directory says whether it made it.
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / fmt::format("ovrin-test-{:08x}", random());
    // False means the name is already taken, so another is drawn; other errors throw.
    if (fs::create_directory(candidate)) {
      path_ = platform::FromPath(candidate);
      return;
    }
  }
  path_ = platform::FromPath(base / "ovrin-test");
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do. The code is ignored, so undeletable files stay behind.
  std::error_code ec;
  fs::remove_all(platform::ToPath(path_), ec);
}

std::string TempDir::file(const std::string& name) const {
  return platform::FromPath((platform::ToPath(path_) / platform::ToPath(name)).make_preferred());
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  fs::path p = (platform::ToPath(path_) / platform::ToPath(name)).make_preferred();
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return platform::FromPath(p);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(platform::ToPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The date is taken at the moment of the call, so the log must have been written on that same day.
std::string TodayLog(const TempDir& kit, const std::string& prefix) {
  return ReadFile(kit.file("log/" + logx::DailyFileName(prefix, std::chrono::system_clock::now())));
}

}  // namespace ovrin::testing
