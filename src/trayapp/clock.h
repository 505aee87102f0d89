#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/times.h"

// The time the tray agent runs on: the system's, or one that tests move by hand, so that its
// timing rules (first pass after 3 s, a tick every period, a refresh every 10 s) are tested
// without waiting minutes. Periods are measured on the steady clock, which no correction of the
// wall clock moves; the wall clock only says what time it is, for the times shown.
namespace ovrin::trayapp {

using Steady = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual platform::TimePoint Now() = 0;  // the wall clock
  virtual Steady SteadyNow() = 0;
  // Waits on `cv`, with `lock` held on entry and on return as condition_variable::wait_until does,
  // until `deadline` on the steady clock or a notification of `cv`; callers check again what they
  // wait for.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Steady deadline) = 0;
};

class SystemClock final : public Clock {
 public:
  platform::TimePoint Now() override { return std::chrono::system_clock::now(); }
  Steady SteadyNow() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Steady deadline) override {
    cv.wait_until(lock, deadline);
  }
};

// A clock that stands still until Advance() moves it; waiters wake when it does. JumpWall() moves
// the wall clock alone, as a correction or a change of the system's time does.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(platform::TimePoint start) : now_(start) {}
  platform::TimePoint Now() override {
    std::lock_guard g(mu_);
    return now_;
  }
  Steady SteadyNow() override {
    std::lock_guard g(mu_);
    return steady_;
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Steady deadline) override {
    {
      std::lock_guard g(mu_);
      if (steady_ >= deadline) return;
      waiters_.emplace_back(&cv, lock.mutex());
    }
    cv.wait(lock);
    std::lock_guard g(mu_);
    std::erase(waiters_, std::pair{&cv, lock.mutex()});
  }
  void JumpWall(std::chrono::milliseconds d) {
    std::lock_guard g(mu_);
    now_ += d;
  }
  // Moves the time on and wakes every waiter.
  void Advance(std::chrono::milliseconds d) {
    std::vector<std::pair<std::condition_variable*, std::mutex*>> waiters;
    {
      std::lock_guard g(mu_);
      now_ += d;
      steady_ += d;
      waiters = waiters_;
    }
    for (auto [cv, m] : waiters) {
      std::lock_guard g(*m);  // the waiter holds it until it waits: no wake-up is lost
      cv->notify_all();
    }
  }

 private:
  std::mutex mu_;
  platform::TimePoint now_;
  Steady steady_{};
  std::vector<std::pair<std::condition_variable*, std::mutex*>> waiters_;
};

}  // namespace ovrin::trayapp
