#pragma once

#include <cstdint>
#include <string>

#include "platform/process.h"

// The tests' helper program (tests/support/probe.cc), started through the platform's own process
// functions so that the same tests run on every platform.
namespace ovrin::testing {

// Path of the helper in the build's program folder ($OVRIN_TEST_BIN_DIR).
std::string ProbePath();

// An identifier that no process holds any more: the helper's, after it ended.
int64_t DeadPid();

// Starts the helper holding a lock ("hold NAME" or "tray KIT") and waits until it says whether it
// got it. `held` tells which; the child runs until killed when it holds the lock.
struct Holder {
  platform::Child child;
  bool held = false;
};
Holder StartHolder(const std::string& mode, const std::string& arg, const std::string& scratch_dir);

}  // namespace ovrin::testing
