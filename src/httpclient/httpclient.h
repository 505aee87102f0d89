#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

// The small JSON-over-HTTPS client that every caller of the web service shares: a transport that
// knows no call of the service (those are webapi's).
namespace ovrin::httpclient {

// An answer that arrived: its HTTP status and whole body. No status is an error here; each caller
// decides what a 4xx or 5xx means.
struct Response {
  long status = 0;
  std::string body;
  std::string retry_after;  // the "Retry-After" header, when the answer has one
  std::optional<int64_t> date;  // the "Date" header in seconds since 1970 (UTC), when it reads as one
};
// The answer, or the transport error when no usable answer arrived. A transport error keeps its
// kind (kTimeout, kRefused, kReset, kClosedEarly, kNameNotResolved, kTransport) and libcurl's
// text; an answer over 512 MiB is the error "resposta da API grande demais".
using Reply = Result<Response>;

// A flag that one thread raises to stop another's request, or its pause between attempts, at
// once. Raising is final. Thread-safe.
class Cancel {
 public:
  void Raise();
  bool raised() const { return raised_.load(); }
  // Waits for `d` or until raised; true when raised.
  bool WaitFor(std::chrono::milliseconds d);

 private:
  std::atomic<bool> raised_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// One HTTPS client with an overall time limit per request (connecting, sending and reading the
// whole answer). Proxies come from the usual environment variables, certificates are verified.
// A redirect is followed only to the same scheme, host and port, with the same method and body
// (the shop's token never goes to another address, and a POST never turns into a GET); any other
// redirect is the error "redirecionamento para outro endereço recusado: %s" naming the target.
// Connections are kept and reused between requests. Thread-safe: requests from several threads
// are served one at a time.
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
  // The same with a body already encoded by base::WriteJSON. A raised `cancel` ends the request
  // within moments with an error of kind kCancelled.
  [[nodiscard]] Reply PostEncoded(const std::string& url, const std::string& body, Cancel* cancel = nullptr);

  // A request during which no byte moves for `stall` fails as a time-out (kind kTimeout), however
  // long its overall limit. Zero (the default) sets no such limit.
  void SetStallLimit(std::chrono::seconds stall) { stall_ = stall; }

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  Reply Perform(const std::string& url, const std::string* body, Cancel* cancel);
  Reply PerformOnce(const std::string& url, const std::string* body, Cancel* cancel, std::string& redirect);
  std::chrono::milliseconds timeout_;
  std::chrono::seconds stall_{0};
  std::mutex mu_;
  void* curl_ = nullptr;  // CURL*, kept for connection reuse
};

// Whether `target` has the scheme, host and port of `from` (default ports filled in, host names
// without regard to case).
bool SameOrigin(const std::string& from, const std::string& target);

// `url` as a log line or a screen shows it: without the user and password it may carry
// ("https://u:senha@host/x" is "https://host/x").
std::string WithoutCredentials(std::string_view url);

// True for an http:// address whose host is not this computer (127.0.0.0/8, ::1, localhost):
// what is sent to it, the shop's token among it, travels in clear.
bool IsCleartextRemote(const std::string& url);

}  // namespace ovrin::httpclient
