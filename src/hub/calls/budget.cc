/*
 * Meters each shop with two in-memory balances, requests and rows, that refill with time. Take and
 * Charge both lock, then go through Refilled, which renews the rates and credits the elapsed time
 * before a balance is looked at. Rows may fall below zero, and later calls wait until they are
 * positive again.
 */
#include "hub/calls/budget.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ovrin::hub::calls {

namespace {

constexpr int64_t kReadRatesEveryMs = 60'000;

// The whole text must be a number: "5 " or an overflowing value gives nothing.
std::optional<int64_t> Number(std::string_view text) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  if (auto r = std::from_chars(text.data(), end, n); text.empty() || r.ec != std::errc() || r.ptr != end || n < 0)
    return std::nullopt;
  return n;
}

// Seconds until `missing` units come back at `rate` per second, at least one.
int64_t SecondsFor(double missing, int64_t rate) {
  // The rate must be above zero, which Take checks first. 120 missing at 50 per second is 2.4, so
  // 3 seconds.
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(missing / static_cast<double>(rate))));
}

}  // namespace

std::string RatesSetting(int64_t shop) { return "limite_loja:" + std::to_string(shop); }

// "500,2" is 500 rows and 2 requests; a second comma falls in the requests part and fails there.
std::optional<Rates> ParseRates(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto rows = Number(text.substr(0, comma));
  auto requests = Number(text.substr(comma + 1));
  if (!rows || !requests) return std::nullopt;
  return Rates{*rows, *requests};
}

ShopBudget::Bucket& ShopBudget::Refilled(int64_t shop, int64_t now_ms) {
  auto it = buckets_.find(shop);
  if (it == buckets_.end()) {
    // Must come before the insertion, whose reference is returned. Every shop then starts again
    // with a whole share, its debt forgotten.
    if (buckets_.size() >= kMaxShops) buckets_.clear();  // only known shops get here; a bound all the same
    it = buckets_.emplace(shop, Bucket{}).first;
  }
  Bucket& b = it->second;
  if (b.read_ms < 0 || now_ms - b.read_ms >= kReadRatesEveryMs) {
    // The shop's own rates, else the service's; a store that does not answer keeps what was known.
    Rates rates = b.read_ms < 0 ? defaults_ : b.rates;
    // An answer without a setting, or with one that does not parse, means the defaults.
    if (auto held = store_.Setting(RatesSetting(shop))) {
      rates = defaults_;
      if (*held) {
        if (auto own = ParseRates(**held)) rates = *own;
      }
    }
    // New rates start with full balances, wiping any debt; unchanged rates keep the balances.
    if (b.read_ms < 0 || rates != b.rates) {
      b.requests = static_cast<double>(rates.requests);
      b.rows = static_cast<double>(rates.rows);
      b.at_ms = now_ms;
    }
    b.rates = rates;
    b.read_ms = now_ms;
  }
  // Refill: a second's share at most.
  const double seconds = static_cast<double>(std::max<int64_t>(0, now_ms - b.at_ms)) / 1000.0;
  // Never moves back, so a clock set back credits no time twice.
  b.at_ms = std::max(b.at_ms, now_ms);
  if (b.rates.requests > 0)
    b.requests = std::min<double>(static_cast<double>(b.rates.requests), b.requests + seconds * b.rates.requests);
  if (b.rates.rows > 0) b.rows = std::min<double>(static_cast<double>(b.rates.rows), b.rows + seconds * b.rates.rows);
  return b;
}

void ShopBudget::Charge(int64_t shop, int64_t rows, int64_t now_ms) {
  std::lock_guard lock(mu_);
  Bucket& b = Refilled(shop, now_ms);
  if (b.rates.rows > 0) b.rows -= static_cast<double>(rows);
}

std::optional<int64_t> ShopBudget::Take(int64_t shop, int64_t rows, int64_t now_ms) {
  std::lock_guard lock(mu_);
  Bucket& b = Refilled(shop, now_ms);
  int64_t wait = 0;
  if (b.rates.requests > 0 && b.requests < 1) wait = std::max(wait, SecondsFor(1 - b.requests, b.rates.requests));
  // At 1000 rows per second, a balance of 1 lets 5000 rows through and leaves -4999; the next
  // batch waits 5000 / 1000 = 5 seconds. A call with no rows ignores the debt.
  if (b.rates.rows > 0 && rows > 0 && b.rows <= 0) wait = std::max(wait, SecondsFor(1 - b.rows, b.rates.rows));
  if (wait > 0) return wait;
  if (b.rates.requests > 0) b.requests -= 1;
  if (b.rates.rows > 0) b.rows -= static_cast<double>(rows);
  return std::nullopt;
}

}  // namespace ovrin::hub::calls
