// Test helper program: does one thing with the kit's locks as a separate process would, so that
// the tests see them across processes on every platform.
//   ovrin_probe pid                   prints its process identifier and ends
//   ovrin_probe hold NAME             takes the instance lock NAME; prints "held" and waits to be
//                                     killed, or prints "busy" and ends with 3
//   ovrin_probe tray KIT              the same with the tray lock of KIT
//   ovrin_probe sync KIT EVENTS       takes the push lock of KIT as a pass does, appends "+PID" to
//                                     EVENTS, holds it 20 ms, appends "-PID" and gives it back;
//                                     ends with 3 when the lock was busy
//   ovrin_probe SCRIPT.php ARG        stands in for the PHP interpreter of the configuration
//                                     bridge: prints SCRIPT's text with each "@ARG@" replaced by
//                                     ARG as a JSON string, so a test sees the argument whole
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/json.h"
#include "platform/args.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/process.h"
#include "runlock/runlock.h"

using namespace ovrin;

namespace {

int Complain(const Error& e) {
  platform::WriteErr(e.message() + "\n");
  return 1;
}

template <class Lock>
int Hold(const Result<std::optional<Lock>>& lock) {
  if (!lock) return Complain(lock.error());
  if (!lock->has_value()) {
    platform::WriteOut("busy\n");
    return 3;
  }
  platform::WriteOut("held\n");
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  platform::Utf8Args(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 3 && mode.size() > 4 && mode.ends_with(".php")) {
    auto script = platform::ReadFile(mode);
    if (!script) return Complain(script.error());
    std::string text = *script;
    std::string arg;
    base::AppendJSONString(arg, argv[2]);
    for (size_t at = text.find("@ARG@"); at != std::string::npos; at = text.find("@ARG@", at + arg.size()))
      text.replace(at, 5, arg);
    platform::WriteOut(text);
    return 0;
  }
  if (mode == "pid" && argc == 2) {
    platform::WriteOut(std::to_string(platform::CurrentPid()) + "\n");
    return 0;
  }
  if (mode == "hold" && argc == 3) return Hold(platform::InstanceLock::TryAcquire(argv[2]));
  if (mode == "tray" && argc == 3) return Hold(runlock::TryAcquireTray(argv[2]));
  if (mode == "sync" && argc == 4) {
    auto lock = runlock::TryAcquireSync(argv[2]);
    if (!lock) return Complain(lock.error());
    if (!lock->has_value()) return 3;
    const std::string pid = std::to_string(platform::CurrentPid());
    if (auto st = platform::AppendToFile(argv[3], "+" + pid + "\n"); !st) return Complain(st.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto st = platform::AppendToFile(argv[3], "-" + pid + "\n"); !st) return Complain(st.error());
    (*lock)->Release();
    return 0;
  }
  platform::WriteErr("usage: ovrin_probe pid | hold NAME | tray KIT | sync KIT EVENTS\n");
  return 2;
}
