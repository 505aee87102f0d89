// End-to-end: the push lock between processes that start at the same moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "tests/support/probe.h"
#include "tests/support/tempdir.h"

namespace ovrin {
namespace {

// Starts `n` probes at once on `kit` and returns the events they wrote, in the order written.
std::vector<std::string> Race(const testing::TempDir& kit, int n, int* holders) {
  const std::string events = kit.file("events.txt");
  std::vector<std::thread> threads;
  std::vector<int> codes(static_cast<size_t>(n), -1);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      // A process the system could not start (Wine, with a dozen starting at once, sometimes says
      // "Internal error") is started again: the race is between the passes that run.
      auto r = platform::RunCapture({testing::ProbePath(), "sync", kit.path(), events});
      for (int again = 0; again < 5 && !r; ++again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r = platform::RunCapture({testing::ProbePath(), "sync", kit.path(), events});
      }
      codes[static_cast<size_t>(i)] = r ? r->exit_code : -1;
      EXPECT_TRUE(r && (r->exit_code == 0 || r->exit_code == 3)) << (r ? r->output : r.error().message());
    });
  }
  for (auto& t : threads) t.join();
  *holders = static_cast<int>(std::count(codes.begin(), codes.end(), 0));
  std::vector<std::string> lines;
  std::istringstream in(testing::ReadFile(events));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PushLock, NeverHeldByTwoPassesAtOnce) {
  // What a pass may find when many start together: nothing, a lock of a process long gone, or a
  // lock file whose content never got written.
  const char* leftovers[] = {nullptr, "pid=2147483000\nstarted=2020-01-01T00:00:00Z\n", ""};
  for (int round = 0; round < 6; ++round) {
    testing::TempDir kit;
    if (const char* left = leftovers[round % 3]) kit.Write("log/sync-running.lock", left);
    int holders = 0;
    auto events = Race(kit, 12, &holders);
    EXPECT_GE(holders, 1) << "round " << round;
    ASSERT_EQ(events.size(), static_cast<size_t>(2 * holders)) << "round " << round;
    for (size_t i = 0; i + 1 < events.size(); i += 2) {
      EXPECT_EQ(events[i][0], '+') << "round " << round << ": two passes held the lock at once";
      EXPECT_EQ(events[i + 1], "-" + events[i].substr(1))
          << "round " << round << ": two passes held the lock at once";
    }
  }
}

}  // namespace
}  // namespace ovrin
