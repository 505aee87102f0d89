#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hub/front/monitor.h"
#include "hub/calls/service.h"

// The service over HTTP/1.1 (Boost.Beast on Asio): HTTPS when given a certificate and key. A few
// threads wait on every connection at once, so slow or idle clients hold no thread; the calls
// themselves run on a pool of their own. Every request is answered by Service::Handle and logged in
// one line, never with its body.
//
// What a client cannot do: keep a connection open without finishing its headers within
// `header_timeout`, or its whole request within `request_timeout`; open more than `max_connections`
// in all or `max_per_client` from one address (over the cap a connection is closed at once); send a
// body over `max_body` bytes, counted as it arrives, chunked or not (413, and the connection is
// closed); send a compressed body (415: no "Content-Encoding" but identity).
namespace ovrin::hub::front {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;        // 0: any free port
  std::string cert_file;  // both set: HTTPS, TLS 1.2 or later, without the SHA-1 CBC suites
  std::string key_file;
  size_t max_body = calls::kDefaultMaxBody;
  int threads = 8;  // calls served at once
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
  size_t max_connections = 1000;
  // 0: no cap. Not applied with `trust_proxy`: every connection then comes from the proxy.
  size_t max_per_client = 50;
  // The client's address in the log from the last "X-Forwarded-For" entry (the one the reverse
  // proxy in front added) instead of the connection's; only behind a proxy that sets it.
  bool trust_proxy = false;
  // When set, every answered call and the open connections are counted there.
  Monitor* monitor = nullptr;
};

// One request as a handler sees it: the path without its query, and the headers it may use.
struct HttpRequest {
  std::string_view method, path, query, body;
  std::string_view cookie, content_type, authorization, origin;
  std::string client;   // the address, as the log names it
  bool secure = false;  // came over HTTPS (or, with `trust_proxy`, to a proxy over HTTPS)
};

// What a handler answers.
struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request; called on the pool, from several threads at once. A JSON body of an answer
// of 400 or more gives the log its reason ("error").
using Handler = std::function<HttpAnswer(const HttpRequest&, calls::CallNote&)>;

class Server {
 public:
  // Binds the address. Errors: "certificado ou chave inválidos: %s", "não foi possível escutar em %s:%d: %s" (the system's reason).
  // `log` receives one line per request ("cliente=%s loja=%s chamada=%s status=%d linhas=%d ms=%d",
  // then " motivo=%s" with the reason of a 4xx answer, " erro=%s" with a storage failure), and a
  // line now and then on connections refused over the caps; it is called from the serving threads.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Bind(calls::Service& service, const ServerOptions& options,
                                                            std::function<void(const std::string&)> log);
  // The same for any handler (the support pages).
  [[nodiscard]] static Result<std::unique_ptr<Server>> Bind(Handler handler, const ServerOptions& options,
                                                            std::function<void(const std::string&)> log);
  ~Server();

  int port() const;
  // Serves until Stop(); blocks.
  void Run();
  // Ends Run() (or makes a later Run() return at once); call from another thread. Open connections
  // are dropped.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::hub::front
