/*
 * Answers the support desk's requests through one entry point, which serves the stylesheet, icon,
 * login and metrics first and lets the rest through only with a valid session and, for a POST,
 * that session's CSRF field. Page handlers gather data from the store and the monitor into a view
 * struct and pass it to a page function. A change writes to the store and answers with a redirect
 * to the shop's page, where a word in the query selects the notice. Between requests the site
 * itself keeps only the session table and the throttle of wrong metrics tokens, both fed with the
 * time from the same injected clock.
 */
#include "hub/support/adminsite.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/ident.h"
#include "base/text.h"
#include "hub/admin/admin.h"
#include "hub/calls/service.h"
#include "hub/support/forms.h"
#include "hub/support/pages.h"
#include "webapi/protocol.h"

namespace ovrin::hub::support {

using front::HttpAnswer;
using front::HttpRequest;

namespace {

constexpr std::string_view kSessionCookie = "ovrinhub_sessao";
constexpr std::string_view kLoginCookie = "ovrinhub_entrada";
// The body of a form, at most: the listener's own limit is larger.
constexpr size_t kMaxForm = 16 * 1024;
constexpr std::string_view kStoreDown = "Armazenamento do serviço indisponível; tente mais tarde.";

// Two empty values do not match, so a missing form field cannot pair with a missing cookie. The
// sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides; its running
// time does not depend on where the first difference lies.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// With default-src 'none' the browser runs no script and loads styles and images from this origin
// alone, so a page that gains another kind of resource needs a change here too. no-store keeps
// shop data and CSRF tokens out of caches.
void Secure(HttpAnswer& a) {
  a.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
                         "frame-ancestors 'none'; base-uri 'none'");
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.headers.emplace_back("X-Frame-Options", "DENY");
  a.headers.emplace_back("Referrer-Policy", "no-referrer");
  a.headers.emplace_back("Cache-Control", "no-store");
}

HttpAnswer Html(int status, std::string body) {
  HttpAnswer a{status, "text/html; charset=utf-8", {}, std::move(body)};
  Secure(a);
  return a;
}

// `csrf` is null on answers given before both a session and its form token were accepted; later
// answers pass the session's token.
HttpAnswer Message(int status, const MessageView& view, const std::string* csrf) {
  return Html(status, MessagePage(view, csrf));
}

// An error notice without a link.
MessageView::Notice Notice(std::string text) { return {std::move(text), "", "", ""}; }

// A 303 makes the browser fetch the target with GET, so reloading the page after a form does not
// post the form again.
HttpAnswer Redirect(std::string_view to) {
  HttpAnswer a{303, "text/plain; charset=utf-8", {}, ""};
  a.headers.emplace_back("Location", std::string(to));
  Secure(a);
  return a;
}

HttpAnswer PlainText(int status, std::string text) {
  return HttpAnswer{status, "text/plain; charset=utf-8", {}, std::move(text)};
}

}  // namespace

AdminSite::AdminSite(store::Store& store, front::Monitor& monitor, AdminOptions options,
                     std::function<int64_t()> now_ms)
    : store_(store),
      monitor_(monitor),
      options_(options),
      now_ms_(std::move(now_ms)),
      sessions_(options.session_idle, options.session_lifetime) {
  // Calling an empty std::function throws, so the fallback is set once here and the handlers call
  // now_ms_ without a check.
  if (!now_ms_) now_ms_ = calls::SystemNowMs;
}

// The result has three outcomes: an error when the store fails, an empty optional when no admin
// token was created, and otherwise the hash. It is read from the store on each call, so a replaced
// token counts from the next request on.
Result<std::optional<std::string>> AdminSite::AdminHash() { return store_.Setting(kAdminTokenSetting); }

HttpAnswer AdminSite::Handle(const HttpRequest& req, calls::CallNote& note) {
  // Set before the first return so that each answer has a call name; /metrics replaces it.
  note.call = "painel";
  // "/loja/7/" is routed as "/loja/7", while "/" itself is kept because the loop stops at one
  // character.
  std::string_view path = req.path;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // HEAD takes the same route as GET. Other methods leave both flags false and end in a 405, a 403
  // or a 404, depending on the path and the session.
  const bool get = req.method == "GET" || req.method == "HEAD", post = req.method == "POST";

  // Served ahead of the session check because the login page is shown to visitors who have no
  // session yet. It skips Secure, whose no-store would contradict the hour of caching allowed
  // here.
  if (path == "/estilo.css") {
    HttpAnswer a{200, "text/css; charset=utf-8", {}, std::string(StyleSheet())};
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Cache-Control", "max-age=3600");
    return a;
  }
  if (path == "/favicon.ico") return HttpAnswer{204, "image/x-icon", {}, ""};
  if (path == "/entrar") {
    if (get) return LoginForm(req, 200, "");
    if (post) return Login(req);
    return Message(405, {.title = "Método não permitido", .plain = "Método não permitido."}, nullptr);
  }
  // Handled before the session check because a scraper brings a bearer token and no cookie;
  // Metrics decides on access itself.
  if (path == "/metrics") {
    note.call = "metrics";
    if (!get) return PlainText(405, "método não permitido: use GET\n");
    return Metrics(req);
  }

  // A visitor without a session who only reads is sent to the login. Other methods get a 403 page
  // instead, so that the person learns the change was not made.
  auto session = Current(req);
  if (!session) {
    if (get) return Redirect("/entrar");
    return Message(
        403,
        {.title = "Sessão encerrada",
         .error = MessageView::Notice{"Sessão encerrada ou inválida. ", "Entre de novo", "/entrar", "."}},
        nullptr);
  }
  // The size is tested before FormField parses the body. A missing field becomes an empty string,
  // which SameSecret refuses.
  if (post) {
    // Every change carries the session's own token, which another site cannot read.
    if (req.body.size() > kMaxForm || !SameSecret(FormField(req.body, "csrf").value_or(""), session->csrf))
      return Message(403,
                     {.title = "Pedido recusado",
                      .error = MessageView::Notice{"Pedido recusado: formulário vencido ou de outra origem. ",
                                                   "Volte às lojas", "/", " e tente de novo."}},
                     nullptr);
  }
  if (path == "/" && get) return Shops(*session);
  if (path == "/sair" && post) return Logout(req);
  if (path.starts_with("/loja/")) {
    // 6 is the length of "/loja/". For "/loja/7/pausar" the rest is "7/pausar", the slash is at 1,
    // the code is read from "7" and the action is "pausar". For "/loja/7" no slash is found and
    // the whole rest is the code. A GET on an action or a POST on a shop's page falls through to
    // the 404.
    std::string_view rest = path.substr(6);
    const size_t slash = rest.find('/');
    auto codigo = calls::ParseShopCode(rest.substr(0, slash));
    if (codigo) {
      if (slash == std::string_view::npos && get) return OneShop(*session, *codigo, req.query);
      if (slash != std::string_view::npos && post) return Action(req, *session, *codigo, rest.substr(slash + 1));
    }
  }
  return Message(404,
                 {.title = "Página não encontrada",
                  .heading = "Página não encontrada",
                  .back_text = "Voltar às lojas",
                  .back_href = "/"},
                 &session->csrf);
}

std::optional<Sessions::Session> AdminSite::Current(const HttpRequest& req) {
  const std::string_view cookie = CookieValue(req.cookie, kSessionCookie);
  // An overlong cookie is turned away before it is hashed; the 64-character tokens this site
  // issues fit well within the limit.
  if (cookie.empty() || cookie.size() > 128) return std::nullopt;
  // Sessions are looked up by the cookie's hash, the same key Login passes to Begin, so the table
  // is never handed the cookie itself.
  const std::string id = calls::HashToken(cookie);
  auto found = sessions_.Use(id, now_ms_());
  if (!found) return std::nullopt;
  // A new admin token ends the sessions begun with the old one.
  auto held = AdminHash();
  // When the store cannot be read the request is refused but the session stays, so a passing
  // outage does not log people out. When the hash is gone or differs, the session is ended for
  // good.
  if (!held || !*held || **held != found->admin_hash) {
    if (held) sessions_.End(id);
    return std::nullopt;
  }
  return found;
}

// Puts the same nonce into the page's form and into a cookie; Login later requires the two to
// match. Login also uses it for its refusals, so the person gets a usable form along with the
// message.
HttpAnswer AdminSite::LoginForm(const HttpRequest& req, int status, std::string_view message) {
  // The browser's login token is kept while it lasts, so that two tabs (or a page and its icon's
  // redirect) do not spoil each other's form.
  const std::string_view held = CookieValue(req.cookie, kLoginCookie);
  // The held value comes from the browser and goes back out in the page and in a header, so it is
  // reused only if it is exactly 64 lowercase hex digits. Otherwise a new token takes its place.
  Result<std::string> nonce =
      held.size() == 64 && held.find_first_not_of("0123456789abcdef") == std::string_view::npos
          ? Result<std::string>(std::string(held))
          : calls::NewToken();
  if (!nonce) return Message(503, {.title = "Entrar", .error = Notice("Serviço indisponível.")}, nullptr);
  HttpAnswer a = Html(status, LoginPage(message, *nonce));
  a.headers.emplace_back("Set-Cookie", CookieLine(kLoginCookie, *nonce, 3600, req.secure));
  return a;
}

// The checks run in a fixed order: waiting time, form nonce, stored hash, token. Only a wrong
// token counts as a failure, so an expired form or a store outage does not lengthen the client's
// wait.
HttpAnswer AdminSite::Login(const HttpRequest& req) {
  const int64_t now = now_ms_();
  if (const int64_t wait_s = sessions_.WaitSeconds(req.client, now); wait_s > 0) {
    HttpAnswer a = LoginForm(req, 429, fmt::format("Muitas tentativas; aguarde {} s e tente de novo.", wait_s));
    a.headers.emplace_back("Retry-After", std::to_string(wait_s));
    return a;
  }
  const std::string_view nonce = CookieValue(req.cookie, kLoginCookie);
  if (req.body.size() > kMaxForm || !SameSecret(FormField(req.body, "csrf").value_or(""), nonce))
    return LoginForm(req, 403, "Formulário vencido; tente de novo.");
  auto held = AdminHash();
  if (!held) return LoginForm(req, 503, "Armazenamento do serviço indisponível; tente mais tarde.");
  if (!*held)
    return LoginForm(req, 403, "Nenhum token de administração criado: rode ovrinhub admin-token no servidor.");
  const std::string given = calls::HashToken(FormField(req.body, "token").value_or(""));
  if (!SameSecret(given, **held)) {
    sessions_.LoginFailed(req.client, now);
    return LoginForm(req, 401, "Token inválido.");
  }
  // Both tokens are made before Begin, so a failure to make either one leaves no session behind.
  auto cookie = calls::NewToken();
  auto csrf = calls::NewToken();
  if (!cookie || !csrf) return LoginForm(req, 503, "Serviço indisponível; tente mais tarde.");
  // The session gets the cookie only as a hash but the CSRF token in clear, because the pages must
  // write it into their forms. The admin hash is kept so that Current can notice a replaced token.
  sessions_.Begin(calls::HashToken(*cookie), req.client, *csrf, **held, now);
  HttpAnswer a = Redirect("/");
  // Max-Age is in seconds: the default 12 hours are 43,200,000 ms, which gives 43200. The cookie
  // follows the absolute lifetime only; the idle limit is applied on the server.
  a.headers.emplace_back("Set-Cookie",
                         CookieLine(kSessionCookie, *cookie, options_.session_lifetime.count() / 1000, req.secure));
  a.headers.emplace_back("Set-Cookie", CookieLine(kLoginCookie, "", 0, req.secure));
  return a;
}

HttpAnswer AdminSite::Logout(const HttpRequest& req) {
  // Ending the session on the server makes a copy of the cookie useless, which clearing it in the
  // browser would not do.
  sessions_.End(calls::HashToken(CookieValue(req.cookie, kSessionCookie)));
  HttpAnswer a = Redirect("/entrar");
  a.headers.emplace_back("Set-Cookie", CookieLine(kSessionCookie, "", 0, req.secure));
  return a;
}

HttpAnswer AdminSite::Metrics(const HttpRequest& req) {
  // Wrong tokens wait as wrong logins do, per address.
  const int64_t now_ms = now_ms_();
  // The wait comes before any credential is looked at, so a right token or a valid session from
  // the same address is held back as well.
  if (const int64_t wait_s = metrics_failures_.WaitSeconds(req.client, now_ms); wait_s > 0) {
    HttpAnswer a = PlainText(429, fmt::format("tentativas demais; aguarde {} s\n", wait_s));
    a.headers.emplace_back("Retry-After", std::to_string(wait_s));
    return a;
  }
  bool allowed = false;
  const bool bearer = base::HasPrefixFold(req.authorization, "Bearer ");
  if (bearer) {
    const std::string given = calls::HashToken(base::Trim(req.authorization.substr(7)));
    // Either token opens the metrics. A setting that holds no hash is skipped, while a store error
    // on either one answers 503 even if the other matched.
    for (const char* setting : {kMetricsTokenSetting, kAdminTokenSetting}) {
      auto held = store_.Setting(setting);
      if (!held) return PlainText(503, "armazenamento do serviço indisponível\n");
      if (*held && SameSecret(given, **held)) allowed = true;
    }
  } else {
    allowed = Current(req).has_value();
  }
  if (!allowed) {
    // A request without a bearer token gets the 401 too but is not counted, since it guessed
    // nothing.
    if (bearer) metrics_failures_.Failed(req.client, now_ms);
    HttpAnswer a = PlainText(401, "token de métricas ausente ou inválido\n");
    a.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"ovrinhub\"");
    return a;
  }
  front::StoreGauges gauges;
  auto shops = admin::GatherShops(store_, /*with_commands=*/false);
  if (!shops) return PlainText(503, "armazenamento do serviço indisponível\n");
  const int64_t now = now_ms_();
  for (const auto& v : *shops) {
    ++gauges.shops;
    if (Silent(v.last_push_ms, now)) ++gauges.shops_silent;
    gauges.rows_held += v.rows_held;
    if (v.state) {
      // The values are matched to the gauge's fields by position, so their order must follow the
      // struct. A shop without a state is counted above but adds no entry here.
      gauges.reported.push_back({v.shop.codigo, v.state->pending, v.state->failed, v.state->failing_passes,
                                 v.state->report.relogio_diferenca_s.value_or(0), v.state->drift,
                                 v.state->verified_ms, v.state->counts_known});
    }
  }
  HttpAnswer a{200, "text/plain; version=0.0.4; charset=utf-8", {}, monitor_.Prometheus(gauges)};
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

HttpAnswer AdminSite::Shops(const Sessions::Session& session) {
  auto shops = admin::GatherShops(store_);
  if (!shops) return Message(503, {.title = "Lojas", .error = Notice(std::string(kStoreDown))}, &session.csrf);
  ShopsView view;
  // One reading of the clock serves all rows, so they are judged against the same instant.
  view.now_ms = now_ms_();
  view.silent_minutes = options_.silent_after.count() / 60000;
  view.unauthorized = monitor_.UnauthorizedClients(20);
  for (auto& v : *shops) {
    // Silence and refusals are worked out before `v` is moved into the row, because its fields
    // cannot be relied on afterwards.
    const bool silent = Silent(v.last_push_ms, view.now_ms);
    auto refusals = monitor_.Refusals(v.shop.codigo);
    view.rows.push_back({std::move(v), silent, std::move(refusals)});
  }
  // Those that need the desk first: the silent (the longest silent first among them), then those
  // whose agent reports trouble on the shop's side; the rest by code.
  auto rank = [](const ShopsView::Row& r) { return r.silent ? 0 : r.shop.state && r.shop.state->problem ? 1 : 2; };
  // Equal ranks that are not silent compare as false, so the stable sort leaves them in the order
  // GatherShops gave. Among silent shops the smaller time comes first, which puts those that never
  // pushed (0) at the top.
  std::stable_sort(view.rows.begin(), view.rows.end(), [&](const ShopsView::Row& a, const ShopsView::Row& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (a.silent) return a.shop.last_push_ms < b.shop.last_push_ms;
    return false;
  });
  return Html(200, ShopsPage(view, session.csrf));
}

HttpAnswer AdminSite::OneShop(const Sessions::Session& session, int64_t codigo, std::string_view query) {
  auto found = store_.FindShop(codigo);
  // Tables and commands are queried only once the shop is known to exist.
  auto tables = found && *found ? store_.Tables(codigo) : Result<std::vector<store::TableInfo>>{};
  auto commands = found && *found ? store_.Commands(codigo, false) : Result<std::vector<store::Command>>{};
  if (!found || !tables || !commands)
    return Message(503, {.title = "Loja", .error = Notice(std::string(kStoreDown))}, &session.csrf);
  if (!*found)
    return Message(404,
                   {.title = "Loja desconhecida",
                    .heading = fmt::format("Loja {} desconhecida", codigo),
                    .back_text = "Voltar às lojas",
                    .back_href = "/"},
                   &session.csrf);
  ShopPageView view;
  view.now_ms = now_ms_();
  view.shop = std::move(**found);
  view.tables = std::move(*tables);
  view.commands = std::move(*commands);
  view.recent = monitor_.Recent(codigo);
  auto state = admin::LoadShopState(store_, codigo, 10);
  if (!state) return Message(503, {.title = "Loja", .error = Notice(std::string(kStoreDown))}, &session.csrf);
  view.state = std::move(*state);
  // The shop's last push is the newest among its tables: times 500 and 900 give 900.
  for (const auto& t : view.tables) view.last_push_ms = std::max(view.last_push_ms, t.last_push_ms);
  view.silent = Silent(view.last_push_ms, view.now_ms);
  // Only known words come back from an action; the query is never shown as it is.
  static constexpr std::pair<std::string_view, std::string_view> kDone[] = {
      {"pausada", "Loja pausada: os envios dela são recusados com sync_paused até ser retomada."},
      {"retomada", "Loja retomada: os envios voltam a ser aceitos."},
      {"fila", "Comando retry_erros enfileirado; o agente da loja o recebe na próxima consulta."},
      {"preparar", "Comando preparar enfileirado; o agente da loja o recebe na próxima consulta."},
      {"verificar", "Comando verificar enfileirado; o agente da loja compara as tabelas com a cópia nas próximas "
                    "passagens."},
  };
  // The page number is read from the leading digits, so "2x" gives 2. Text without digits or a
  // number too large for size_t leaves the view's default page.
  if (auto page = FormField(query, "tabelas")) {
    size_t n = 0;
    if (auto r = std::from_chars(page->data(), page->data() + page->size(), n); r.ec == std::errc()) view.tables_page = n;
  }
  // These words are the ones Action writes into `feito`; a command type added later needs its own
  // entry in kDone, or its redirect shows no notice.
  const std::string feito = FormField(query, "feito").value_or("");
  for (const auto& [word, text] : kDone) {
    if (feito == word) view.done = text;
  }
  return Html(200, ShopPage(view, session.csrf));
}

HttpAnswer AdminSite::Action(const HttpRequest& req, const Sessions::Session& session, int64_t codigo,
                             std::string_view what) {
  auto fail = [&](const Error& e) {
    return Message(503,
                   {.title = "Loja",
                    .error = Notice("Não foi possível: " + e.message()),
                    .back_text = "Voltar à loja",
                    .back_href = fmt::format("/loja/{}", codigo)},
                   &session.csrf);
  };
  // The shop is looked up before the action is examined, so an unknown code answers 404 whatever
  // the action.
  auto known = store_.FindShop(codigo);
  if (!known) return fail(known.error());
  if (!*known)
    return Message(404, {.title = "Loja desconhecida", .heading = fmt::format("Loja {} desconhecida", codigo)},
                   &session.csrf);
  // The flag is set to a given value, not toggled, so the same form sent twice leaves the shop in
  // the same state.
  if (what == "pausar" || what == "retomar") {
    if (auto st = store_.SetPaused(codigo, what == "pausar"); !st) return fail(st.error());
    return Redirect(fmt::format("/loja/{}?feito={}", codigo, what == "pausar" ? "pausada" : "retomada"));
  }
  if (what == "fila") {
    std::optional<std::string> table;
    // An absent or empty field queues the command without a table; a name that is not a valid SQL
    // name is refused before it reaches the queue.
    if (auto t = FormField(req.body, "tabela"); t && !t->empty()) {
      if (!base::IsSQLName(*t))
        return Message(400, {.title = "Loja", .error = Notice("Nome de tabela inválido: " + *t)}, &session.csrf);
      table = *t;
    }
    // The command type from the form's list; a form without one is the error retry's.
    std::string tipo(webapi::kRetryErros);
    if (auto t = FormField(req.body, "tipo"); t && !t->empty()) tipo = *t;
    if (!webapi::KnownCommand(tipo))
      return Message(400, {.title = "Loja", .error = Notice("Tipo de comando desconhecido: " + tipo)}, &session.csrf);
    if (auto id = store_.QueueCommand(codigo, tipo, table, now_ms_()); !id) return fail(id.error());
    // The error retry is announced by the word "fila", other types by their own name. Since
    // KnownCommand has accepted `tipo`, no arbitrary text from the form reaches the Location
    // header.
    return Redirect(fmt::format("/loja/{}?feito={}", codigo, tipo == webapi::kRetryErros ? "fila" : tipo));
  }
  return Message(404, {.title = "Página não encontrada", .heading = "Página não encontrada"}, &session.csrf);
}

}  // namespace ovrin::hub::support
