/*
 * Runs ovrin_probe as a separate process and turns what it prints into values for a test. DeadPid
 * takes the output of a finished run, while StartHolder hands the child to its caller and follows
 * it through an output file.
 */
#include "tests/support/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace ovrin::testing {

std::string ProbePath() {
  std::string dir = platform::GetEnv("OVRIN_TEST_BIN_DIR");
  return platform::JoinPath(dir.empty() ? "build/bin" : dir, "ovrin_probe");
}

int64_t DeadPid() {
  auto r = platform::RunCapture({ProbePath(), "pid"});
  if (!r || r->exit_code != 0) {
    ADD_FAILURE() << "ovrin_probe pid: " << (r ? r->output : r.error().message());
    return 0;
  }
  // The run has exited by now, which is what makes the pid dead. Text without leading digits gives
  // 0, as a failed run does.
  return std::atoll(r->output.c_str());
}

Holder StartHolder(const std::string& mode, const std::string& arg, const std::string& scratch_dir) {
  // A new number per call keeps one holder's output from answering for the next.
  static int counter = 0;
  const std::string out = platform::JoinPath(scratch_dir, "holder-" + std::to_string(++counter) + ".txt");
  auto child = platform::Child::Start({ProbePath(), mode, arg}, out);
  if (!child) {
    ADD_FAILURE() << "ovrin_probe: " << child.error().message();
    std::abort();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto said = platform::ReadFile(out);
    if (said && said->find("held") != std::string::npos) return {std::move(*child), true};
    if (said && said->find("busy") != std::string::npos) return {std::move(*child), false};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Silence until the deadline also returns false, but unlike "busy" it fails the test.
  ADD_FAILURE() << "ovrin_probe " << mode << " said nothing";
  return {std::move(*child), false};
}

}  // namespace ovrin::testing
