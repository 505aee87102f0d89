/*
 * Checks the options of the service, turns them into one or two HTTP listeners over a single store
 * and runs those until a signal comes. ShopsListener and SupportListener refuse bad values first;
 * Serve then builds the service, the monitor and the support site, binds both listeners, and
 * starts serving only when both binds have worked. The shops' listener runs on the calling thread,
 * the support one on a thread of its own, and a watcher thread stops both once g_stop is set. The
 * threads use objects that live on Serve's stack, so they are joined before it returns.
 */
#include "hub/serve.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "hub/admin/admin.h"
#include "hub/front/monitor.h"
#include "hub/front/server.h"
#include "hub/support/adminsite.h"

namespace ovrin::hub {

namespace {

// Set by the signal handler, and by Serve itself when the shops' listener returns; the watcher
// thread polls it.
std::atomic<bool> g_stop{false};
// Stores a flag and nothing else, since very little may be done inside a signal handler; the
// stopping itself is left to the watcher.
extern "C" void OnSignal(int) { g_stop = true; }

std::string LocalNow() { return admin::LocalTime(calls::SystemNowMs()); }

// "HOST:PORT" of a listener: a port from 0 (any free one) to 65535.
std::optional<std::pair<std::string, int>> ListenAddress(const std::string& text) {
  // The last colon, so an IPv6 host keeps its own: "[::1]:8080" gives the host "[::1]", brackets
  // included, and port 8080.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string digits = text.substr(colon + 1);
  int port = 0;
  const char* end = digits.data() + digits.size();
  // The number must take up the whole rest of the text: "80x" stops before the end, "70000" parses
  // but is out of range, and "+80" is not read at all.
  if (auto r = std::from_chars(digits.data(), end, port);
      digits.empty() || r.ec != std::errc() || r.ptr != end || port < 0 || port > 65535)
    return std::nullopt;
  // The host may be empty, as in ":8080"; SupportListener turns that into the loopback,
  // ShopsListener passes it on as it is.
  return std::pair{text.substr(0, colon), port};
}

// The shops' listener's options from what serve was given.
Result<front::ServerOptions> ShopsListener(const ServeOptions& g) {
  front::ServerOptions options;
  auto address = ListenAddress(g.listen);
  if (!address) return Fail("endereço inválido em -listen (esperado HOST:PORTA): " + g.listen, ErrorKind::kInvalid);
  options.host = address->first;
  options.port = address->second;
  options.cert_file = g.cert;
  options.key_file = g.key;
  // The range checks come before the casts to size_t, where a negative number would become an
  // enormous limit.
  if (g.max_body < 1024) return Fail("-max-body deve ser ao menos 1024 bytes", ErrorKind::kInvalid);
  options.max_body = static_cast<size_t>(g.max_body);
  options.trust_proxy = g.trust_proxy;
  if (g.max_connections < 1) return Fail("-max-connections deve ser ao menos 1", ErrorKind::kInvalid);
  if (g.max_per_client < 0) return Fail("-max-per-client não pode ser negativo", ErrorKind::kInvalid);
  if (g.header_timeout < 1 || g.request_timeout < g.header_timeout)
    return Fail("-header-timeout deve ser ao menos 1 segundo e -request-timeout ao menos -header-timeout",
                ErrorKind::kInvalid);
  options.max_connections = static_cast<size_t>(g.max_connections);
  options.max_per_client = static_cast<size_t>(g.max_per_client);
  options.header_timeout = std::chrono::seconds(g.header_timeout);
  options.request_timeout = std::chrono::seconds(g.request_timeout);
  return options;
}

// The support pages listen apart from the shops, on the loopback unless told otherwise.
Result<front::ServerOptions> SupportListener(const ServeOptions& g, const front::ServerOptions& shops) {
  front::ServerOptions options;
  const std::string text = g.admin_listen.find(':') == std::string::npos ? ":" + g.admin_listen : g.admin_listen;
  auto address = ListenAddress(text);
  if (!address)
    return Fail("endereço inválido em -admin-listen (esperado HOST:PORTA): " + g.admin_listen, ErrorKind::kInvalid);
  options.host = address->first.empty() ? "127.0.0.1" : address->first;
  options.port = address->second;
  // The admin token and the desk's session cookie must not cross a network in clear.
  const bool loopback = options.host == "localhost" || options.host.starts_with("127.") || options.host == "::1" ||
                        options.host == "[::1]";
  if (!loopback && g.cert.empty() && !g.admin_behind_tls_proxy)
    return Fail("-admin-listen fora do loopback exige -cert e -key (ou -admin-behind-tls-proxy, atrás de um proxy "
                "com TLS): o token do suporte viajaria aberto",
                ErrorKind::kInvalid);
  // Port 0 is exempt because the system then picks a free port for each listener. Hosts are not
  // compared, so one port on two different addresses is refused too.
  if (options.port != 0 && options.port == shops.port)
    return Fail("-admin-listen deve usar outra porta que -listen", ErrorKind::kInvalid);
  options.cert_file = g.cert;
  options.key_file = g.key;
  // The support listener's limits are fixed here; of the shops' ones it takes just the header
  // timeout.
  options.max_body = 64 * 1024;
  options.threads = 2;
  options.max_connections = 100;
  options.max_per_client = 20;
  options.trust_proxy = g.trust_proxy;
  options.header_timeout = shops.header_timeout;
  options.request_timeout = std::chrono::seconds(30);
  return options;
}

}  // namespace

Status Serve(store::Store& store, const ServeOptions& g) {
  auto options = ShopsListener(g);
  if (!options) return Fail(std::move(options.error()));
  if (g.max_row < 1024) return Fail("-max-row deve ser ao menos 1024 bytes", ErrorKind::kInvalid);
  if (g.silent_after < 1) return Fail("-silent-after deve ser ao menos 1 minuto", ErrorKind::kInvalid);
  if (g.max_tables < 0) return Fail("-max-tables-per-shop não pode ser negativo", ErrorKind::kInvalid);
  if (g.shop_rows_per_second < 0 || g.shop_requests_per_second < 0)
    return Fail("-shop-rows-per-second e -shop-requests-per-second não podem ser negativos", ErrorKind::kInvalid);
  // Stays empty when no support address was given, and then no second listener is made.
  std::optional<front::ServerOptions> admin_options;
  if (!g.admin_listen.empty()) {
    auto support = SupportListener(g, *options);
    if (!support) return Fail(std::move(support.error()));
    admin_options = std::move(*support);
  }

  calls::Service service(store);
  service.SetMaxRow(static_cast<size_t>(g.max_row));
  service.SetMaxTables(static_cast<size_t>(g.max_tables));
  service.SetShopRates(calls::Rates{g.shop_rows_per_second, g.shop_requests_per_second});
  // Shared by both sides: the shops' listener gets its address through the options, the support
  // site a reference.
  front::Monitor monitor;
  options->monitor = &monitor;
  // Both listeners log from their own threads; the mutex keeps a line from mixing with another.
  std::mutex log_mu;
  auto log = [&log_mu](const std::string& line) {
    std::lock_guard lock(log_mu);
    std::fprintf(stderr, "[%s] %s\n", LocalNow().c_str(), line.c_str());
  };
  // Both listeners are bound before either runs, so a support address already in use fails the
  // start instead of leaving the shops served alone.
  auto server = front::Server::Bind(service, *options, log);
  if (!server) return Fail(std::move(server.error()));
  support::AdminOptions site_options;
  site_options.silent_after = std::chrono::minutes(g.silent_after);
  support::AdminSite site(store, monitor, site_options);
  std::unique_ptr<front::Server> admin;
  if (admin_options) {
    auto bound = front::Server::Bind(
        [&site](const front::HttpRequest& req, calls::CallNote& note) { return site.Handle(req, note); },
        *admin_options, log);
    if (!bound) return FailWrap("-admin-listen", bound.error());
    admin = std::move(*bound);
  }
  // Prints the port the server reports, as the option may be 0.
  std::fprintf(stderr, "[%s] ovrinhub atendendo em %s://%s:%d\n", LocalNow().c_str(),
               g.cert.empty() ? "http" : "https", options->host.c_str(), (*server)->port());
  if (admin)
    std::fprintf(stderr, "[%s] páginas do suporte e /metrics em %s://%s:%d\n", LocalNow().c_str(),
                 g.cert.empty() ? "http" : "https", admin_options->host.c_str(), admin->port());
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // Run() blocks, so the stop has to come from another thread. A signal is noticed within about
  // 100 ms.
  std::thread watcher([&] {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*server)->Stop();
    if (admin) admin->Stop();
  });
  std::thread admin_thread;
  if (admin) admin_thread = std::thread([&] { admin->Run(); });
  (*server)->Run();
  // If the shops' listener ended without a signal, the watcher would still be looping and the join
  // below would not return; this releases it, and it stops the support listener too.
  g_stop = true;
  watcher.join();
  if (admin_thread.joinable()) admin_thread.join();
  std::fprintf(stderr, "[%s] ovrinhub encerrado\n", LocalNow().c_str());
  return {};
}

}  // namespace ovrin::hub
