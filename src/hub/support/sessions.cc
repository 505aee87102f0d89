#include "hub/support/sessions.h"

#include <algorithm>

namespace ovrin::hub::support {

namespace {

constexpr int64_t kMaxWaitMs = 60'000;
// A client's failed logins are forgotten after this long without another.
constexpr int64_t kForgetFailuresMs = 15 * 60'000;

}  // namespace

int64_t Sessions::WaitSeconds(const std::string& client, int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = throttled_.find(client);
  if (it == throttled_.end() || now_ms >= it->second.next_ms) return 0;
  return (it->second.next_ms - now_ms + 999) / 1000;
}

void Sessions::LoginFailed(const std::string& client, int64_t now_ms) {
  std::lock_guard lock(mu_);
  if (throttled_.size() >= kMaxThrottled && !throttled_.contains(client)) {
    // Forget the clients that failed longest ago.
    std::erase_if(throttled_, [&](const auto& e) { return now_ms - e.second.last_ms > kForgetFailuresMs; });
    if (throttled_.size() >= kMaxThrottled) throttled_.erase(throttled_.begin());
  }
  Throttle& t = throttled_[client];
  if (now_ms - t.last_ms > kForgetFailuresMs) t.failures = 0;
  t.failures = std::min(t.failures + 1, 20);
  t.last_ms = now_ms;
  t.next_ms = now_ms + std::min<int64_t>(kMaxWaitMs, int64_t{1000} << std::min(t.failures - 1, 6));
}

void Sessions::Begin(const std::string& id, const std::string& client, const std::string& csrf,
                     const std::string& admin_hash, int64_t now_ms) {
  std::lock_guard lock(mu_);
  throttled_.erase(client);
  std::erase_if(sessions_, [&](const auto& e) { return Ended(e.second, now_ms); });
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.used_ms < b.second.used_ms;
    });
    sessions_.erase(oldest);
  }
  sessions_[id] = Session{now_ms, now_ms, csrf, admin_hash};
}

std::optional<Sessions::Session> Sessions::Use(const std::string& id, int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  if (Ended(it->second, now_ms)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.used_ms = now_ms;
  return it->second;
}

void Sessions::End(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

}  // namespace ovrin::hub::support
