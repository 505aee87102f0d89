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

// A reply: HTTP status (0 when no answer arrived), the whole body, and the transport error if
// any. No status is an error here; each caller decides what a 4xx or 5xx means. A transport error
// keeps its kind (kTimeout, kRefused, kReset, kClosedEarly, kNameNotResolved, kTransport) and
// libcurl's text.
struct Reply {
  long status = 0;
  std::string body;
  std::optional<Error> error;
};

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
  Reply GetJSON(const std::string& url);
  // POST of `value` as compact JSON (base::WriteJSON) with "Content-Type: application/json;
  // charset=utf-8" and "Accept: application/json", and no "Expect: 100-continue".
  Reply PostJSON(const std::string& url, const base::Json& value);
  // The same with a body already encoded by base::WriteJSON.
  Reply PostEncoded(const std::string& url, const std::string& body);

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
