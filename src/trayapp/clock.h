#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/times.h"

// The time the tray agent runs on: the system's, or one that tests move by hand, so that its
// timing rules (first pass after 3 s, a tick every period, a refresh every 10 s) are tested
// without waiting minutes.
namespace ovrin::trayapp {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual platform::TimePoint Now() = 0;
  // Waits on `cv`, with `lock` held on entry and on return as condition_variable::wait_until does,
  // until `deadline` on this clock or a notification of `cv`; callers check again what they wait
  // for.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         platform::TimePoint deadline) = 0;
};

class SystemClock final : public Clock {
 public:
  platform::TimePoint Now() override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};

// A clock that stands still until Advance() moves it; waiters wake when it does.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(platform::TimePoint start) : now_(start) {}
  platform::TimePoint Now() override {
    std::lock_guard g(mu_);
    return now_;
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 platform::TimePoint deadline) override {
    {
      std::lock_guard g(mu_);
      if (now_ >= deadline) return;
      waiters_.emplace_back(&cv, lock.mutex());
    }
    cv.wait(lock);
    std::lock_guard g(mu_);
    std::erase(waiters_, std::pair{&cv, lock.mutex()});
  }
  // Moves the time on and wakes every waiter.
  void Advance(std::chrono::milliseconds d) {
    std::vector<std::pair<std::condition_variable*, std::mutex*>> waiters;
    {
      std::lock_guard g(mu_);
      now_ += d;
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
  std::vector<std::pair<std::condition_variable*, std::mutex*>> waiters_;
};

}  // namespace ovrin::trayapp
