#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hub/calls/budget.h"
#include "hub/calls/pushbody.h"
#include "hub/store/store.h"
#include "webapi/state.h"

// The web service's calls, as the agent makes them, without the HTTP around them: each takes the
// request's method, path and body and gives the status and JSON body to answer.
//
// Every POST names its shop by "empresa_vok_codigo" and "empresa_sync_token" in the body; the
// token is compared with the stored hash in constant time. Refusals answer {"ok":false,"error":...}
// in Portuguese with a fitting status and store nothing: 400 malformed, 401 unknown shop or wrong
// token, 404 unknown address, 405 wrong method, 503 with "code" "sync_paused" for a push or a
// delete of a paused shop, 500 when the storage fails (its detail goes to the log only).
namespace ovrin::hub::calls {

// The largest body the service reads, by default.
inline constexpr size_t kDefaultMaxBody = 64u << 20;
// The largest row of a push, by default.
inline constexpr size_t kDefaultMaxRow = 16u << 20;
// The most tables of one shop's copy, by default: more than any shop's database holds.
inline constexpr size_t kDefaultMaxTables = 5000;

struct Reply {
  int status = 200;
  std::string body;
  int64_t retry_after_s = 0;  // sent as "Retry-After" when not 0
};

// What the request log says of one call; never the token.
struct CallNote {
  // "ping", "push", "pull", "schema", "comandos", "concluir", "exclusoes", "estado", "verificar"
  // or "?"
  std::string call;
  std::optional<int64_t> shop;  // when the body named one
  bool known_shop = false;      // `shop` is one the store holds (its token may still be wrong)
  bool authenticated = false;   // the body's token is `shop`'s
  size_t rows = 0;              // rows received or sent
  size_t bytes = 0;             // bytes of the rows a push stored (keys and texts)
  std::string detail;           // why a call failed on our side (storage), for the log
  // When the connection's time is up: a call that reads much stops there (its answer would not
  // be read anyway).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

class Service {
 public:
  // `store` must outlive the service. `now_ms` gives the time (milliseconds since 1970).
  explicit Service(store::Store& store, std::function<int64_t()> now_ms = nullptr);

  // The largest row a push may carry (its JSON text); a larger one, or one larger than the store
  // can hold, refuses the push with 413 and a text that says it will never be accepted, so that the
  // agent marks those rows in error instead of sending them again and again.
  void SetMaxRow(size_t bytes) { max_row_ = bytes; }
  // Each shop's share of requests and rows (pushed rows and deleted keys) per second; over it a
  // call is answered 429 with Retry-After and nothing is stored. A shop's own rates are the
  // setting RatesSetting(shop). Without this call, no share is kept.
  void SetShopRates(Rates defaults) { budget_.emplace(store_, defaults); }
  // The most tables a shop's copy may hold; a push that would add more is refused (400). 0: no
  // limit.
  void SetMaxTables(size_t tables) { max_tables_ = tables; }
  // What one verification request reads at most: rows of the copy, and rows listed in its answer.
  void SetVerifyLimits(int64_t rows, size_t listed) {
    verify_rows_ = rows;
    verify_listed_ = listed;
  }

  // Routes by the end of the path, so the service answers under any prefix: "/ping" (GET; 503
  // when the store does not answer),
  // "/sync/push", "/sync/pull", "/sync/pull/schema", "/sync/comandos/pendentes",
  // "/sync/comandos/concluir", "/sync/exclusoes" and "/sync/estado" (POST). Safe to call from
  // several threads.
  Reply Handle(std::string_view method, std::string_view path, std::string_view body, CallNote& note);

 private:
  Reply Push(std::string_view body, CallNote& note);
  Reply Pull(std::string_view body, CallNote& note);
  Reply Schema(std::string_view body, CallNote& note);
  Reply Pending(std::string_view body, CallNote& note);
  Reply Complete(std::string_view body, CallNote& note);
  Reply Deletes(std::string_view body, CallNote& note);
  Reply State(std::string_view body, CallNote& note);
  Reply Verify(std::string_view body, CallNote& note);
  // The text the store keeps of `report`: with the failed passes in a row, within
  // store::kMaxKeptStateBytes.
  Result<std::string> KeptState(int64_t shop, const webapi::StateReport& report);

  // 429 when the shop's share of the service is spent by this call with `rows` rows.
  std::optional<Reply> OverBudget(int64_t shop, int64_t rows, CallNote& note);

  store::Store& store_;
  std::function<int64_t()> now_ms_;
  size_t max_row_ = kDefaultMaxRow;
  std::optional<ShopBudget> budget_;
  size_t max_tables_ = kDefaultMaxTables;
  // The tables each shop's copy holds, as far as this process has seen: a push of known tables
  // asks the store nothing more.
  std::mutex tables_mu_;
  std::map<int64_t, std::set<std::string>> known_tables_;
  // Refuses a push that would take the shop's copy past max_tables_ tables.
  std::optional<Reply> OverTables(int64_t shop, const std::vector<store::TableRows>& tables, CallNote& note);
  int64_t verify_rows_ = 1'000'000;  // about half a second of keys and hashes
  size_t verify_listed_ = 100'000;    // about 9 MiB of keys and hashes
  // The shops whose verification is running: one at a time each.
  std::mutex verifying_mu_;
  std::set<int64_t> verifying_;
};

// A shop's code as written in a command or an address: digits only, 0 or more; nothing otherwise.
std::optional<int64_t> ParseShopCode(std::string_view text);

// The clock of the service's calls, pages and counts when none is given: milliseconds since 1970.
int64_t SystemNowMs();

// A refusal's body: {"ok":false,"error":text}.
std::string RefusalJSON(std::string_view text);

// A new shop token: 32 random bytes as 64 hexadecimal digits.
[[nodiscard]] Result<std::string> NewToken();
// The stored form of a token: SHA-256 as 64 lower-case hexadecimal digits.
std::string HashToken(std::string_view token);


}  // namespace ovrin::hub::calls
