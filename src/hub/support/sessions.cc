/*
 * Keeps a bounded map of sessions in memory and hands failed-login counting to the throttle. Begin
 * adds an entry, Use looks it up and renews it, End removes it. mu_ guards the map alone; the
 * throttle is called outside it.
 */
#include "hub/support/sessions.h"

#include <algorithm>

namespace ovrin::hub::support {

int64_t Sessions::WaitSeconds(const std::string& client, int64_t now_ms) { return logins_.WaitSeconds(client, now_ms); }

void Sessions::LoginFailed(const std::string& client, int64_t now_ms) { logins_.Failed(client, now_ms); }

void Sessions::Begin(const std::string& id, const std::string& client, const std::string& csrf,
                     const std::string& admin_hash, int64_t now_ms) {
  logins_.Forget(client);
  std::lock_guard lock(mu_);
  // Ended sessions go first, so a live one is evicted only when kMaxSessions are still valid.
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
  // created_ms stays as it was, so steady use cannot stretch a session past lifetime_ms_.
  it->second.used_ms = now_ms;
  return it->second;
}

void Sessions::End(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

}  // namespace ovrin::hub::support
