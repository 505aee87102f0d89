/*
 * Puts a Service behind cpp-httplib. Bind builds the plain or TLS server, registers one handler
 * for five HTTP methods and takes the port; Run then serves, and Stop ends it from another thread.
 * A request goes to Service::Handle, which gives the reply and fills the note that the log line is
 * made from. Refusals made by the library itself pass through the error handler, which writes the
 * same kind of JSON answer and log line.
 */
#include "hub/server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/rawjson.h"
#include "base/text.h"

namespace ovrin::hub {

struct Server::Impl {
  std::unique_ptr<httplib::Server> http;
  int port = 0;
  // Run sets started and then reads stop; Stop sets stop and then reads started. So at least one
  // of them sees the other's write, and a Stop that races with the start of Run is not lost.
  std::atomic<bool> started{false}, finished{false}, stop{false};
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Bind(Service& service, const ServerOptions& options,
                                             std::function<void(const std::string&)> log) {
  auto impl = std::make_unique<Impl>();
  // Either file selects TLS, so giving one without the other does not fall back to plain HTTP.
  const bool tls = !options.cert_file.empty() || !options.key_file.empty();
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
    if (!ssl->is_valid())
      return Fail(fmt::format("certificado ou chave inválidos: {} / {}", options.cert_file, options.key_file),
                  ErrorKind::kInvalid);
    impl->http = std::move(ssl);
  } else {
    impl->http = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *impl->http;
  http.set_payload_max_length(options.max_body);
  const int threads = options.threads;
  // The library calls this when it starts listening and owns the pool it gets. The count is
  // captured by value because `options` may be gone by then.
  http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };

  const bool trust_proxy = options.trust_proxy;
  auto client = [trust_proxy](const httplib::Request& req) {
    if (trust_proxy) {
      const std::string forwarded = req.get_header_value("X-Forwarded-For");
      if (!forwarded.empty())
        return base::ClipForLog(base::Trim(std::string_view(forwarded).substr(forwarded.rfind(',') + 1)), 64);
    }
    return req.remote_addr.empty() ? std::string("-") : req.remote_addr;
  };
  auto line = [log, client](const httplib::Request& req, const CallNote& note, int status,
                            const std::string& body, double ms) {
    if (!log) return;
    std::string text = fmt::format("cliente={} loja={} chamada={} status={} linhas={} ms={:.0f}", client(req),
                                   note.shop ? std::to_string(*note.shop) : "-",
                                   note.call.empty() ? "?" : note.call, status, note.rows, ms);
    // A 5xx answer gets no reason here; what the note holds in detail is added below. A body that
    // does not parse simply adds nothing.
    if (status >= 400 && status < 500) {
      // The refusal's own text: what support needs to tell the shop.
      auto answer = base::ParseRawJSON(body);
      const base::RawJson* reason = answer ? answer->Find("error") : nullptr;
      if (reason != nullptr && reason->kind == base::RawJson::Kind::kString)
        text += " motivo=" + base::ClipForLog(reason->text, 300);
    }
    if (!note.detail.empty()) text += " erro=" + base::ClipForLog(note.detail, 1000);
    log(text);
  };
  // The service is captured by reference and must outlive the server; `line` is copied, with the
  // log function inside it.
  auto handler = [&service, line](const httplib::Request& req, httplib::Response& res) {
    const auto t0 = std::chrono::steady_clock::now();
    CallNote note;
    Reply reply = service.Handle(req.method, req.path, req.body, note);
    res.status = reply.status;
    // Logged before the next statement moves the body out of the reply.
    line(req, note, res.status, reply.body,
         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    res.set_content(std::move(reply.body), "application/json; charset=utf-8");
  };
  // The pattern matches any path, so telling calls apart is left to the service.
  http.Get(".*", handler);
  http.Post(".*", handler);
  http.Put(".*", handler);
  http.Delete(".*", handler);
  http.Patch(".*", handler);
  const size_t max_body = options.max_body;
  // Answers the refusals of the HTTP layer itself (a body over the limit, a request it cannot
  // read); the service's own answers already carry their body.
  http.set_error_handler(httplib::Server::HandlerWithResponse([line, max_body](const httplib::Request& req,
                                                                               httplib::Response& res) {
    // The library also comes here for error statuses the service chose. Those have a body and were
    // logged by the handler, so they are left alone.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string text = res.status == 413 ? fmt::format("corpo grande demais (limite de {} bytes)", max_body)
                                         : fmt::format("pedido inválido (HTTP {})", res.status);
    std::string body = R"({"ok":false,"error":)";
    base::AppendJSONString(body, text);
    body += "}";
    res.set_content(body, "application/json; charset=utf-8");
    CallNote note;
    // No service call took place, so the path is all there is to name the call by, and the time is
    // logged as 0.
    note.call = req.path.ends_with("/sync/push") ? "push" : "?";
    line(req, note, res.status, body, 0);
    return httplib::Server::HandlerResponse::Handled;
  }));

  if (options.port == 0) {
    impl->port = http.bind_to_any_port(options.host);
  } else if (http.bind_to_port(options.host, options.port)) {
    impl->port = options.port;
  } else {
    impl->port = -1;
  }
  // A failed bind to any port gives -1 as well, so one test covers both ways of binding.
  if (impl->port <= 0)
    return Fail(fmt::format("não foi possível escutar em {}:{}", options.host, options.port), ErrorKind::kIO);
  // The constructor is private, out of make_unique's reach.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port; }

void Server::Run() {
  impl_->started = true;
  if (!impl_->stop) impl_->http->listen_after_bind();
  // Set even if listening ended at once, since the wait in Stop would otherwise have no end.
  impl_->finished = true;
}

void Server::Stop() {
  impl_->stop = true;
  if (!impl_->started) return;  // Run() will not listen
  // A Run() that has begun is listening soon; the server can only be stopped once it does.
  while (!impl_->http->is_running() && !impl_->finished)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->http->stop();
}

}  // namespace ovrin::hub
