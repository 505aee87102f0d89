/*
 * Counts what the HTTP server answers and renders the totals as Prometheus text. The server's
 * logging step hands each call to Record, from worker and network threads alike, and the sessions
 * report their own opening and closing. All counters and histories sit behind one mutex, which the
 * public methods take for their whole read or update, except that Record prepares its history
 * entry first. Readers get copies, so nothing they hold changes later. Prometheus adds the store's
 * figures, passed in by its caller, to these counters.
 */
#include "hub/front/monitor.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace ovrin::hub::front {

using calls::CallNote;
using calls::SystemNowMs;

namespace {

// An unlisted name falls to the last slot, "?", so the result is a valid index into both kCalls
// and latency_ and needs no check by the callers.
size_t CallIndex(std::string_view call) {
  const auto* it = std::find(Monitor::kCalls.begin(), Monitor::kCalls.end(), call);
  return it == Monitor::kCalls.end() ? Monitor::kCalls.size() - 1
                                     : static_cast<size_t>(it - Monitor::kCalls.begin());
}

// New entries go in front, so the one dropped at the back is the oldest. Dropping a single entry
// is enough because each call adds just one.
void Keep(std::deque<CallRecord>& ring, const CallRecord& r, size_t most) {
  ring.push_front(r);
  if (ring.size() > most) ring.pop_back();
}

// A number as Prometheus reads it: integers without a fraction.
std::string Number(double v) { return fmt::format("{}", v); }

}  // namespace

Monitor::Monitor(std::function<int64_t()> now_ms) : now_ms_(std::move(now_ms)) {
  // Calling an empty std::function throws, so a missing clock is replaced here, before Record can
  // use it.
  if (!now_ms_) now_ms_ = SystemNowMs;
}

void Monitor::Record(const std::string& client, const CallNote& note, int status, std::string_view reason,
                     double ms) {
  const size_t call = CallIndex(note.call);
  // kBuckets is in seconds while callers pass milliseconds: 12 ms becomes 0.012.
  const double seconds = ms / 1000.0;
  CallRecord record;
  // A shop's history holds the calls made with its credentials: wrong-token calls that name it
  // are counted by address instead, and never push its own refusals out.
  const bool keep = note.shop && note.known_shop && note.authenticated;
  if (keep) {
    // Built before the lock is taken, so that these string copies do not hold up other threads.
    // The client is cut to 64 bytes and the reason to 300, which bounds what each kept call costs
    // in memory.
    record = CallRecord{now_ms_(),
                        std::string(kCalls[call]),
                        status,
                        note.rows,
                        ms,
                        client.substr(0, 64),
                        std::string(reason.substr(0, 300))};
  }
  std::lock_guard lock(mu_);
  ++requests_[{call, status}];
  Latency& l = latency_[call];
  ++l.count;
  l.sum += seconds;
  // Only the first bucket that fits is raised: 0.012 s passes 0.005 and 0.01 and lands in 0.025. A
  // call longer than 120 s fits none and shows only in count and sum.
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      ++l.buckets[i];
      break;
    }
  }
  // Counted whatever the status. The server also fills detail when a handler throws, so those
  // calls add to this total too.
  if (!note.detail.empty()) ++store_errors_;
  if (status == 401) {
    if (unauthorized_.size() >= kUnauthorizedClients && !unauthorized_.contains(client)) {
      // With the map full, the address refused longest ago gives way, however high its count. The
      // scan is linear, over at most kUnauthorizedClients entries.
      auto oldest = std::min_element(unauthorized_.begin(), unauthorized_.end(),
                                     [](const auto& a, const auto& b) { return a.second.last_ms < b.second.last_ms; });
      unauthorized_.erase(oldest);
    }
    Unauthorized& u = unauthorized_[client.substr(0, 64)];
    u.client = client.substr(0, 64);
    ++u.count;
    // The clock runs under mu_ here, so it must not call back into this Monitor: the mutex is not
    // recursive.
    u.last_ms = now_ms_();
  }
  // `keep` already implies that note.shop has a value, which makes the dereference valid. A 429
  // given to an address for bad credentials names no shop and is counted in requests_ alone.
  if (keep && status == 429) ++waits_[*note.shop];
  if (note.call == "push" && status >= 200 && status < 300) {
    rows_stored_ += note.rows;
    bytes_stored_ += note.bytes;
  }
  if (keep) {
    ShopHistory& h = shops_[*note.shop];
    // A refusal goes into both rings. After 30 later successes it has left `recent` but is still
    // found in `refusals`.
    if (status >= 400) Keep(h.refusals, record, kRefusalsPerShop);
    Keep(h.recent, record, kRecentPerShop);
  }
}

// Takes no lock itself: both callers already hold mu_, and locking it again would deadlock.
std::vector<Unauthorized> Monitor::TopUnauthorized(size_t most) const {
  std::vector<Unauthorized> out;
  out.reserve(unauthorized_.size());
  for (const auto& [client, u] : unauthorized_) out.push_back(u);
  std::sort(out.begin(), out.end(), [](const Unauthorized& a, const Unauthorized& b) {
    // Equal counts are ordered by the later refusal, so of two addresses with 7 each, the one
    // refused more recently comes first.
    return a.count != b.count ? a.count > b.count : a.last_ms > b.last_ms;
  });
  // The size check matters because resize would otherwise pad a short list with blank entries.
  if (out.size() > most) out.resize(most);
  return out;
}

std::vector<Unauthorized> Monitor::UnauthorizedClients(size_t most) const {
  std::lock_guard lock(mu_);
  return TopUnauthorized(most);
}

void Monitor::ConnectionOpened() {
  std::lock_guard lock(mu_);
  ++open_connections_;
}

// Pairs with ConnectionOpened: a session calls one in its constructor and the other in its
// destructor, so the gauge returns to zero once all sessions are gone.
void Monitor::ConnectionClosed() {
  std::lock_guard lock(mu_);
  --open_connections_;
}

std::vector<CallRecord> Monitor::Recent(int64_t shop) const {
  std::lock_guard lock(mu_);
  // find, unlike operator[], adds no entry for an unknown shop, which simply gets an empty list.
  auto it = shops_.find(shop);
  if (it == shops_.end()) return {};
  return {it->second.recent.begin(), it->second.recent.end()};
}

std::vector<CallRecord> Monitor::Refusals(int64_t shop) const {
  std::lock_guard lock(mu_);
  auto it = shops_.find(shop);
  if (it == shops_.end()) return {};
  return {it->second.refusals.begin(), it->second.refusals.end()};
}

std::string Monitor::Prometheus(const StoreGauges& gauges) const {
  // Held until the text is complete, so all counters come from the same moment; Record waits
  // meanwhile.
  std::lock_guard lock(mu_);
  std::string out;
  // Must come right before the samples of its metric, since the format expects each metric's lines
  // together under its HELP and TYPE.
  auto head = [&](std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  head("ovrinhub_requests_total", "counter", "Pedidos atendidos, por chamada e status.");
  for (const auto& [key, n] : requests_)
    out += fmt::format("ovrinhub_requests_total{{call=\"{}\",status=\"{}\"}} {}\n", kCalls[key.first],
                       key.second, n);

  head("ovrinhub_request_duration_seconds", "histogram", "Tempo de resposta dos pedidos, por chamada.");
  for (size_t c = 0; c < kCalls.size(); ++c) {
    const Latency& l = latency_[c];
    // Calls not seen since the start get no series, rather than a row of zeros.
    if (l.count == 0) continue;
    uint64_t below = 0;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      // Prometheus buckets are cumulative: stored counts of 2, 0, 3 are written as 2, 2, 5.
      below += l.buckets[i];
      out += fmt::format("ovrinhub_request_duration_seconds_bucket{{call=\"{}\",le=\"{}\"}} {}\n", kCalls[c],
                         Number(kBuckets[i]), below);
    }
    // Uses count rather than `below`, so calls slower than the last bound are included.
    out += fmt::format("ovrinhub_request_duration_seconds_bucket{{call=\"{}\",le=\"+Inf\"}} {}\n", kCalls[c],
                       l.count);
    out += fmt::format("ovrinhub_request_duration_seconds_sum{{call=\"{}\"}} {}\n", kCalls[c], Number(l.sum));
    out += fmt::format("ovrinhub_request_duration_seconds_count{{call=\"{}\"}} {}\n", kCalls[c], l.count);
  }

  // The 20 addresses refused most; the rest are summed, so that a scan of many addresses adds no
  // series.
  head("ovrinhub_unauthorized_total", "counter",
       "Tokens de loja recusados (401), por endereço do cliente.");
  {
    uint64_t all = 0, shown = 0;
    for (const auto& [client, u] : unauthorized_) all += u.count;
    for (const Unauthorized& u : TopUnauthorized(20)) {
      std::string label;
      // Backslash, quote and newline would break the label's quoting, so a"b is written as a\"b.
      // Behind a trusted proxy the client text comes from a request header.
      for (char c : u.client) {
        if (c == '\\' || c == '"') label += '\\';
        if (c == '\n') {
          label += "\\n";
          continue;
        }
        label += c;
      }
      out += fmt::format("ovrinhub_unauthorized_total{{client=\"{}\"}} {}\n", label, u.count);
      shown += u.count;
    }
    // With 100 refusals in all and 90 shown, "outros" gets 10. Both sums are read under the same
    // lock, so `shown` cannot exceed `all` and the unsigned subtraction does not wrap.
    if (all > shown) out += fmt::format("ovrinhub_unauthorized_total{{client=\"outros\"}} {}\n", all - shown);
  }

  head("ovrinhub_rows_stored_total", "counter", "Linhas gravadas por envios aceitos.");
  out += fmt::format("ovrinhub_rows_stored_total {}\n", rows_stored_);
  head("ovrinhub_bytes_stored_total", "counter",
       "Bytes de linhas (chaves e textos) gravados por envios aceitos.");
  out += fmt::format("ovrinhub_bytes_stored_total {}\n", bytes_stored_);
  head("ovrinhub_store_errors_total", "counter", "Pedidos que falharam no armazenamento.");
  out += fmt::format("ovrinhub_store_errors_total {}\n", store_errors_);
  head("ovrinhub_open_connections", "gauge", "Conexões abertas pelas lojas agora.");
  out += fmt::format("ovrinhub_open_connections {}\n", open_connections_);
  head("ovrinhub_shop_waits_total", "counter", "Respostas 429 (limite de envio da loja excedido), por loja.");
  for (const auto& [shop, n] : waits_) out += fmt::format("ovrinhub_shop_waits_total{{shop=\"{}\"}} {}\n", shop, n);
  head("ovrinhub_shop_pending_rows", "gauge", "Linhas pendentes na loja, no último relatório do agente.");
  for (const auto& r : gauges.reported)
    if (r.counts_known) out += fmt::format("ovrinhub_shop_pending_rows{{shop=\"{}\"}} {}\n", r.codigo, r.pending);
  head("ovrinhub_shop_error_rows", "gauge", "Linhas em erro na loja, no último relatório do agente.");
  for (const auto& r : gauges.reported)
    if (r.counts_known) out += fmt::format("ovrinhub_shop_error_rows{{shop=\"{}\"}} {}\n", r.codigo, r.failed);
  head("ovrinhub_shop_failing_passes", "gauge",
       "Passagens seguidas com falha na loja, até a última relatada (0: a última deu certo).");
  // Unlike the two row gauges above, this one is written for every reported shop, even when its
  // counts are unknown.
  for (const auto& r : gauges.reported)
    out += fmt::format("ovrinhub_shop_failing_passes{{shop=\"{}\"}} {}\n", r.codigo, r.failing_passes);
  head("ovrinhub_shop_clock_offset_seconds", "gauge", "Relógio da loja menos o do serviço, no último relatório.");
  for (const auto& r : gauges.reported)
    out += fmt::format("ovrinhub_shop_clock_offset_seconds{{shop=\"{}\"}} {}\n", r.codigo, r.clock_offset_s);
  head("ovrinhub_shop_drift_rows", "gauge",
       "Linhas que a última verificação de cada tabela achou diferentes da cópia (reparadas), por loja.");
  for (const auto& r : gauges.reported)
    out += fmt::format("ovrinhub_shop_drift_rows{{shop=\"{}\"}} {}\n", r.codigo, r.drift_rows);
  head("ovrinhub_shop_last_verification_timestamp_seconds", "gauge",
       "Quando terminou a verificação de tabela mais recente da loja (segundos desde 1970).");
  for (const auto& r : gauges.reported) {
    // Without this check, a shop never verified would appear as verified in 1970. The division
    // drops the milliseconds: 5999 gives 5.
    if (r.verified_ms > 0)
      out += fmt::format("ovrinhub_shop_last_verification_timestamp_seconds{{shop=\"{}\"}} {}\n", r.codigo,
                         r.verified_ms / 1000);
  }
  head("ovrinhub_shops", "gauge", "Lojas cadastradas.");
  out += fmt::format("ovrinhub_shops {}\n", gauges.shops);
  head("ovrinhub_shops_silent", "gauge", "Lojas sem envio aceito além do limite de silêncio.");
  out += fmt::format("ovrinhub_shops_silent {}\n", gauges.shops_silent);
  head("ovrinhub_rows_held", "gauge", "Linhas guardadas de todas as lojas.");
  out += fmt::format("ovrinhub_rows_held {}\n", gauges.rows_held);
  return out;
}

}  // namespace ovrin::hub::front
