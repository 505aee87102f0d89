// Test helper: one process that takes the push lock of a kit folder the way a pass does, notes
// in EVENTS when it holds it, holds it a moment and gives it back.
//   lock_probe KIT EVENTS   exit 0 after holding the lock, 3 when it was busy, 1 on an error
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "runlock/runlock.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto lock = ovrin::runlock::TryAcquireSync(argv[1]);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().message().c_str());
    return 1;
  }
  if (!lock->has_value()) return 3;
  const std::string pid = std::to_string(ovrin::platform::CurrentPid());
  if (!ovrin::platform::AppendToFile(argv[2], "+" + pid + "\n")) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!ovrin::platform::AppendToFile(argv[2], "-" + pid + "\n")) return 1;
  (*lock)->Release();
  return 0;
}
