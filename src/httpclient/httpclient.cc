/*
 * Sends JSON requests over one reused libcurl handle and turns the outcome into a Response or a
 * typed Error. GetJSON, PostJSON and PostEncoded go through Perform, which holds mu_ for the whole
 * exchange and follows redirects itself, one PerformOnce per hop, while the origin stays that of
 * the first address. During a transfer libcurl calls Write to collect the body and Progress to
 * notice a cancel or a stall. Both can stop it only through their return value, so they leave
 * flags in Sink and Watch from which PerformOnce picks the error.
 */
#include "httpclient/httpclient.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/errors.h"
#include "platform/env.h"

namespace ovrin::httpclient {

namespace {

// Answers larger than this are refused rather than held in memory.
constexpr size_t kMaxBody = size_t{512} << 20;

// libcurl's global setup has to be done before a handle is made. call_once makes threads that
// arrive meanwhile wait until the first has finished it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What Write needs, passed through CURLOPT_WRITEDATA. body points into the Response that
// PerformOnce is filling, so a Sink serves one transfer only.
struct Sink {
  std::string* body;
  CURL* curl;
  bool too_large = false;
  bool reserved = false;
};

size_t Write(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t bytes = size * n;
  if (!sink->reserved) {
    // A body of announced length takes its memory once, not by doubling (a large page would
    // otherwise hold up to twice its size while it grows).
    sink->reserved = true;
    curl_off_t announced = -1;
    // Only a hint: the length is -1 when none was sent, and one above the limit reserves nothing.
    // The check below counts the bytes that really arrive.
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<uint64_t>(announced) <= kMaxBody)
      sink->body->reserve(static_cast<size_t>(announced));
  }
  if (sink->body->size() + bytes > kMaxBody) {
    sink->too_large = true;
    // Returning fewer bytes than were handed over makes libcurl abort with a write error;
    // too_large keeps the real reason.
    return 0;
  }
  sink->body->append(data, bytes);
  return bytes;
}

Error TransportError(CURLcode code, long os_errno, const char* detail) {
  ErrorKind kind = ErrorKind::kTransport;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::kTimeout;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = ErrorKind::kNameNotResolved;
      break;
    case CURLE_COULDNT_CONNECT:
      // An os_errno of 0 means that no system error was recorded; such a failed connection is
      // counted as refused.
      kind = platform::ConnectionRefused(os_errno) || os_errno == 0 ? ErrorKind::kRefused : ErrorKind::kTransport;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      kind = ErrorKind::kClosedEarly;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      kind = os_errno == ECONNRESET ? ErrorKind::kReset : ErrorKind::kClosedEarly;
      break;
    default:
      break;
  }
  // detail is the CURLOPT_ERRORBUFFER text, more exact than the general one but possibly left
  // empty.
  std::string text = (detail != nullptr && *detail) ? detail : curl_easy_strerror(code);
  return Error(text, kind, static_cast<int>(code));
}

// What the progress function watches: the caller's cancel flag, and how long no byte has moved.
struct Watch {
  Cancel* cancel;
  std::chrono::seconds stall;
  curl_off_t moved = 0;
  // Runs from the setup of the request, so connecting and waiting for the first byte count towards
  // a stall as well.
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  bool stalled = false;
};

// Called by libcurl as bytes move, and about once a second while none do.
int Progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* w = static_cast<Watch*>(user);
  // Any result but 0 makes libcurl end with CURLE_ABORTED_BY_CALLBACK. The cancel is looked at
  // first, so stalled stays false and PerformOnce reports a cancelled request even if the stall
  // time is also up.
  if (w->cancel != nullptr && w->cancel->raised()) return 1;
  const auto now = std::chrono::steady_clock::now();
  // Both directions are added up, so a long upload with no answer yet is not a stall.
  if (dlnow + ulnow != w->moved) {
    w->moved = dlnow + ulnow;
    w->last_move = now;
  } else if (w->stall.count() > 0 && now - w->last_move >= w->stall) {
    w->stalled = true;
    return 1;
  }
  return 0;
}

// Scheme, host (lower case) and port (the scheme's default filled in) of an address.
std::optional<std::string> Origin(const std::string& url) {
  // Gives no value for an address libcurl cannot parse, such as one without a scheme. An "HTTP"
  // address with no port gets scheme http and port 80, so it equals one that spells the port out.
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = base::ToLowerASCII(scheme) + "://" + base::ToLowerASCII(host) + ":" + port;
    }
    // Runs whichever of the three reads failed: the pointers start null, and curl_free accepts
    // null.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

constexpr int kMaxRedirects = 10;

}  // namespace

// Works on the text alone, so it also serves addresses libcurl would reject. The search for '@'
// stops at the first '/', '?' or '#', which leaves one in a path or query alone, and takes the
// last one, so "u:p@q@h/x" becomes "h/x".
std::string WithoutCredentials(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// An address that cannot be parsed gives false, so false alone does not mean an encrypted
// connection.
bool IsCleartextRemote(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool out = false;
  char *scheme = nullptr, *host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string h = base::ToLowerASCII(host);
    const bool loopback = h == "localhost" || h.starts_with("127.") || h == "[::1]" || h == "::1";
    out = base::EqualFoldASCII(scheme, "http") && !loopback;
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

namespace {

std::string Env(const char* name) { return platform::GetEnv(name); }

// libcurl reads only the lower-case http_proxy (for http:// addresses); shops set HTTP_PROXY as
// Windows tools write it. The upper-case name is honoured when the lower-case one is not set,
// with the same exceptions from no_proxy or NO_PROXY.
void SetUpperCaseHttpProxy(CURL* c, const std::string& url) {
  if (!base::HasPrefixFold(url, "http://") || !Env("http_proxy").empty()) return;
  const std::string proxy = Env("HTTP_PROXY");
  if (proxy.empty()) return;
  // libcurl copies string options, so the local proxy may go away before the transfer starts. The
  // option must be set again for each request, as PerformOnce resets the handle.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  std::string no_proxy = Env("no_proxy");
  if (no_proxy.empty()) no_proxy = Env("NO_PROXY");
  if (!no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
}

}  // namespace

// GlobalInit comes first because the handle is made later, on the first request.
Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) { GlobalInit(); }

Client::~Client() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

void Cancel::Raise() {
  {
    // The flag is set under the lock so that a WaitFor which has just tested it and is about to
    // sleep cannot miss the notification.
    std::lock_guard<std::mutex> guard(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

// True as soon as the flag is raised, at once if it already was; false when d passes first. The
// predicate also covers spurious wake-ups.
bool Cancel::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return raised_.load(); });
}

bool SameOrigin(const std::string& from, const std::string& target) {
  auto a = Origin(from);
  auto b = Origin(target);
  // Two addresses that cannot be parsed are not the same origin, even when their texts are equal.
  return a && b && *a == *b;
}

Reply Client::Perform(const std::string& url, const std::string* body, Cancel* cancel) {
  // The handle serves one transfer at a time, so calls from several threads queue here, and the
  // lock is kept across all hops.
  std::lock_guard<std::mutex> guard(mu_);
  std::string current = url;
  for (int hop = 0;; ++hop) {
    std::string redirect;
    Reply reply = PerformOnce(current, body, cancel, redirect);
    // An empty redirect means a final answer, which includes a 3xx reply that named no target.
    if (!reply || redirect.empty()) return reply;
    // Tested before anything is sent to the new address, so neither the request nor its body
    // reaches another host, port or scheme.
    if (!SameOrigin(url, redirect)) {
      return Fail("redirecionamento para outro endereço recusado: " + base::ClipForLog(WithoutCredentials(redirect)),
                  ErrorKind::kTransport);
    }
    // hop is 0 for the first request. When the tenth one (hop 9) redirects as well, 9 + 1 reaches
    // the limit, so at most ten requests go out per call.
    if (hop + 1 >= kMaxRedirects) return Fail("redirecionamentos demais", ErrorKind::kTransport);
    current = std::move(redirect);
  }
}

Reply Client::PerformOnce(const std::string& url, const std::string* body, Cancel* cancel,
                          std::string& redirect) {
  // Made on first use and kept until the destructor, so later requests can reuse open connections.
  if (curl_ == nullptr) curl_ = curl_easy_init();
  CURL* c = static_cast<CURL*>(curl_);
  if (c == nullptr) return Fail("curl_easy_init falhou", ErrorKind::kTransport);
  Response reply;
  // Clears the options but keeps live connections. The last request's options point to locals of a
  // finished call (detail, sink, watch), so each one needed is set anew below.
  curl_easy_reset(c);
  char detail[CURL_ERROR_SIZE] = {0};
  Sink sink{&reply.body, c};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // "/../" segments reach the server unchanged
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits one whole transfer, and each redirect hop starts with the full time again.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Redirects are followed by Perform, only within the same origin.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  Watch watch{cancel, stall_};
  // With neither a cancel flag nor a stall time, the progress function stays off, as is libcurl's
  // default.
  if (cancel != nullptr || stall_.count() > 0) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
  }
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  if (body != nullptr) {
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    // Large bodies would otherwise wait for a "100 Continue" that many servers never send.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so the body must live until curl_easy_perform returns.
    // The size is given apart, so the length does not depend on a terminating zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  SetUpperCaseHttpProxy(c, url);

  CURLcode rc = curl_easy_perform(c);
  // The list has to last through the transfer, and is freed here for success and failure alike.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    // Comes before the general mapping, which would show the refusal by Write as a mere write
    // error.
    if (sink.too_large) return Fail("resposta da API grande demais", ErrorKind::kTransport);
    if (rc == CURLE_ABORTED_BY_CALLBACK && watch.stalled) {
      return Fail(fmt::format("nenhum byte recebido em {} s", stall_.count()), ErrorKind::kTimeout,
                  static_cast<int>(CURLE_OPERATION_TIMEDOUT));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail("requisição cancelada", ErrorKind::kCancelled);
    return Fail(TransportError(rc, os_errno, detail));
  }
  // An HTTP error status is not a failure here: a 404 or 500 returns as a normal reply, and the
  // caller must look at status.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  if (curl_header* h = nullptr;
      curl_easy_header(c, "Retry-After", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h != nullptr && h->value != nullptr)
    reply.retry_after = std::string(base::Trim(h->value)).substr(0, 64);
  if (curl_header* h = nullptr;
      curl_easy_header(c, "Date", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h != nullptr && h->value != nullptr) {
    const std::string date = std::string(base::Trim(h->value)).substr(0, 64);
    // curl_getdate gives -1 for a text it cannot read, and reply.date is then left as it was.
    if (const time_t t = curl_getdate(date.c_str(), nullptr); t != static_cast<time_t>(-1)) reply.date = t;
  }
  if (reply.status == 301 || reply.status == 302 || reply.status == 303 || reply.status == 307 ||
      reply.status == 308) {
    char* location = nullptr;
    // libcurl has already resolved a relative Location against the current address. The string
    // belongs to the handle and must be copied before the next hop resets it.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
      redirect = location;
  }
  return reply;
}

// A null body is what selects GET; an empty but present one would still be a POST.
Reply Client::GetJSON(const std::string& url) { return Perform(url, nullptr, nullptr); }

Reply Client::PostJSON(const std::string& url, const base::Json& value) {
  std::string body = base::WriteJSON(value);
  return Perform(url, &body, nullptr);
}

// Sends the body as given, still labelled as JSON, so it has to be encoded already. The cancel
// flag may be null.
Reply Client::PostEncoded(const std::string& url, const std::string& body, Cancel* cancel) {
  return Perform(url, &body, cancel);
}

}  // namespace ovrin::httpclient
