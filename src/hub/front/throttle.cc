/*
 * Makes a client that keeps failing wait longer each time. WaitSeconds reads the deadline that
 * Failed sets and Forget erases, all under one mutex, with the time passed in by the caller. A
 * full map first drops entries quiet for over 15 minutes, then the one whose last failure is
 * oldest.
 */
#include "hub/front/throttle.h"

#include <algorithm>

namespace ovrin::hub::front {

namespace {

constexpr int64_t kMaxWaitMs = 60'000;
constexpr int64_t kForgetFailuresMs = 15 * 60'000;

}  // namespace

int64_t Throttle::WaitSeconds(const std::string& client, int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end() || now_ms >= it->second.next_ms) return 0;
  return (it->second.next_ms - now_ms + 999) / 1000;
}

void Throttle::Failed(const std::string& client, int64_t now_ms) {
  std::lock_guard lock(mu_);
  if (clients_.size() >= kMaxClients && !clients_.contains(client)) {
    std::erase_if(clients_, [&](const auto& e) { return now_ms - e.second.last_ms > kForgetFailuresMs; });
    if (clients_.size() >= kMaxClients) {
      auto oldest = std::min_element(clients_.begin(), clients_.end(),
                                     [](const auto& a, const auto& b) { return a.second.last_ms < b.second.last_ms; });
      clients_.erase(oldest);
    }
  }
  Entry& e = clients_[client];
  if (now_ms - e.last_ms > kForgetFailuresMs) e.failures = 0;
  e.failures = std::min(e.failures + 1, free_ + 20);
  e.last_ms = now_ms;
  // Failures past free_ wait 1, 2, 4, 8, 16 and 32 seconds, then 60, where the cap cuts 64.
  if (e.failures > free_)
    e.next_ms = now_ms + std::min<int64_t>(kMaxWaitMs, int64_t{1000} << std::min(e.failures - free_ - 1, 6));
}

void Throttle::Forget(const std::string& client) {
  std::lock_guard lock(mu_);
  clients_.erase(client);
}

}  // namespace ovrin::hub::front
