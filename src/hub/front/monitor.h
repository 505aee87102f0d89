#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hub/calls/service.h"

// What this service process did since it started, for the support pages and the metrics: requests
// by call and status with their latency, rows and bytes stored, storage failures, open connections
// and, for each shop the store holds, its recent calls and refusals. Kept in memory and bounded:
// calls come from a fixed list, and only the shops the store knows get a history (a stranger
// naming a million shop codes adds nothing). Safe to call from several threads.
namespace ovrin::hub::front {

// One call as the support pages show it.
struct CallRecord {
  int64_t at_ms = 0;
  std::string call;
  int status = 0;
  size_t rows = 0;
  double ms = 0;
  std::string client;
  std::string reason;  // the refusal's own text, for a status of 400 or more
};

// What the metrics read from the store when they are asked for.
struct StoreGauges {
  int64_t shops = 0;
  int64_t shops_silent = 0;
  int64_t rows_held = 0;
  // What each shop's agent last reported of the shop's side (shops that reported).
  struct Shop {
    int64_t codigo = 0;
    int64_t pending = 0;
    int64_t failed = 0;
    int64_t failing_passes = 0;
    int64_t clock_offset_s = 0;
    int64_t drift_rows = 0;    // found by the tables' last verifications
    int64_t verified_ms = 0;   // 0: never verified
    bool counts_known = true;  // false: the pending and error gauges are left out
  };
  std::vector<Shop> reported{};
};

// Wrong shop tokens from one address, as the support pages show them.
struct Unauthorized {
  std::string client;
  uint64_t count = 0;
  int64_t last_ms = 0;
};

class Monitor {
 public:
  // Calls kept per shop, and refusals (kept apart, so that a busy shop's successes do not hide them).
  static constexpr size_t kRecentPerShop = 30;
  static constexpr size_t kRefusalsPerShop = 10;

  explicit Monitor(std::function<int64_t()> now_ms = nullptr);

  // One answered call; `reason` is the refusal's text (empty for a success).
  void Record(const std::string& client, const calls::CallNote& note, int status, std::string_view reason,
              double ms);
  void ConnectionOpened();
  void ConnectionClosed();

  // Newest first.
  std::vector<CallRecord> Recent(int64_t shop) const;
  std::vector<CallRecord> Refusals(int64_t shop) const;
  // The addresses whose credentials were refused (401) most, at most `most` of them, most first.
  static constexpr size_t kUnauthorizedClients = 10000;
  std::vector<Unauthorized> UnauthorizedClients(size_t most) const;

  // The metrics in the Prometheus text format (version 0.0.4).
  std::string Prometheus(const StoreGauges& gauges) const;

  // The upper bounds of the latency histogram, in seconds.
  static constexpr std::array<double, 13> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                      1,     2.5,  5,     10,   30,  120};
  // The calls counted apart; any other is counted as "?".
  static constexpr std::array<std::string_view, 9> kCalls = {
      "ping", "push", "pull", "schema", "comandos", "concluir", "exclusoes", "estado", "?"};

 private:
  struct Latency {
    std::array<uint64_t, kBuckets.size()> buckets{};  // not cumulative; summed when written
    uint64_t count = 0;
    double sum = 0;
  };
  struct ShopHistory {
    std::deque<CallRecord> recent, refusals;
  };

  std::function<int64_t()> now_ms_;
  mutable std::mutex mu_;
  std::map<std::pair<size_t, int>, uint64_t> requests_;  // (call, status)
  std::array<Latency, kCalls.size()> latency_{};
  uint64_t rows_stored_ = 0, bytes_stored_ = 0, store_errors_ = 0;
  int64_t open_connections_ = 0;
  std::map<int64_t, ShopHistory> shops_;
  std::map<int64_t, uint64_t> waits_;  // 429 answers per known shop
  std::map<std::string, Unauthorized> unauthorized_;  // 401 answers per client address
  // The `most` entries of unauthorized_ with the most refusals, most first. Under mu_.
  std::vector<Unauthorized> TopUnauthorized(size_t most) const;
};

}  // namespace ovrin::hub::front
