#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hub/store/store.h"

// Each shop's share of the service: requests and rows per second, so that every shop catching up
// at once (after an outage of the service, or a new agent) cannot take the service from the
// others. A shop over its share is told how long to wait (429 with Retry-After).
namespace ovrin::hub::calls {

// Rates per second; 0 leaves that rate without a limit.
struct Rates {
  int64_t rows = 0;
  int64_t requests = 0;
  bool operator==(const Rates&) const = default;
};

// The setting that holds a shop's own rates, "LINHAS,PEDIDOS" (see ShopBudget::SetOverride).
std::string RatesSetting(int64_t shop);
// "LINHAS,PEDIDOS" as Rates; nothing for any other text.
std::optional<Rates> ParseRates(std::string_view text);

class ShopBudget {
 public:
  // A shop's own rates are read from the store when it is first seen and again each minute.
  // `store` must outlive the budget.
  ShopBudget(store::Store& store, Rates defaults) : store_(store), defaults_(defaults) {}

  // Takes one request and `rows` rows of shop `shop` at `now_ms`. A shop whose share is spent
  // (no request or row left: a batch larger than a second's share passes when the share is
  // whole, and leaves a debt) is given the seconds to wait instead, and nothing is taken. Safe to
  // call from several threads.
  std::optional<int64_t> Take(int64_t shop, int64_t rows, int64_t now_ms);
  // Takes `rows` rows that a call has already read for shop `shop` (a verification knows its
  // rows only as it reads them): the share may go into debt, which the shop's next calls wait
  // out.
  void Charge(int64_t shop, int64_t rows, int64_t now_ms);

 private:
  struct Bucket {
    Rates rates;
    int64_t read_ms = -1;  // when the shop's own rates were last read
    double requests = 0, rows = 0;
    int64_t at_ms = 0;
  };
  static constexpr size_t kMaxShops = 100000;
  // The shop's bucket, its rates read again when due and refilled up to `now_ms`. Under mu_.
  Bucket& Refilled(int64_t shop, int64_t now_ms);

  store::Store& store_;
  const Rates defaults_;
  std::mutex mu_;
  std::map<int64_t, Bucket> buckets_;
};

}  // namespace ovrin::hub::calls
