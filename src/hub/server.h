#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "hub/service.h"

// The service over HTTP (cpp-httplib): HTTPS when given a certificate and key. Every request is
// answered by Service::Handle and logged in one line, never with its body.
namespace ovrin::hub {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8080;        // 0: any free port
  std::string cert_file;  // both set: HTTPS
  std::string key_file;
  size_t max_body = kDefaultMaxBody;
  int threads = 8;
  // The client's address in the log from the last "X-Forwarded-For" entry (the one the reverse
  // proxy in front added) instead of the connection's; only behind a proxy that sets it.
  bool trust_proxy = false;
};

class Server {
 public:
  // Binds the address. Errors: "certificado ou chave inválidos: %s", "não foi possível escutar em %s:%d".
  // `log` receives one line per request ("cliente=%s loja=%s chamada=%s status=%d linhas=%d ms=%d",
  // then " motivo=%s" with the reason of a 4xx answer, " erro=%s" with a storage failure); it is
  // called from the serving threads.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Bind(Service& service, const ServerOptions& options,
                                                            std::function<void(const std::string&)> log);
  ~Server();

  int port() const;
  // Serves until Stop(); blocks.
  void Run();
  // Ends Run() (or makes a later Run() return at once); call from another thread.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::hub
