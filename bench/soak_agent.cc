// The tray agent of the soak run: the real agent (its loop, timers and menu, with the real passes:
// remote commands, push, verification, state report) on the in-memory tray, with a clock that the
// run moves, so that a month of five-minute periods takes minutes. The run drives it by lines on
// standard input and reads one JSON line back for each:
//   passo MINUTES     moves the clock on by MINUTES, 10 s at a time (one display refresh each),
//                     letting every timer and pass due finish before the next step; answers with
//                     the passes that ran (real duration, code), the menu's status line, and what
//                     the process holds (memory, handles, threads; GDI and USER objects on Windows)
//   relogio SECONDS   moves the wall clock alone (a correction, a change of the system's time)
//   clique TITLE      clicks the menu item whose title is TITLE
//   fim               ends the agent as a quit does
//   ovrinsoak -workdir KIT
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/args.h"
#include "platform/paths.h"
#include "platform/usage.h"
#include "trayapp/app.h"
#include "trayapp/memory_tray.h"

namespace {

using namespace ovrin;
using namespace std::chrono_literals;

struct Pass {
  double ms;
  int code;  // -1: the configuration could not be read, so no pass ran
};

// The passes since the last answer, timed from the remote commands to the end of the push.
class Recorder {
 public:
  void Start() {
    std::lock_guard g(mu_);
    start_ = std::chrono::steady_clock::now();
  }
  void End(int code) {
    std::lock_guard g(mu_);
    passes_.push_back(
        {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count(), code});
  }
  std::vector<Pass> Take() {
    std::lock_guard g(mu_);
    return std::exchange(passes_, {});
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point start_;
  std::vector<Pass> passes_;
};

nlohmann::json Usage() {
  // A pass's thread is counted out just before it ends: let it end before counting threads.
  std::this_thread::sleep_for(5ms);
  auto u = platform::SelfUsage();
  if (!u) return {{"erro", u.error().message()}};
  return {{"rss", u->resident_bytes}, {"privada", u->private_bytes}, {"heap", u->heap_bytes},
          {"handles", u->handles},    {"threads", u->threads},       {"gdi", u->gdi_objects},
          {"user", u->user_objects}};
}

}  // namespace

int main(int argc, char** argv) {
  platform::Utf8Args(argc, argv);
  if (argc != 3 || std::string(argv[1]) != "-workdir") {
    std::fprintf(stderr, "uso: ovrinsoak -workdir PASTA_DO_KIT\n");
    return 2;
  }
  const std::string kit = platform::CleanPath(argv[2]);
  Recorder recorder;
  trayapp::PassHooks hooks = trayapp::RealPasses();
  auto commands = hooks.commands;
  hooks.commands = [&recorder, commands](const std::string& k, const config::Config& cfg) {
    recorder.Start();
    commands(k, cfg);
  };
  auto push = hooks.push;
  hooks.push = [&recorder, push](const std::string& k, const config::Config& cfg, std::function<bool()> stop,
                                 trayapp::PassNews news) {
    const int code = push(k, cfg, std::move(stop), std::move(news));
    recorder.End(code);
    return code;
  };
  auto load = hooks.load;
  hooks.load = [&recorder, load](const std::string& k) {
    auto cfg = load(k);
    if (!cfg) {
      recorder.Start();
      recorder.End(-1);
    }
    return cfg;
  };

  trayapp::MemoryTray tray;
  trayapp::ManualClock clock(std::chrono::system_clock::now());
  trayapp::App app(kit, tray, clock, std::move(hooks), trayapp::BuildVersion());
  app.onReady();
  app.WaitIdle();
  (void)recorder.Take();  // the load of the period at start-up is no pass

  for (std::string line; std::getline(std::cin, line);) {
    nlohmann::json out;
    if (line.starts_with("passo ")) {
      const int64_t minutes = std::stoll(line.substr(6));
      for (int64_t s = 0; s < minutes * 60; s += 10) {
        clock.Advance(10s);
        app.WaitIdle();
      }
      nlohmann::json passes = nlohmann::json::array();
      for (const Pass& p : recorder.Take()) passes.push_back({{"ms", p.ms}, {"codigo", p.code}});
      std::string status;
      for (auto* item : tray.Items()) {
        if (item->tooltip() == "Estado atual") status = item->title();
      }
      out = {{"passagens", passes},
             {"estado", status},
             {"dica", tray.tooltip()},
             {"saidas", tray.quits()},
             {"uso", Usage()}};
    } else if (line.starts_with("relogio ")) {
      clock.JumpWall(std::chrono::seconds(std::stoll(line.substr(8))));
      app.WaitIdle();
      out = {{"ok", true}};
    } else if (line.starts_with("clique ")) {
      trayapp::MemoryItem* item = tray.Item(line.substr(7));
      if (item != nullptr) app.Click(item);
      app.WaitIdle();
      out = {{"ok", item != nullptr}};
    } else if (line == "fim") {
      break;
    } else {
      out = {{"erro", "comando desconhecido: " + line}};
    }
    std::cout << out.dump() << std::endl;
  }
  app.Stop();
  app.WaitIdle();
  std::cout << nlohmann::json{{"fim", true}, {"uso", Usage()}}.dump() << std::endl;
  return 0;
}
