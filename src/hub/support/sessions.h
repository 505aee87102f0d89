#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "hub/front/throttle.h"

// The support desk's sessions and the slowing down of failed logins, in memory. Safe to call from
// several threads.
namespace ovrin::hub::support {

class Sessions {
 public:
  // Sessions and clients slowed down after failed logins, kept at most (the oldest go first).
  static constexpr size_t kMaxSessions = 1000;

  struct Session {
    int64_t created_ms = 0, used_ms = 0;
    std::string csrf;        // the token every change must carry
    std::string admin_hash;  // the admin token's hash when it began
  };

  // A session ends after `idle` without use and after `lifetime` in any case.
  Sessions(std::chrono::milliseconds idle, std::chrono::milliseconds lifetime)
      : idle_ms_(idle.count()), lifetime_ms_(lifetime.count()) {}

  // Seconds `client` must still wait before its next login is even looked at; 0 when none.
  int64_t WaitSeconds(const std::string& client, int64_t now_ms);
  // A failed login of `client`: its wait doubles, 1 s, 2, 4... up to 60 s; failures are forgotten
  // after 15 minutes without another.
  void LoginFailed(const std::string& client, int64_t now_ms);

  // Begins session `id` (the hash of its cookie's value) for `client`, forgetting the client's
  // failures; ended sessions are dropped, and the least recently used when too many are open.
  void Begin(const std::string& id, const std::string& client, const std::string& csrf,
             const std::string& admin_hash, int64_t now_ms);
  // Session `id` when it is still valid (it counts as used now), or nothing.
  std::optional<Session> Use(const std::string& id, int64_t now_ms);
  void End(const std::string& id);

 private:
  bool Ended(const Session& s, int64_t now_ms) const {
    return now_ms - s.used_ms > idle_ms_ || now_ms - s.created_ms > lifetime_ms_;
  }

  const int64_t idle_ms_, lifetime_ms_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;    // by the hash of the cookie's value
  front::Throttle logins_;                  // failed logins, by client address
};

}  // namespace ovrin::hub::support
