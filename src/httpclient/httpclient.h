#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

// The small JSON-over-HTTPS client that every caller of the web service shares, the ping and the
// text shown when the service cannot be reached.
namespace ovrin::httpclient {

// An answer that arrived: its HTTP status and whole body. No status is an error here; each caller
// decides what a 4xx or 5xx means.
struct Response {
  long status = 0;
  std::string body;
};
// The answer, or the transport error when no usable answer arrived. A transport error keeps its
// kind (kTimeout, kRefused, kReset, kClosedEarly, kNameNotResolved, kTransport) and libcurl's
// text; an answer over 512 MiB is the error "resposta da API grande demais".
using Reply = Result<Response>;

// One HTTPS client with an overall time limit per request (connecting, sending and reading the
// whole answer). Proxies come from the usual environment variables, certificates are verified,
// redirects are followed. Connections are kept and reused between requests. Thread-safe: requests
// from several threads are served one at a time.
class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET with "Accept: application/json" and no body.
  [[nodiscard]] Reply GetJSON(const std::string& url);
  // POST of `value` as compact JSON (base::WriteJSON) with "Content-Type: application/json;
  // charset=utf-8" and "Accept: application/json", and no "Expect: 100-continue".
  [[nodiscard]] Reply PostJSON(const std::string& url, const base::Json& value);
  // The same with a body already encoded by base::WriteJSON.
  [[nodiscard]] Reply PostEncoded(const std::string& url, const std::string& body);

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  Reply Perform(const std::string& url, const std::string* body);
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  void* curl_ = nullptr;  // CURL*, kept for connection reuse
};

// What the ping said.
struct PingResult {
  bool alive = false;
  long status = 0;
  std::string body;  // the body, or the error's text after a transport failure
};

// Pings the service at the address derived from the push address ("/sync/push" ending replaced
// by "/ping", else "/../ping" appended). Alive when the status is 200 and the body is a JSON object
// whose "pong" is the boolean true.
PingResult PingOK(Client& client, const std::string& push_url);

// The address PingOK uses for `push_url`.
std::string PingURL(const std::string& push_url);

// The multi-line text logged when the ping said no: "A API web não respondeu em %s (HTTP
// %d).\nURL de envio: %s\n" and, for a non-empty body, "Resposta: " + the body folded to one line
// and cut at 200 bytes (with "…") + "\n".
std::string ReachabilityMessage(const std::string& push_url, long status, const std::string& body);

}  // namespace ovrin::httpclient
