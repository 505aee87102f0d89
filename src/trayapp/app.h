#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "trayapp/clock.h"
#include "trayapp/display.h"
#include "trayapp/tray.h"

// The tray agent: its state, its menu, the loop that reacts to the timer and the menu, and one
// pass (remote commands, then the push).
namespace ovrin::trayapp {

// What one pass calls; tests put their own in.
// What a pass tells the tray: the rows it left waiting, and that the service refused the shop's
// credentials (so that the tray says what the shop must mend, not only that the pass failed).
struct PassNews {
  std::function<void(int64_t)> pending;
  std::function<void()> refused;
};

struct PassHooks {
  std::function<Result<config::Config>(const std::string& kit)> load;
  std::function<void(const std::string& kit, const config::Config&)> commands;
  // 0, 1 or 2; `stop` says between batches that the pass must end there (the timer was paused),
  // and `news` takes what the pass tells.
  std::function<int(const std::string& kit, const config::Config&, std::function<bool()> stop, PassNews news)> push;
  // Tells the service that the agent is paused (the state report without a pass); may be empty.
  std::function<void(const std::string& kit, const config::Config&)> paused{};
};
// The real ones: config::Load, synccomandos::ProcessPending, the push runner, the paused report.
PassHooks RealPasses();

// The version text set by the build (-DOVRIN_BUILD_VERSION=...), "dev" by default.
std::string BuildVersion();

class App {
 public:
  // `tray` and `clock` must outlive the App. `version` is the version text to show.
  App(std::string work_dir, Tray& tray, Clock& clock, PassHooks hooks, std::string version);
  ~App();  // Stop(), then waits for a pass that still runs

  // Ends the loop and the timers; a pass that runs goes on.
  void Stop();
  // Whether a pass runs now.
  bool PassRunning();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The facility's ready call: icon, period, menu, first display; starts the loop.
  void onReady();
  // A click on an item, from the facility: taken only when the loop waits for one (not while it
  // shows the Info box), else lost.
  void Click(TrayItem* item);

  // One pass: refused (and logged in "Erro_Sync.txt") while another runs in this agent.
  void syncOnce();
  // Rewrites the tooltip and the five information lines from a copy of the state.
  void refreshUI();
  Snapshot snapshot();
  std::chrono::minutes interval() const { return interval_; }

  // For tests: waits until every timer due by the clock has been handled, no event waits for the
  // loop, the loop is not busy and (with `passes_too`) no pass runs.
  void WaitIdle(bool passes_too = true);

 private:
  std::chrono::minutes loadInterval();
  void EventLoop();
  void StartPass();
  // Sends the paused report on a thread of its own (counted as a pass), when there is a hook.
  void StartPausedReport();
  void Handle(TrayItem* item);
  bool IdleLocked(bool passes_too);

  const std::string work_dir_;
  Tray& tray_;
  Clock& clock_;
  const PassHooks hooks_;
  const std::string version_;
  std::chrono::minutes interval_{5};

  // The agent's state, under mu_.
  std::mutex mu_;
  bool paused_ = false;
  bool running_ = false;
  bool syncing_ = false;
  bool stop_pass_ = false;  // paused while a pass runs: it ends after the batch in flight
  int64_t pending_ = 0;     // rows the last pass left waiting
  bool refused_ = false;    // the last pass ended on a refusal of the shop's credentials
  TimePoint last_attempt_{}, last_success_{};
  Steady next_auto_at_{};  // shown on the wall clock as the time left from now

  // Refreshes one at a time, each from a copy taken once it runs: the last to write shows the
  // latest state.
  std::mutex ui_mu_;
  TrayItem *m_version_ = nullptr, *m_next_ = nullptr, *m_last_try_ = nullptr, *m_last_ok_ = nullptr,
           *m_status_ = nullptr;
  TrayItem *sync_now_ = nullptr, *pause_ = nullptr, *log_ = nullptr, *info_ = nullptr, *quit_ = nullptr;

  // The loop's events and the bookkeeping of the threads, under ev_mu_.
  std::mutex ev_mu_;
  std::condition_variable ev_cv_;    // events for the loop, and the timers' wake-up
  std::condition_variable idle_cv_;  // for WaitIdle
  bool started_ = false;
  bool stop_ = false;
  bool tick_waiting_ = false;
  bool loop_waiting_ = false;
  TrayItem* click_ = nullptr;
  Steady timers_done_until_{};
  int passes_ = 0;
  std::thread timers_, loop_;
};

// The single-instance start: takes the tray lock of `kit` (absolute), runs the agent on `tray`
// until quit and gives the lock back. A second agent in the same folder only writes its line.
void Run(const std::string& kit, Tray& tray, Clock& clock, PassHooks hooks);

// The 32×32 icon as an ICO file.
std::span<const unsigned char> IconBytes();

}  // namespace ovrin::trayapp
