#include "hub/front/server.h"

#include "hub/front/throttle.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>  // before Asio 1.74, which uses std::exchange without it

#include <fmt/format.h>

#include "base/json.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "platform/times.h"

namespace ovrin::hub::front {

using calls::Reply;
using calls::CallNote;
using calls::Service;
using calls::RefusalJSON;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Wrong credentials an address may send before its calls wait.
constexpr int kFreeCredentialFailures = 5;

namespace {

// Threads that wait on the connections; the calls run on the pool of `threads`.
constexpr int kNetworkThreads = 2;
// The request line and headers of one request, at most.
constexpr uint32_t kMaxHeader = 16 * 1024;
// What is still read (and dropped) of a refused body before the connection closes, so that the
// client reads the answer instead of a reset: at most this much, for at most this long.
constexpr size_t kDrainBytes = 4u << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);
// Between two notes on connections refused over the caps.
constexpr auto kRefusalNoteEvery = std::chrono::seconds(10);

std::string_view SV(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// A header's value is `token`, blanks and letter case aside.
bool Is(beast::string_view value, std::string_view token) {
  return base::EqualFoldASCII(base::Trim(SV(value)), token);
}

// Counts the open connections, in all and per client address.
class Gate {
 public:
  Gate(size_t total, size_t per_client) : total_(total), per_client_(per_client) {}

  // False (and nothing counted) when one more connection from `addr` would pass a cap.
  bool Enter(const std::string& addr) {
    std::lock_guard lock(mu_);
    if (open_ >= total_) return false;
    size_t& mine = by_addr_[addr];
    if (per_client_ != 0 && mine >= per_client_) {
      if (mine == 0) by_addr_.erase(addr);
      return false;
    }
    ++mine;
    ++open_;
    return true;
  }
  void Leave(const std::string& addr) {
    std::lock_guard lock(mu_);
    --open_;
    if (auto it = by_addr_.find(addr); it != by_addr_.end() && --it->second == 0) by_addr_.erase(it);
  }

 private:
  std::mutex mu_;
  const size_t total_, per_client_;
  size_t open_ = 0;
  std::unordered_map<std::string, size_t> by_addr_;
};

}  // namespace

struct Server::Impl {
  Impl(Handler h, const ServerOptions& o, std::function<void(const std::string&)> l)
      : handler(std::move(h)),
        options(o),
        log(std::move(l)),
        gate(o.max_connections, o.trust_proxy ? 0 : o.max_per_client),
        workers(static_cast<size_t>(std::max(1, o.threads))) {}

  void Accept();
  template <class Stream>
  void Start(Stream stream, std::string addr);
  void Line(const std::string& client, const CallNote& note, int status, const std::string& body, double ms);

  const Handler handler;
  const ServerOptions options;
  const std::function<void(const std::string&)> log;
  Gate gate;
  // Destroyed in reverse: the calls still running end first, then the connections (owned by what
  // waits in the event loop), then the TLS context they use.
  std::optional<asio::ssl::context> tls;
  asio::io_context ioc{kNetworkThreads};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  int port = 0;
  uint64_t refused = 0;
  Clock::time_point refused_noted{};
  asio::thread_pool workers;
};

namespace {

// One client connection: reads a request, has the service answer it on the pool, writes the
// answer, and again while the client keeps the connection.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server::Impl& server, Stream stream, std::string addr)
      : server_(server), stream_(std::move(stream)), addr_(std::move(addr)), client_(addr_) {
    if (server_.options.monitor) server_.options.monitor->ConnectionOpened();
  }
  ~Session() {
    server_.gate.Leave(addr_);
    if (server_.options.monitor) server_.options.monitor->ConnectionClosed();
  }

  void Start() {
    auto self = this->shared_from_this();
    if constexpr (kTls) {
      Tcp().expires_after(server_.options.header_timeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (!ec) self->Read();
      });
    } else {
      Read();
    }
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  void Read() {
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    parser_->body_limit(server_.options.max_body);
    started_ = Clock::now();
    Tcp().expires_at(started_ + server_.options.header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Failed(ec);
    auto& req = parser_->get();
    client_ = Client(req);
    // A body is taken as it is sent: a compressed one would grow past every limit once inflated.
    if (auto enc = req.find(http::field::content_encoding); enc != req.end() && !Is(enc->value(), "identity"))
      return Refuse(415, fmt::format("codificação de conteúdo não aceita: {}; envie o corpo sem compressão",
                                     base::ClipForLog(std::string(enc->value()), 40)));
    if (auto te = req.find(http::field::transfer_encoding); te != req.end() && !Is(te->value(), "chunked"))
      return Refuse(415, fmt::format("codificação de transferência não aceita: {}",
                                     base::ClipForLog(std::string(te->value()), 40)));
    Tcp().expires_at(started_ + server_.options.request_timeout);
    if (Is(req[http::field::expect], "100-continue") && !parser_->is_done()) {
      continue_.emplace(http::status::continue_, req.version());
      http::async_write(stream_, *continue_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec) return Failed(ec);
    // The call runs on the pool; the connection waits for its answer without a thread.
    asio::post(server_.workers, [self = this->shared_from_this()] { self->Call(); });
  }

  void Call() {
    const auto t0 = Clock::now();
    auto& req = parser_->get();
    const std::string_view target = SV(req.target());
    const size_t question = target.find('?');
    HttpRequest request;
    request.method = SV(req.method_string());
    request.path = target.substr(0, question);
    if (question != std::string_view::npos) request.query = target.substr(question + 1);
    request.body = req.body();
    request.cookie = SV(req[http::field::cookie]);
    request.content_type = SV(req[http::field::content_type]);
    request.authorization = SV(req[http::field::authorization]);
    request.origin = SV(req[http::field::origin]);
    request.client = client_;
    request.secure = kTls || (server_.options.trust_proxy && Is(req["X-Forwarded-Proto"], "https"));
    CallNote note;
    note.deadline = started_ + server_.options.request_timeout;
    HttpAnswer answer;
    try {
      answer = server_.handler(request, note);
    } catch (const std::bad_alloc&) {
      note.detail = "memória esgotada";
      answer =
          HttpAnswer{503, {}, {}, RefusalJSON("serviço sem memória no momento; tente novamente mais tarde")};
    } catch (const std::exception& e) {
      note.detail = e.what();
      answer = HttpAnswer{500, {}, {}, RefusalJSON("erro interno do serviço; tente novamente mais tarde")};
    }
    if (answer.content_type.empty()) answer.content_type = "application/json; charset=utf-8";
    // The request's body is not needed any more.
    std::string().swap(req.body());
    server_.Line(client_, note, answer.status, answer.body,
                 std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), answer = std::move(answer)]() mutable {
                 self->Write(std::move(answer), false);
               });
  }

  // Answers a request the HTTP layer refuses, logs it, and closes the connection after.
  void Refuse(int status, std::string text) {
    std::string body = RefusalJSON(text);
    CallNote note;
    // The request line is known even when a header refused the request.
    const std::string_view target = parser_ ? SV(parser_->get().target()) : std::string_view();
    note.call = target.substr(0, target.find('?')).ends_with("/sync/push") ? "push" : "?";
    server_.Line(client_, note, status, body, 0);
    Write(HttpAnswer{status, {}, {}, std::move(body)}, true);
  }

  void Failed(beast::error_code ec) {
    if (ec == http::error::body_limit)
      return Refuse(413, fmt::format("corpo grande demais (limite de {} bytes)", server_.options.max_body));
    if (ec == http::error::header_limit) return Refuse(431, "cabeçalhos grandes demais");
    if (ec == http::error::buffer_overflow)
      return Refuse(503, "serviço sem memória no momento; tente novamente mais tarde");
    if (ec == beast::error::timeout) {
      // Only a request begun and not finished is worth a line; an idle connection just goes.
      if (parser_ && parser_->got_some()) {
        CallNote note;
        note.call = "?";
        server_.Line(client_, note, 408,
                     RefusalJSON(parser_->is_header_done() ? "pedido não concluído no prazo"
                                                           : "cabeçalhos não concluídos no prazo"),
                     0);
      }
      return;  // the connection goes with the session
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec.category() == asio::error::get_ssl_category() ||
        ec == asio::ssl::error::stream_truncated)
      return;
    if (ec.category() == http::make_error_code(http::error::bad_method).category() && parser_ &&
        parser_->got_some())
      return Refuse(400, fmt::format("pedido inválido (HTTP 400): {}", ec.message()));
  }

  void Write(HttpAnswer answer, bool close) {
    const bool keep = !close && parser_ && parser_->is_done() && parser_->get().keep_alive();
    res_.emplace();
    res_->version(parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
    res_->result(static_cast<unsigned>(answer.status));
    res_->set(http::field::content_type,
              answer.content_type.empty() ? "application/json; charset=utf-8" : answer.content_type);
    // Every answer carries the service's clock: the agents compare theirs with it.
    res_->set(http::field::date, platform::HttpDate(std::chrono::system_clock::now()));
    for (const auto& [name, value] : answer.headers) res_->insert(name, value);
    res_->keep_alive(keep);
    res_->body() = std::move(answer.body);
    res_->prepare_payload();
    Tcp().expires_after(server_.options.request_timeout);
    http::async_write(stream_, *res_, [self = this->shared_from_this(), keep](beast::error_code ec, size_t) {
      self->res_.reset();
      if (ec) return;
      if (keep) return self->Read();
      self->Close();
    });
  }

  // Ends the connection: TLS says so; plain TCP stops sending and drops what the client still
  // sends for a while, so that its last answer is read rather than lost to a reset.
  void Close() {
    parser_.reset();
    Tcp().expires_after(kDrainTime);
    if constexpr (kTls) {
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
      if (!ec) Drain();
    }
  }

  void Drain() {
    if (drained_ >= kDrainBytes) return;
    buffer_.clear();
    Tcp().async_read_some(buffer_.prepare(64 * 1024),
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return;
                            self->drained_ += n;
                            self->Drain();
                          });
  }

  std::string Client(const http::request<http::string_body>& req) const {
    if (server_.options.trust_proxy) {
      if (auto f = req.find("X-Forwarded-For"); f != req.end() && !f->value().empty()) {
        std::string_view forwarded = SV(f->value());
        return base::ClipForLog(base::Trim(forwarded.substr(forwarded.rfind(',') + 1)), 64);
      }
    }
    return addr_;
  }

  Server::Impl& server_;
  Stream stream_;
  const std::string addr_;
  std::string client_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> continue_;
  std::optional<http::response<http::string_body>> res_;
  Clock::time_point started_;
  size_t drained_ = 0;
};

}  // namespace

void Server::Impl::Line(const std::string& client, const CallNote& note, int status, const std::string& body,
                        double ms) {
  std::string reason;
  if (status >= 400) {
    // The refusal's own text: what support needs to tell the shop.
    auto answer = base::ParseRawJSON(body);
    const base::RawJson* error = answer ? answer->Find("error") : nullptr;
    if (error != nullptr && error->kind == base::RawJson::Kind::kString) reason = error->text;
  }
  if (options.monitor) options.monitor->Record(client, note, status, reason, ms);
  if (!log) return;
  std::string text = fmt::format("cliente={} loja={} chamada={} status={} linhas={} ms={:.0f}",
                                 client.empty() ? "-" : client, note.shop ? std::to_string(*note.shop) : "-",
                                 note.call.empty() ? "?" : note.call, status, note.rows, ms);
  if (status >= 400 && status < 500 && !reason.empty()) text += " motivo=" + base::ClipForLog(reason, 300);
  if (!note.detail.empty()) text += " erro=" + base::ClipForLog(note.detail, 1000);
  log(text);
}

template <class Stream>
void Server::Impl::Start(Stream stream, std::string addr) {
  std::make_shared<Session<Stream>>(*this, std::move(stream), std::move(addr))->Start();
}

void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or the like: try again in a moment instead of spinning.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](beast::error_code e) {
        if (!e) Accept();
      });
      return;
    }
    beast::error_code addr_ec;
    auto remote = socket.remote_endpoint(addr_ec);
    std::string addr = addr_ec ? std::string("-") : remote.address().to_string();
    if (!gate.Enter(addr)) {
      socket.close(addr_ec);
      ++refused;
      if (log && Clock::now() - refused_noted >= kRefusalNoteEvery) {
        log(fmt::format(
            "conexões recusadas acima dos limites: {} (até {} no total, {} por cliente); a última de {}",
            refused, options.max_connections, options.trust_proxy ? 0 : options.max_per_client, addr));
        refused = 0;
        refused_noted = Clock::now();
      }
    } else if (tls) {
      Start(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls),
            std::move(addr));
    } else {
      Start(beast::tcp_stream(std::move(socket)), std::move(addr));
    }
    Accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // The calls still running end, and the connections waiting on them are dropped.
  impl_->ioc.stop();
  impl_->workers.join();
}

Result<std::unique_ptr<Server>> Server::Bind(Service& service, const ServerOptions& options,
                                             std::function<void(const std::string&)> log) {
  // Wrong tokens slow their address down after a few: a shop whose token was just replaced keeps
  // its passes, a guesser waits up to a minute a try.
  auto throttle = std::make_shared<Throttle>(kFreeCredentialFailures);
  return Bind(
      [&service, throttle](const HttpRequest& req, CallNote& note) {
        const int64_t now = calls::SystemNowMs();
        if (const int64_t wait = throttle->WaitSeconds(req.client, now); wait > 0) {
          note.call = "?";
          HttpAnswer answer{429, {}, {},
                            RefusalJSON(fmt::format("credenciais inválidas demais deste endereço; tente de novo em {} s",
                                                    wait))};
          answer.headers.emplace_back("Retry-After", std::to_string(wait));
          return answer;
        }
        Reply reply = service.Handle(req.method, req.path, req.body, note);
        if (reply.status == 401) throttle->Failed(req.client, now);
        HttpAnswer answer{reply.status, {}, {}, std::move(reply.body)};
        if (reply.retry_after_s > 0) answer.headers.emplace_back("Retry-After", std::to_string(reply.retry_after_s));
        return answer;
      },
      options, std::move(log));
}

Result<std::unique_ptr<Server>> Server::Bind(Handler handler, const ServerOptions& options,
                                             std::function<void(const std::string&)> log) {
  auto impl = std::make_unique<Impl>(std::move(handler), options, std::move(log));
  if (!options.cert_file.empty() || !options.key_file.empty()) {
    auto bad = [&] {
      return Fail(fmt::format("certificado ou chave inválidos: {} / {}", options.cert_file, options.key_file),
                  ErrorKind::kInvalid);
    };
    try {
      auto& ctx = impl->tls.emplace(asio::ssl::context::tls_server);
      ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
      // TLS 1.2 suites with forward secrecy and AEAD only: none of the SHA-1 CBC ones.
      if (SSL_CTX_set_cipher_list(
              ctx.native_handle(),
              "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL:!SHA1") != 1)
        return bad();
      ctx.use_certificate_chain_file(options.cert_file);
      ctx.use_private_key_file(options.key_file, asio::ssl::context::pem);
      if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) return bad();
    } catch (const std::exception&) {
      return bad();
    }
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(options.host == "localhost" ? "127.0.0.1" : options.host, ec);
  if (!ec) {
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  }
  if (options.port < 0 || options.port > 65535)
    return Fail(fmt::format("não foi possível escutar em {}:{}: porta fora de 0 a 65535", options.host, options.port),
                ErrorKind::kIO);
  if (ec)
    return Fail(fmt::format("não foi possível escutar em {}:{}: {}", options.host, options.port, ec.message()),
                ErrorKind::kIO);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port; }

void Server::Run() {
  impl_->Accept();
  std::vector<std::thread> more;
  for (int i = 1; i < kNetworkThreads; ++i) more.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : more) t.join();
}

void Server::Stop() { impl_->ioc.stop(); }

}  // namespace ovrin::hub::front
