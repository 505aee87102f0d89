#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hub/front/monitor.h"
#include "hub/front/server.h"
#include "hub/front/throttle.h"
#include "hub/store/store.h"
#include "hub/support/sessions.h"

// The support desk's pages, served on a listener of their own: the shops (silent ones first and
// marked), one shop with its tables, calls and actions (pause, resume, queue retry_erros), and the
// metrics for Prometheus. Server-rendered HTML in Portuguese with one stylesheet and no script;
// every text that came from a shop is escaped.
//
// Access: the admin token (made by `ovrinhub admin-token`, kept only as its hash in the store) on
// the login page gives a session cookie (HttpOnly, SameSite=Strict, Secure over HTTPS) that ends
// after `session_idle` without use, after `session_lifetime` in any case, at logout, or when the
// admin token is replaced. Every change is a POST carrying the session's CSRF token; the login form
// carries its own (a cookie and a field that must match). After a failed login the same client
// waits 1 s, then 2, 4... up to 60 s before its next try is even looked at (429 meanwhile).
// `/metrics` takes the metrics token or the admin token as "Authorization: Bearer", or a session.
namespace ovrin::hub::support {

// The settings that hold the tokens' hashes (see HashToken).
inline constexpr const char* kAdminTokenSetting = "admin_token_hash";
inline constexpr const char* kMetricsTokenSetting = "metrics_token_hash";

struct AdminOptions {
  std::chrono::milliseconds silent_after = std::chrono::hours(1);
  std::chrono::milliseconds session_idle = std::chrono::hours(2);
  std::chrono::milliseconds session_lifetime = std::chrono::hours(12);
};

class AdminSite {
 public:
  // `store` and `monitor` must outlive the site. `now_ms` gives the time (milliseconds since 1970).
  AdminSite(store::Store& store, front::Monitor& monitor, AdminOptions options = {},
            std::function<int64_t()> now_ms = nullptr);

  // Safe to call from several threads.
  front::HttpAnswer Handle(const front::HttpRequest& req, calls::CallNote& note);

 private:
  // The session of the request's cookie, still valid and begun with the admin token in force.
  std::optional<Sessions::Session> Current(const front::HttpRequest& req);
  front::HttpAnswer Login(const front::HttpRequest& req);
  front::HttpAnswer Logout(const front::HttpRequest& req);
  front::HttpAnswer Metrics(const front::HttpRequest& req);
  front::HttpAnswer Shops(const Sessions::Session& session);
  front::HttpAnswer OneShop(const Sessions::Session& session, int64_t codigo, std::string_view query);
  front::HttpAnswer Action(const front::HttpRequest& req, const Sessions::Session& session, int64_t codigo,
                           std::string_view what);
  front::HttpAnswer LoginForm(const front::HttpRequest& req, int status, std::string_view message);
  Result<std::optional<std::string>> AdminHash();
  // No push accepted since `last_push_ms` (0: never) for longer than the threshold.
  bool Silent(int64_t last_push_ms, int64_t now) const {
    return last_push_ms == 0 || now - last_push_ms > options_.silent_after.count();
  }

  store::Store& store_;
  front::Monitor& monitor_;
  const AdminOptions options_;
  std::function<int64_t()> now_ms_;
  Sessions sessions_;
  front::Throttle metrics_failures_{5};  // wrong /metrics tokens, by address, past a few
};

}  // namespace ovrin::hub::support
