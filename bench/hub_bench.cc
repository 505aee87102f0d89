// The reference web service under load, per back end (SQLite and MariaDB): one shop pushing
// 5,000-row batches of the push benchmark's table, 20 shops pushing at once, and a pull of
// 100,000 rows in pages of 5,000; then 20 shops pushing 5,000 rows each while 200 idle connections
// and 50 that send their headers a byte at a time are held open; then the memory a 32 MB push
// takes, alone and eight at once. The service runs as its own process (`ovrinhub serve`), whose
// peak memory is read from the system. Measured in the same run: the agent's own push pass for
// 5,000 rows against a receiver that answers at once, the time a push answer must not exceed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/rawjson.h"
#include "bench/bench_util.h"
#include "config/config.h"
#include "httpclient/httpclient.h"
#include "hub/calls/service.h"
#include "hub/store/store.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "setupsync/setupsync.h"
#include "syncrun/runner.h"
#include "tests/support/fake_web.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace ovrin {
namespace {

using base::RawJson;
using bench::Clock;
using bench::Median;
using bench::Ms;
using bench::Must;

constexpr int kBatch = 5000;
constexpr int kShops = 20;
constexpr int kBatchesEach = 5;      // per shop, when 20 push at once
constexpr int kOneShopBatches = 20;  // 100,000 rows, then pulled back

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The agent's push request for 5,000 rows, and its pass time (median of 5).
struct AgentPass {
  RawJson body;
  double pass_ms = 0;
};

AgentPass MeasureAgent(testing::TestDatabase& tdb) {
  auto& s = tdb.session();
  Must(s, fmt::format(bench::kShopTable, "vendas"));
  Must(s, bench::ShopRows("vendas", 5000));
  if (!setupsync::installPendingIndex(s, "vendas")) std::exit(1);
  testing::FakeWeb rx;
  rx.ServeUncompressed();
  rx.Always("/api/v1/ping", {200, R"({"pong":true})"});
  rx.Always("/api/v1/sync/push", {200, R"({"ok":true})"});
  testing::TempDir kit;
  kit.Write("config.json", fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":1,)"
                                       R"("empresa_sync_token":"t"}},"batch_limit":5000,)"
                                       R"("tables":[{{"table":"vendas","primary_key":"id"}}]}})",
                                       tdb.LocalPDOJSON(), rx.base()));
  auto cfg = config::Load(kit.path());
  if (!cfg) std::exit(1);
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    Must(s, "UPDATE vendas SET sinc_status = 0, sinc_erro_msg = NULL");
    syncrun::Runner r;
    r.WorkDir = kit.path();
    auto t0 = Clock::now();
    if (r.Run(*cfg) != 0) std::exit(1);
    runs.push_back(Ms(Clock::now() - t0));
  }
  auto pushes = rx.requests_to("/api/v1/sync/push");
  auto body = base::ParseRawJSON(pushes.back().body);
  if (!body) std::exit(1);
  return {std::move(*body), Median(runs)};
}

// The agent's request as shop `shop` would send it for its batch `batch`: the same rows under keys
// of their own, so that every batch adds rows.
std::string BodyFor(const RawJson& agent, int64_t shop, int batch) {
  RawJson body = agent;
  for (auto& [name, value] : body.members) {
    if (name == "empresa_vok_codigo") value = RawJson::Number(std::to_string(shop));
    if (name == "empresa_sync_token") value = RawJson::String(fmt::format("token-{}", shop));
    if (name != "batches") continue;
    for (auto& b : value.items) {
      for (auto& [bn, bv] : b.members) {
        if (bn != "rows") continue;
        for (auto& row : bv.items) {
          for (auto& [cn, cv] : row.members) {
            if (cn == "id")
              cv = RawJson::Number(std::to_string(std::stoll(cv.text) + int64_t{batch} * kBatch));
          }
        }
      }
    }
  }
  return base::WriteRawJSON(body, true);
}

// Shops `first` to `last`, each with the token "token-N".
bool AddShops(hub::store::Store& store, int64_t first, int64_t last) {
  for (int64_t shop = first; shop <= last; ++shop) {
    if (!store.AddShop(hub::store::Shop{shop, fmt::format("Loja {}", shop),
                                        hub::calls::HashToken(fmt::format("token-{}", shop)), false}))
      return false;
  }
  return true;
}

// The MariaDB store on a test database of its own, with the serve options that name it.
struct MariaDBHub {
  testing::TestDatabase db;
  std::unique_ptr<hub::store::Store> store;
  std::vector<std::string> args;
};
std::optional<MariaDBHub> OpenMariaDBHub() {
  auto hub_db = testing::TestDatabase::Create();
  if (!hub_db) return std::nullopt;
  const db::ConnSpec spec = hub_db->spec();
  platform::SetEnv("OVRINHUB_DB_PASSWORD", spec.password);
  auto store = hub::store::OpenMariaDBStore(
      hub::store::MariaDBTarget{spec.host, spec.port, spec.user, spec.password, spec.database});
  if (!store) return std::nullopt;
  std::vector<std::string> args = {"-mariadb-host",     spec.host, "-mariadb-port", std::to_string(spec.port),
                                   "-mariadb-user",     spec.user, "-mariadb-database", spec.database};
  return MariaDBHub{std::move(*hub_db), std::move(*store), std::move(args)};
}

// `ovrinhub serve` on a free port with the given storage options.
struct Hub {
  platform::Child child;
  std::string base;
  std::string log;

  double PeakMiB() const { return Status("VmHWM:"); }
  double NowMiB() const { return Status("VmRSS:"); }
  double Status(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
    }
    return 0;
  }
  int port() const { return std::stoi(base.substr(base.rfind(':') + 1)); }
};

Hub StartHub(const testing::TempDir& dir, const std::string& name, std::vector<std::string> storage,
             bool shares = false) {
  const std::string log = dir.path() + "/" + name + ".log";
  // The service's own capacity is measured: no shop's share holds it back, unless `shares`.
  std::vector<std::string> argv = {std::string(OVRIN_BIN_DIR) + "/ovrinhub", "serve", "-listen", "127.0.0.1:0"};
  if (!shares) {
    for (const char* a : {"-shop-rows-per-second", "0", "-shop-requests-per-second", "0"}) argv.push_back(a);
  }
  argv.insert(argv.end(), storage.begin(), storage.end());
  auto child = platform::Child::Start(argv, log);
  if (!child) std::exit(1);
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto text = platform::ReadFile(log).value_or("");
    if (size_t at = text.find("atendendo em ");
        at != std::string::npos && text.find('\n', at) != std::string::npos)
      return {std::move(*child), text.substr(at + 13, text.find('\n', at) - at - 13), log};
  }
  std::fprintf(stderr, "ovrinhub did not start: %s\n", platform::ReadFile(log).value_or("").c_str());
  std::exit(1);
}

// Posts `body`, returns the answer time; ends the benchmark on a refusal.
double Post(httpclient::Client& client, const std::string& url, const std::string& body) {
  auto t0 = Clock::now();
  auto r = client.PostEncoded(url, body);
  const double ms = Ms(Clock::now() - t0);
  if (!r || r->status != 200) {
    std::fprintf(stderr, "%s: %s\n", url.c_str(),
                 r ? r->body.substr(0, 300).c_str() : r.error().message().c_str());
    std::exit(1);
  }
  return ms;
}

// A connection to 127.0.0.1:`port` from the loopback address `from` (each stands for a client of
// its own); -1 when it cannot connect.
int Connect(int port, const std::string& from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in me{}, to{};
  me.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &me.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Holds `idle` connections that send nothing and `slow` ones that send a request's headers a byte
// every 100 ms, from 10 addresses; a connection the service closes is opened again.
class Crowd {
 public:
  Crowd(int port, int idle, int slow) : port_(port) {
    for (int i = 0; i < idle + slow; ++i) slots_.push_back(Slot{-1, i >= idle, 0, fmt::format("127.0.2.{}", 2 + i % 10)});
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto& s : slots_) Tend(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      for (auto& s : slots_) close(s.fd);
    });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  struct Slot {
    int fd;
    bool slow;
    size_t sent;
    std::string from;
  };
  void Tend(Slot& s) {
    if (s.fd >= 0) {
      pollfd p{s.fd, POLLIN, 0};
      char buf[256];
      if (poll(&p, 1, 0) > 0 && recv(s.fd, buf, sizeof buf, 0) <= 0) {
        close(s.fd);
        s.fd = -1;
        ++reopened_;
      }
    }
    if (s.fd < 0) {
      s.fd = Connect(port_, s.from);
      s.sent = 0;
      return;
    }
    static const std::string kHead = "POST /api/v1/sync/push HTTP/1.1\r\nHost: hub\r\nX-Lento: " + std::string(4000, 'a');
    if (s.slow && s.sent < kHead.size() && send(s.fd, kHead.data() + s.sent, 1, MSG_NOSIGNAL) == 1) ++s.sent;
  }
  const int port_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// 20 shops push 5,000 rows each at once while the crowd is held.
void UnderSiege(const Hub& hub, const AgentPass& agent) {
  Crowd crowd(hub.port(), 200, 50);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the crowd is in
  std::mutex mu;
  std::vector<double> times;
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int64_t shop = 2; shop <= kShops + 1; ++shop) {
    threads.emplace_back([&, shop] {
      httpclient::Client c(std::chrono::minutes(5));
      const std::string body = BodyFor(agent.body, shop, 1000);
      const double ms = Post(c, hub.base + "/api/v1/sync/push", body);
      std::lock_guard lock(mu);
      times.push_back(ms);
    });
  }
  for (auto& t : threads) t.join();
  std::printf(
      "  %d shops pushing %d rows each beside 200 idle and 50 slow-header connections: all done in %.1f s; answer "
      "p50 %.1f ms, p99 %.1f ms (target < 2000); peak memory %.1f MiB\n",
      kShops, kBatch, Ms(Clock::now() - t0) / 1000, Percentile(times, 0.5), Percentile(times, 0.99), hub.PeakMiB());
}

// A valid push of about 32 MB: 4,000 rows of 8 KB.
std::string BigPush(int64_t shop) {
  std::string body = fmt::format(R"({{"empresa_vok_codigo":{},"empresa_sync_token":"token-{}","sync_origem":"bench",)"
                                 R"("batches":[{{"table":"grandes","primary_key":"id","rows":[)",
                                 shop, shop);
  const std::string filler(8192, 'x');
  for (int id = 1; id <= 4000; ++id) body += fmt::format(R"({}{{"id":{},"v":"{}"}})", id > 1 ? "," : "", id, filler);
  return body + "]}]}";
}

// The memory of a 32 MB push above the idle service's, alone and eight at once (fresh services).
// Target: one push under 2 x its body plus 32 MiB.
void BigPushes(const testing::TempDir& logs, const char* back_end, const std::vector<std::string>& storage) {
  const std::string one = BigPush(2);
  {
    Hub hub = StartHub(logs, std::string(back_end) + "-big1", storage);
    const double idle = hub.NowMiB();
    httpclient::Client c(std::chrono::minutes(5));
    Post(c, hub.base + "/api/v1/sync/push", one);
    const double above = hub.PeakMiB() - idle;
    std::printf(
        "  one push of %.1f MB: peak %.1f MiB above the idle %.1f MiB, %.2f x the body (target < 2 x the body + 32 MiB "
        "= %.1f MiB)\n",
        one.size() / 1e6, above, idle, above * 1048576.0 / static_cast<double>(one.size()),
        2.0 * static_cast<double>(one.size()) / 1048576.0 + 32);
    hub.child.Kill();
  }
  Hub hub = StartHub(logs, std::string(back_end) + "-big8", storage);
  std::vector<std::string> bodies;
  for (int64_t shop = 2; shop <= 9; ++shop) bodies.push_back(BigPush(shop));
  std::vector<std::thread> threads;
  for (const auto& b : bodies) {
    threads.emplace_back([&] {
      httpclient::Client c(std::chrono::minutes(5));
      Post(c, hub.base + "/api/v1/sync/push", b);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("  eight such pushes at once: peak %.1f MiB (target < 1024)\n", hub.PeakMiB());
  hub.child.Kill();
}

// A GET with an Authorization header over a plain socket: the status line and what follows.
std::string RawGet(const std::string& base, const std::string& path, const std::string& authorization) {
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization +
                          "\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(1);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// One shop against the rest, with the service's default shares: eight verifications of a large
// table at once while another shop pulls and pushes, then 100 state reports of 1.1 MiB as fast as
// they go, and /metrics meanwhile.
void OneShopAgainstTheRest(const char* back_end, std::vector<std::string> storage) {
  testing::TempDir logs;
  storage.insert(storage.end(), {"-admin-listen", "127.0.0.1:0"});
  Hub hub = StartHub(logs, std::string(back_end) + "-siege", storage, /*shares=*/true);
  const std::string text = platform::ReadFile(hub.log).value_or("");
  const size_t at = text.find("/metrics em ");
  if (at == std::string::npos) std::exit(1);
  const std::string admin = text.substr(at + 12, text.find('\n', at) - at - 12);
  httpclient::Client client(std::chrono::minutes(5));
  // Shop 2's table of 500,000 rows, pushed within its share (429s waited out).
  auto post = [&](httpclient::Client& c, const std::string& path, const std::string& body) {
    for (int tries = 0;; ++tries) {
      auto r = c.PostEncoded(hub.base + path, body);
      if (!r) std::exit(1);
      if (r->status != 429 || tries > 1000) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  };
  for (int b = 0; b < 100; ++b) {
    std::string body = R"({"empresa_vok_codigo":2,"empresa_sync_token":"token-2","sync_origem":"bench","batches":[)"
                       R"({"table":"vendas","primary_key":"id","rows":[)";
    for (int i = 0; i < kBatch; ++i)
      body += fmt::format(R"({}{{"id":{},"total":"{}.50","nome":"Cliente {}"}})", i ? "," : "", b * kBatch + i, i, i);
    if (post(client, "/api/v1/sync/push", body + "]}]}").status != 200) std::exit(1);
  }
  const double idle = hub.NowMiB();

  // Eight verifications at once over the whole table, detailed and not, while shop 3 pulls and
  // pushes.
  std::atomic<int> done{0}, refused{0};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      httpclient::Client c(std::chrono::minutes(5));
      const std::string ranges = i % 2 == 0 ? R"({"linhas":0})" : R"({"linhas":0,"detalhar":true})";
      auto r = c.PostEncoded(hub.base + "/api/v1/sync/verificar",
                             R"({"empresa_vok_codigo":2,"empresa_sync_token":"token-2","sync_origem":"bench",)"
                             R"("table":"vendas","primary_key":"id","faixas":[)" + ranges + "]}");
      if (r && r->status == 429) ++refused;
      if (r && r->status != 429 && r->status != 200) std::fprintf(stderr, "verificação: %ld %s\n", r->status, r->body.c_str());
      ++done;
    });
  }
  std::vector<double> other;
  httpclient::Client c3(std::chrono::minutes(1));
  while (done < 8 || other.size() < 10) {
    auto ts = Clock::now();
    auto pushed = c3.PostEncoded(hub.base + "/api/v1/sync/push",
                                 R"({"empresa_vok_codigo":3,"empresa_sync_token":"token-3","sync_origem":"bench",)"
                                 R"("batches":[{"table":"t","primary_key":"id","rows":[{"id":1}]}]})");
    auto pulled = c3.PostEncoded(hub.base + "/api/v1/sync/pull",
                                 R"({"empresa_vok_codigo":3,"empresa_sync_token":"token-3","sync_origem":"bench",)"
                                 R"("table":"t","limit":100,"cursor":null,"primary_key":"id"})");
    if (!pushed || !pulled || pushed->status != 200 || pulled->status != 200) std::exit(1);
    other.push_back(Ms(Clock::now() - ts));
  }
  for (auto& t : threads) t.join();
  std::printf("%s back end, the default shares\n", back_end);
  std::printf(
      "  eight verifications of a 500,000-row table at once: %d refused (429), all answered in %.1f s; another "
      "shop's push and pull meanwhile: p50 %.1f ms, max %.1f ms (target < 2000); service peak %.1f MiB, %.1f above "
      "the idle (target < 128 MiB)\n",
      refused.load(), Ms(Clock::now() - t0) / 1000, Percentile(other, 0.5),
      *std::max_element(other.begin(), other.end()), hub.PeakMiB(), hub.PeakMiB() - idle);

  // 100 reports of 1.1 MiB from shop 4, sent one after another as fast as they go.
  std::string tables;
  for (int i = 0; i < 2000; ++i)
    tables += fmt::format(R"({}{{"tabela":"t{}","pendentes":2,"em_erro":1,"ultimo_erro":"{}"}})", i ? "," : "", i,
                          std::string(480, 'e'));
  const std::string report = R"({"empresa_vok_codigo":4,"empresa_sync_token":"token-4","sync_origem":"bench",)"
                             R"("estado":{"codigo":1,"tabelas":[)" + tables + "]}}";
  int kept = 0, waited = 0;
  for (int i = 0; i < 100; ++i) {
    auto r = client.PostEncoded(hub.base + "/api/v1/sync/estado", report);
    if (!r) std::exit(1);
    kept += r->status == 200;
    waited += r->status == 429;
  }
  std::vector<double> scrapes;
  for (int i = 0; i < 5; ++i) {
    auto ts = Clock::now();
    if (RawGet(admin, "/metrics", "Bearer token-metricas").find(" 200 ") == std::string::npos) std::exit(1);
    scrapes.push_back(Ms(Clock::now() - ts));
  }
  std::printf(
      "  100 state reports of %.1f MiB: %d kept, %d refused (429); /metrics after them: median %.1f ms (target "
      "< 100); service peak %.1f MiB\n",
      static_cast<double>(report.size()) / 1048576.0, kept, waited, Percentile(scrapes, 0.5), hub.PeakMiB());
  hub.child.Kill();
}

void Measure(const char* back_end, hub::store::Store& store, std::vector<std::string> storage,
             const AgentPass& agent) {
  if (!AddShops(store, 1, kShops + 1)) std::exit(1);
  testing::TempDir logs;
  Hub hub = StartHub(logs, back_end, storage);
  const std::string push_url = hub.base + "/api/v1/sync/push";

  // One shop, batch after batch.
  std::vector<double> one;
  httpclient::Client client(std::chrono::minutes(15));
  auto t0 = Clock::now();
  double building_ms = 0;
  for (int b = 0; b < kOneShopBatches; ++b) {
    auto tb = Clock::now();
    const std::string body = BodyFor(agent.body, 1, b);
    building_ms += Ms(Clock::now() - tb);
    one.push_back(Post(client, push_url, body));
  }
  const double one_s = (Ms(Clock::now() - t0) - building_ms) / 1000;

  // 20 shops at once.
  std::mutex mu;
  std::vector<double> many;
  t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int64_t shop = 2; shop <= kShops + 1; ++shop) {
    threads.emplace_back([&, shop] {
      httpclient::Client c(std::chrono::minutes(15));
      for (int b = 0; b < kBatchesEach; ++b) {
        const std::string body = BodyFor(agent.body, shop, b);
        const double ms = Post(c, push_url, body);
        std::lock_guard lock(mu);
        many.push_back(ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double many_s = Ms(Clock::now() - t0) / 1000;

  // The first shop's 100,000 rows pulled back.
  std::string cursor = "null";
  int64_t pulled = 0;
  t0 = Clock::now();
  while (true) {
    auto r = client.PostEncoded(
        hub.base + "/api/v1/sync/pull",
        fmt::format(R"({{"empresa_vok_codigo":1,"empresa_sync_token":"token-1","sync_origem":"bench",)"
                    R"("table":"vendas","limit":{},"cursor":{},"primary_key":"id"}})",
                    kBatch, cursor));
    if (!r || r->status != 200) std::exit(1);
    auto page = base::ParseRawJSON(r->body);
    if (!page) std::exit(1);
    pulled += static_cast<int64_t>(page->Find("rows")->items.size());
    if (page->Find("has_more")->kind != RawJson::Kind::kBool || !page->Find("has_more")->boolean) break;
    cursor = base::WriteRawJSON(*page->Find("next_cursor"), true);
  }
  const double pull_s = Ms(Clock::now() - t0) / 1000;
  const double peak = hub.PeakMiB();

  const double one_rate = kOneShopBatches * kBatch / one_s;
  const double many_rate = kShops * kBatchesEach * kBatch / many_s;
  std::printf("%s back end\n", back_end);
  std::printf(
      "  one shop, %d pushes of %d rows: %.0f rows/s; answer p50 %.1f ms, p99 %.1f ms (target <= %.1f)\n",
      kOneShopBatches, kBatch, one_rate, Percentile(one, 0.5), Percentile(one, 0.99), agent.pass_ms);
  std::printf(
      "  %d shops at once, %d pushes each: %.0f rows/s in all (target >= %.0f); answer p50 %.1f ms, p99 %.1f "
      "ms\n",
      kShops, kBatchesEach, many_rate, kBatch / (agent.pass_ms / 1000), Percentile(many, 0.5),
      Percentile(many, 0.99));
  std::printf("  pull of %lld rows in pages of %d: %.0f rows/s\n", static_cast<long long>(pulled), kBatch,
              pulled / pull_s);
  std::printf("  service's peak memory %.1f MiB (target <= 256)\n", peak);
  UnderSiege(hub, agent);
  hub.child.Kill();
  BigPushes(logs, back_end, storage);
}

}  // namespace
}  // namespace ovrin

int main(int argc, char** argv) {
  using namespace ovrin;
  // --one-shop: one shop's verifications and state reports against the others', SQLite store.
  if (argc > 1 && std::string_view(argv[1]) == "--one-shop") {
    testing::TempDir data;
    auto store = hub::store::OpenSQLiteStore(data.path() + "/dados");
    if (!store) return 1;
    if (!AddShops(**store, 2, 4)) return 1;
    if (!(*store)->SetSetting("metrics_token_hash", hub::calls::HashToken("token-metricas"))) return 1;
    store->reset();
    OneShopAgainstTheRest("SQLite", {"-data", data.path() + "/dados"});
    return 0;
  }
  // --push-memory: only the memory of large pushes, on both stores.
  if (argc > 1 && std::string_view(argv[1]) == "--push-memory") {
    testing::TempDir data, logs;
    auto store = hub::store::OpenSQLiteStore(data.path() + "/dados");
    if (!store) return 1;
    if (!AddShops(**store, 2, 9)) return 1;
    store->reset();
    std::printf("SQLite back end\n");
    BigPushes(logs, "SQLite", {"-data", data.path() + "/dados"});
    auto mariadb = OpenMariaDBHub();
    if (!mariadb || !AddShops(*mariadb->store, 2, 9)) return 1;
    std::printf("MariaDB back end\n");
    BigPushes(logs, "MariaDB", mariadb->args);
    return 0;
  }
  auto agent_db = bench::OpenBenchDatabase();
  const AgentPass agent = MeasureAgent(agent_db.tdb);
  std::printf("the agent's push pass for %d rows (receiver answering at once): %.1f ms, median of 5\n",
              kBatch, agent.pass_ms);

  testing::TempDir data;
  {
    auto store = hub::store::OpenSQLiteStore(data.path() + "/dados");
    if (!store) return 1;
    Measure("SQLite", **store, {"-data", data.path() + "/dados"}, agent);
  }
  auto mariadb = OpenMariaDBHub();
  if (!mariadb) return 1;
  Measure("MariaDB", *mariadb->store, mariadb->args, agent);
  return 0;
}
