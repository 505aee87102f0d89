#include "hub/support/adminsite.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/ident.h"
#include "base/text.h"
#include "hub/admin/admin.h"
#include "webapi/protocol.h"

namespace ovrin::hub::support {

using store::Store;
using store::Shop;
using store::TableInfo;
using store::Command;
using calls::CallNote;
using calls::ParseShopCode;
using calls::SystemNowMs;
using calls::NewToken;
using calls::HashToken;
using front::HttpRequest;
using front::HttpAnswer;
using front::StoreGauges;
using front::Monitor;
using admin::ShopView;
using admin::GatherShops;
using admin::LocalTime;
using admin::Age;

namespace {

constexpr std::string_view kSessionCookie = "ovrinhub_sessao";
constexpr std::string_view kLoginCookie = "ovrinhub_entrada";
// The body of a form, at most: the listener's own limit is larger.
constexpr size_t kMaxForm = 16 * 1024;
constexpr int64_t kMaxWaitMs = 60'000;
// A client's failed logins are forgotten after this long without another.
constexpr int64_t kForgetFailuresMs = 15 * 60'000;

constexpr std::string_view kStyle = R"CSS(
:root { --fundo: #f5f6f8; --texto: #1d2330; --fraco: #5b6475; --linha: #d9dde5; --azul: #1f5fbf;
  --alerta: #b3261e; --alerta-fundo: #fdecea; --pausa: #8a5a00; --pausa-fundo: #fff4d6; --ok: #1e7a3c; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 "DejaVu Sans", system-ui, sans-serif; background: var(--fundo); color: var(--texto); }
header { display: flex; flex-wrap: wrap; gap: .5rem 1.5rem; align-items: center; padding: .7rem 1.2rem;
  background: #1d2330; color: #fff; }
header .marca { font-weight: bold; font-size: 1.1rem; color: #fff; text-decoration: none; }
header .nav { color: #fff; }
header form { margin-left: auto; }
main { padding: 1rem 1.2rem 2rem; max-width: 1400px; }
h1 { font-size: 1.35rem; margin: .3rem 0 .8rem; }
h2 { font-size: 1.1rem; margin: 1.6rem 0 .5rem; }
a { color: var(--azul); }
.resumo { color: var(--fraco); margin: 0 0 1rem; }
.aviso { padding: .6rem .9rem; border-radius: 6px; margin: 0 0 1rem; background: #e6f0ff; }
.aviso.erro { background: var(--alerta-fundo); color: var(--alerta); }
.tabela { overflow-x: auto; background: #fff; border: 1px solid var(--linha); border-radius: 8px; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .5rem .7rem; border-bottom: 1px solid var(--linha); vertical-align: top; }
th { background: #eef0f4; font-size: .85rem; color: var(--fraco); font-weight: 600; white-space: nowrap; }
tr:last-child td { border-bottom: none; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.silenciosa td { background: var(--alerta-fundo); }
.selo { display: inline-block; padding: .05rem .45rem; border-radius: 4px; font-size: .78rem; font-weight: bold;
  white-space: nowrap; }
.selo.silencio { background: var(--alerta); color: #fff; }
.selo.pausada { background: var(--pausa-fundo); color: var(--pausa); border: 1px solid var(--pausa); }
.selo.ativa { background: #e3f4e8; color: var(--ok); }
.fraco { color: var(--fraco); font-size: .85rem; }
.recusa { color: var(--alerta); font-size: .85rem; }
.acoes { display: flex; flex-wrap: wrap; gap: .8rem; align-items: flex-end; margin: .5rem 0 1rem; }
.acoes form { display: flex; gap: .5rem; align-items: flex-end; flex-wrap: wrap; }
button { font: inherit; padding: .45rem .9rem; border-radius: 6px; border: 1px solid var(--azul); background: var(--azul);
  color: #fff; cursor: pointer; }
button.secundario { background: #fff; color: var(--azul); }
header button { background: transparent; border-color: #8b93a5; color: #fff; padding: .25rem .7rem; }
select, input { font: inherit; padding: .4rem; border: 1px solid var(--linha); border-radius: 6px; }
.entrada { max-width: 380px; margin: 3rem auto; background: #fff; padding: 1.5rem; border-radius: 10px;
  border: 1px solid var(--linha); }
.entrada label { display: block; margin: .8rem 0 .3rem; }
.entrada input { width: 100%; }
.entrada button { margin-top: 1rem; width: 100%; }
@media (max-width: 720px) {
  main { padding: .7rem; }
  .tabela { border: none; background: none; }
  table, tbody, tr, td { display: block; width: 100%; }
  thead { display: none; }
  tr { background: #fff; border: 1px solid var(--linha); border-radius: 8px; margin-bottom: .7rem; }
  td { border-bottom: 1px solid #eef0f4; }
  td.num { text-align: left; }
  td[data-rotulo]::before { content: attr(data-rotulo) ": "; font-weight: 600; color: var(--fraco); }
}
)CSS";

// Every text a page shows, escaped for HTML text and attribute values alike.
std::string Esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of cookie `name`, or empty.
std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view part = base::Trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && base::Trim(part.substr(0, eq)) == name)
      return base::Trim(part.substr(eq + 1));
  }
  return {};
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of field `name` of a form or query ("a=1&b=2"); nothing when absent.
std::optional<std::string> Field(std::string_view form, std::string_view name) {
  while (!form.empty()) {
    const size_t amp = form.find('&');
    std::string_view part = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    const size_t eq = part.find('=');
    if (FormDecode(part.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : FormDecode(part.substr(eq + 1));
  }
  return std::nullopt;
}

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

HttpAnswer Redirect(std::string_view to) {
  HttpAnswer a{303, "text/plain; charset=utf-8", {}, ""};
  a.headers.emplace_back("Location", std::string(to));
  Secure(a);
  return a;
}

std::string CookieLine(std::string_view name, std::string_view value, int64_t max_age_s, bool secure) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", name, value, max_age_s,
                     secure ? "; Secure" : "");
}

// A whole page: with `csrf` (a signed-in session's token) it shows the top bar with the logout.
std::string Page(std::string_view title, const std::string& main, const std::string* csrf) {
  std::string out = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{} — ovrinhub</title><link rel=\"stylesheet\" href=\"/estilo.css\"></head><body>\n<header>"
      "<a class=\"marca\" href=\"/\">ovrinhub · suporte</a>",
      Esc(title));
  if (csrf != nullptr) {
    out += "<a class=\"nav\" href=\"/\">Lojas</a>";
    out += fmt::format(
        "<form method=\"post\" action=\"/sair\"><input type=\"hidden\" name=\"csrf\" value=\"{}\">"
        "<button type=\"submit\">Sair</button></form>",
        Esc(*csrf));
  }
  out += "</header>\n<main>\n" + main + "</main></body></html>\n";
  return out;
}

// What the support desk reads of an origin text: "hostname=PDV01; os=windows; vanta=13.2;
// script=Agente Vanta/ovrinbar" gives the program, its version, the system and the machine. A
// label of the shop's own choosing is shown as it is.
struct Origin {
  std::string program, version, system, machine, label;
};

Origin ReadOrigin(std::string_view text) {
  Origin o;
  bool any = false;
  while (!text.empty()) {
    const size_t semi = text.find(';');
    std::string_view item = base::Trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view k = item.substr(0, eq), v = item.substr(eq + 1);
    any = true;
    if (k == "script")
      o.program = std::string(v.substr(v.rfind('/') == std::string_view::npos ? 0 : v.rfind('/') + 1));
    else if (k == "vanta")
      o.version = v;
    else if (k == "os")
      o.system = v;
    else if (k == "hostname" || (k == "node" && o.machine.empty()))
      o.machine = v;
  }
  if (!any) o.label = text.empty() ? "" : std::string(text);
  return o;
}

std::string OriginCell(const std::string& text) {
  if (text.empty()) return "<span class=\"fraco\">—</span>";
  Origin o = ReadOrigin(text);
  if (o.program.empty() && o.version.empty() && o.system.empty() && o.machine.empty())
    return Esc(base::ClipForLog(text, 120));
  std::string out = Esc(o.program.empty() ? "agente" : base::ClipForLog(o.program, 60));
  if (!o.version.empty()) out += " " + Esc(base::ClipForLog(o.version, 60));
  out += "<br><span class=\"fraco\">";
  out += Esc(o.system.empty() ? "sistema ?" : base::ClipForLog(o.system, 60));
  if (!o.machine.empty()) out += " · " + Esc(base::ClipForLog(o.machine, 60));
  out += "</span>";
  return out;
}

// The origin of the shop's latest push.
const TableInfo* Latest(const std::vector<TableInfo>& tables) {
  const TableInfo* latest = nullptr;
  for (const auto& t : tables) {
    if (latest == nullptr || t.last_push_ms > latest->last_push_ms) latest = &t;
  }
  return latest;
}

std::string CommandText(const Command& c) {
  std::string what = c.tipo + (c.tabela ? " (" + *c.tabela + ")" : "");
  if (c.done_ms == 0) return Esc(what) + " — aguardando";
  return fmt::format("{} — {} em {}: {}", Esc(what), c.ok ? "ok" : "<strong class=\"recusa\">FALHOU</strong>",
                     Esc(LocalTime(c.done_ms)), Esc(base::ClipForLog(c.resultado, 200)));
}

// The start of a table of the page, with its column headings; the rows follow, then kTableEnd.
std::string TableStart(std::string_view id, std::initializer_list<std::string_view> headings) {
  std::string out = fmt::format("<div class=\"tabela\"><table id=\"{}\"><thead><tr>", id);
  for (auto h : headings) out += fmt::format("<th>{}</th>", h);
  return out + "</tr></thead><tbody>\n";
}
constexpr std::string_view kTableEnd = "</tbody></table></div>\n";

// How long ago, with the time below; `never` for 0.
std::string When(int64_t now, int64_t ms, std::string_view never) {
  if (ms == 0) return std::string(never);
  return fmt::format("{}<br><span class=\"fraco\">{}</span>", Esc(Age(now, ms)), Esc(LocalTime(ms)));
}

std::string StateBadge(bool paused) {
  return paused ? "<span class=\"selo pausada\">PAUSADA</span>" : "<span class=\"selo ativa\">ativa</span>";
}

std::string Td(std::string_view label, const std::string& html, bool num = false) {
  return fmt::format("<td data-rotulo=\"{}\"{}>{}</td>", Esc(label), num ? " class=\"num\"" : "", html);
}

}  // namespace

AdminSite::AdminSite(Store& store, Monitor& monitor, AdminOptions options, std::function<int64_t()> now_ms)
    : store_(store), monitor_(monitor), options_(options), now_ms_(std::move(now_ms)) {
  if (!now_ms_) now_ms_ = SystemNowMs;
}

Result<std::optional<std::string>> AdminSite::AdminHash() { return store_.Setting(kAdminTokenSetting); }

HttpAnswer AdminSite::Handle(const HttpRequest& req, CallNote& note) {
  note.call = "painel";
  std::string_view path = req.path;
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const bool get = req.method == "GET" || req.method == "HEAD", post = req.method == "POST";

  if (path == "/estilo.css") {
    HttpAnswer a{200, "text/css; charset=utf-8", {}, std::string(kStyle)};
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Cache-Control", "max-age=3600");
    return a;
  }
  if (path == "/favicon.ico") return HttpAnswer{204, "image/x-icon", {}, ""};
  if (path == "/entrar") {
    if (get) return LoginPage(req, 200, "");
    if (post) return Login(req);
    return Html(405, Page("Método não permitido", "<p>Método não permitido.</p>", nullptr));
  }
  if (path == "/metrics") {
    note.call = "metrics";
    if (!get) return HttpAnswer{405, "text/plain; charset=utf-8", {}, "método não permitido: use GET\n"};
    return Metrics(req);
  }

  auto session = Current(req);
  if (!session) {
    if (get) return Redirect("/entrar");
    return Html(403, Page("Sessão encerrada",
                          "<p class=\"aviso erro\">Sessão encerrada ou inválida. <a "
                          "href=\"/entrar\">Entre de novo</a>.</p>",
                          nullptr));
  }
  if (post) {
    // Every change carries the session's own token, which another site cannot read.
    if (req.body.size() > kMaxForm || !SameSecret(Field(req.body, "csrf").value_or(""), session->csrf))
      return Html(403, Page("Pedido recusado",
                            "<p class=\"aviso erro\">Pedido recusado: formulário vencido ou de "
                            "outra origem. <a href=\"/\">Volte às lojas</a> e tente de novo.</p>",
                            nullptr));
  }
  if (path == "/" && get) return ShopsPage(*session);
  if (path == "/sair" && post) return Logout(req, *session);
  if (path.starts_with("/loja/")) {
    std::string_view rest = path.substr(6);
    const size_t slash = rest.find('/');
    auto codigo = ParseShopCode(rest.substr(0, slash));
    if (codigo) {
      if (slash == std::string_view::npos && get) return ShopPage(*session, *codigo, req.query);
      if (slash != std::string_view::npos && post)
        return Action(req, *session, *codigo, rest.substr(slash + 1));
    }
  }
  return Html(404,
              Page("Página não encontrada",
                   "<h1>Página não encontrada</h1><p><a href=\"/\">Voltar às lojas</a></p>", &session->csrf));
}

std::optional<AdminSite::Session> AdminSite::Current(const HttpRequest& req) {
  const std::string_view cookie = CookieValue(req.cookie, kSessionCookie);
  if (cookie.empty() || cookie.size() > 128) return std::nullopt;
  const std::string id = HashToken(cookie);
  const int64_t now = now_ms_();
  Session found;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    if (now - it->second.used_ms > options_.session_idle.count() ||
        now - it->second.created_ms > options_.session_lifetime.count()) {
      sessions_.erase(it);
      return std::nullopt;
    }
    it->second.used_ms = now;
    found = it->second;
  }
  // A new admin token ends the sessions begun with the old one.
  auto held = AdminHash();
  if (!held || !*held || **held != found.admin_hash) {
    if (held) {
      std::lock_guard lock(mu_);
      sessions_.erase(id);
    }
    return std::nullopt;
  }
  return found;
}

HttpAnswer AdminSite::LoginPage(const HttpRequest& req, int status, std::string_view message) {
  // The browser's login token is kept while it lasts, so that two tabs (or a page and its icon's
  // redirect) do not spoil each other's form.
  const std::string_view held = CookieValue(req.cookie, kLoginCookie);
  Result<std::string> nonce =
      held.size() == 64 && held.find_first_not_of("0123456789abcdef") == std::string_view::npos
          ? Result<std::string>(std::string(held))
          : NewToken();
  if (!nonce) return Html(503, Page("Entrar", "<p class=\"aviso erro\">Serviço indisponível.</p>", nullptr));
  std::string main = "<form class=\"entrada\" method=\"post\" action=\"/entrar\"><h1>Suporte ovrinhub</h1>";
  if (!message.empty()) main += fmt::format("<p class=\"aviso erro\" id=\"mensagem\">{}</p>", Esc(message));
  main += fmt::format(
      "<input type=\"hidden\" name=\"csrf\" value=\"{}\">"
      "<label for=\"token\">Token de administração</label>"
      "<input id=\"token\" name=\"token\" type=\"password\" autocomplete=\"current-password\" required "
      "autofocus>"
      "<button type=\"submit\">Entrar</button>"
      "<p class=\"fraco\">O token é criado no servidor com <code>ovrinhub admin-token</code>.</p></form>\n",
      *nonce);
  HttpAnswer a = Html(status, Page("Entrar", main, nullptr));
  a.headers.emplace_back("Set-Cookie", CookieLine(kLoginCookie, *nonce, 3600, req.secure));
  return a;
}

HttpAnswer AdminSite::Login(const HttpRequest& req) {
  const int64_t now = now_ms_();
  {
    std::lock_guard lock(mu_);
    auto it = throttled_.find(req.client);
    if (it != throttled_.end() && now < it->second.next_ms) {
      const int64_t wait_s = (it->second.next_ms - now + 999) / 1000;
      HttpAnswer a =
          LoginPage(req, 429, fmt::format("Muitas tentativas; aguarde {} s e tente de novo.", wait_s));
      a.headers.emplace_back("Retry-After", std::to_string(wait_s));
      return a;
    }
  }
  const std::string_view nonce = CookieValue(req.cookie, kLoginCookie);
  if (req.body.size() > kMaxForm || !SameSecret(Field(req.body, "csrf").value_or(""), nonce))
    return LoginPage(req, 403, "Formulário vencido; tente de novo.");
  auto held = AdminHash();
  if (!held) return LoginPage(req, 503, "Armazenamento do serviço indisponível; tente mais tarde.");
  if (!*held)
    return LoginPage(req, 403,
                     "Nenhum token de administração criado: rode ovrinhub admin-token no servidor.");
  const std::string given = HashToken(Field(req.body, "token").value_or(""));
  if (!SameSecret(given, **held)) {
    std::lock_guard lock(mu_);
    if (throttled_.size() >= kMaxThrottled && !throttled_.contains(req.client)) {
      // Forget the clients that failed longest ago.
      std::erase_if(throttled_, [&](const auto& e) { return now - e.second.last_ms > kForgetFailuresMs; });
      if (throttled_.size() >= kMaxThrottled) throttled_.erase(throttled_.begin());
    }
    Throttle& t = throttled_[req.client];
    if (now - t.last_ms > kForgetFailuresMs) t.failures = 0;
    t.failures = std::min(t.failures + 1, 20);
    t.last_ms = now;
    t.next_ms = now + std::min<int64_t>(kMaxWaitMs, int64_t{1000} << std::min(t.failures - 1, 6));
    return LoginPage(req, 401, "Token inválido.");
  }
  auto cookie = NewToken();
  auto csrf = NewToken();
  if (!cookie || !csrf) return LoginPage(req, 503, "Serviço indisponível; tente mais tarde.");
  {
    std::lock_guard lock(mu_);
    throttled_.erase(req.client);
    std::erase_if(sessions_, [&](const auto& e) {
      return now - e.second.used_ms > options_.session_idle.count() ||
             now - e.second.created_ms > options_.session_lifetime.count();
    });
    if (sessions_.size() >= kMaxSessions) {
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
        return a.second.used_ms < b.second.used_ms;
      });
      sessions_.erase(oldest);
    }
    sessions_[HashToken(*cookie)] = Session{now, now, *csrf, **held};
  }
  HttpAnswer a = Redirect("/");
  a.headers.emplace_back("Set-Cookie", CookieLine(kSessionCookie, *cookie,
                                                  options_.session_lifetime.count() / 1000, req.secure));
  a.headers.emplace_back("Set-Cookie", CookieLine(kLoginCookie, "", 0, req.secure));
  return a;
}

HttpAnswer AdminSite::Logout(const HttpRequest& req, const Session&) {
  {
    std::lock_guard lock(mu_);
    sessions_.erase(HashToken(CookieValue(req.cookie, kSessionCookie)));
  }
  HttpAnswer a = Redirect("/entrar");
  a.headers.emplace_back("Set-Cookie", CookieLine(kSessionCookie, "", 0, req.secure));
  return a;
}

HttpAnswer AdminSite::Metrics(const HttpRequest& req) {
  bool allowed = false;
  if (base::HasPrefixFold(req.authorization, "Bearer ")) {
    const std::string given = HashToken(base::Trim(req.authorization.substr(7)));
    for (const char* setting : {kMetricsTokenSetting, kAdminTokenSetting}) {
      auto held = store_.Setting(setting);
      if (!held)
        return HttpAnswer{503, "text/plain; charset=utf-8", {}, "armazenamento do serviço indisponível\n"};
      if (*held && SameSecret(given, **held)) allowed = true;
    }
  } else {
    allowed = Current(req).has_value();
  }
  if (!allowed) {
    HttpAnswer a{401, "text/plain; charset=utf-8", {}, "token de métricas ausente ou inválido\n"};
    a.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"ovrinhub\"");
    return a;
  }
  StoreGauges gauges;
  auto shops = GatherShops(store_, /*with_commands=*/false);
  if (!shops)
    return HttpAnswer{503, "text/plain; charset=utf-8", {}, "armazenamento do serviço indisponível\n"};
  const int64_t now = now_ms_();
  for (const auto& v : *shops) {
    ++gauges.shops;
    if (Silent(v.last_push_ms, now)) ++gauges.shops_silent;
    gauges.rows_held += v.rows_held;
  }
  HttpAnswer a{200, "text/plain; version=0.0.4; charset=utf-8", {}, monitor_.Prometheus(gauges)};
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

HttpAnswer AdminSite::ShopsPage(const Session& session) {
  auto shops = GatherShops(store_);
  if (!shops)
    return Html(
        503,
        Page("Lojas", "<p class=\"aviso erro\">Armazenamento do serviço indisponível; tente mais tarde.</p>",
             &session.csrf));
  const int64_t now = now_ms_();
  auto silent = [&](const ShopView& v) { return Silent(v.last_push_ms, now); };
  // The silent first, the longest silent first among them; the rest by code.
  std::stable_sort(shops->begin(), shops->end(), [&](const ShopView& a, const ShopView& b) {
    const bool sa = silent(a), sb = silent(b);
    if (sa != sb) return sa;
    if (sa) return a.last_push_ms < b.last_push_ms;
    return false;
  });
  const size_t quiet = static_cast<size_t>(std::count_if(shops->begin(), shops->end(), silent));
  const int64_t minutes = options_.silent_after.count() / 60000;
  std::string main = "<h1>Lojas</h1>";
  main += fmt::format("<p class=\"resumo\">{} loja(s); {} sem envio há mais de {} min. Atualizado em {}.</p>",
                      shops->size(), quiet, minutes, Esc(LocalTime(now)));
  if (shops->empty()) main += "<p>Nenhuma loja cadastrada (<code>ovrinhub add-shop</code>).</p>";
  main += TableStart("lojas",
                     {"Loja", "Situação", "Último envio", "Linhas", "Comandos", "Agente", "Últimas recusas"});
  for (const auto& v : *shops) {
    const bool quiet_one = silent(v);
    size_t waiting = 0;
    const Command* done = nullptr;
    for (const auto& c : v.commands) {
      if (c.done_ms == 0)
        ++waiting;
      else if (done == nullptr || c.done_ms >= done->done_ms)
        done = &c;
    }
    std::string state = StateBadge(v.shop.paused);
    if (quiet_one) state += " <span class=\"selo silencio\">SEM ENVIO</span>";
    std::string last = When(now, v.last_push_ms, "nunca");
    std::string commands = fmt::format("{} aguardando", waiting);
    if (done != nullptr) commands += "<br><span class=\"fraco\">último: " + CommandText(*done) + "</span>";
    const TableInfo* latest = Latest(v.tables);
    std::string refusals;
    for (const auto& r : monitor_.Refusals(v.shop.codigo)) {
      if (refusals.size() > 0 && std::count(refusals.begin(), refusals.end(), '\n') >= 3) break;
      refusals += fmt::format("<div class=\"recusa\">{} {} {}: {}</div>\n", Esc(Age(now, r.at_ms)),
                              Esc(r.call), r.status, Esc(base::ClipForLog(r.reason, 160)));
    }
    if (refusals.empty()) refusals = "<span class=\"fraco\">—</span>";
    main +=
        fmt::format("<tr class=\"{}\" data-loja=\"{}\">", quiet_one ? "silenciosa" : "ativa", v.shop.codigo);
    main += Td("Loja", fmt::format("<a href=\"/loja/{}\">{} — {}</a>", v.shop.codigo, v.shop.codigo,
                                   Esc(v.shop.nome)));
    main += Td("Situação", state);
    main += Td("Último envio", last);
    main += Td("Linhas", fmt::format("{}", v.rows_held), true);
    main += Td("Comandos", commands);
    main += Td("Agente", OriginCell(latest != nullptr ? latest->last_origem : ""));
    main += Td("Últimas recusas", refusals);
    main += "</tr>\n";
  }
  main += kTableEnd;
  return Html(200, Page("Lojas", main, &session.csrf));
}

HttpAnswer AdminSite::ShopPage(const Session& session, int64_t codigo, std::string_view query) {
  auto found = store_.FindShop(codigo);
  auto tables = found && *found ? store_.Tables(codigo) : Result<std::vector<TableInfo>>{};
  auto commands = found && *found ? store_.Commands(codigo, false) : Result<std::vector<Command>>{};
  if (!found || !tables || !commands)
    return Html(
        503,
        Page("Loja", "<p class=\"aviso erro\">Armazenamento do serviço indisponível; tente mais tarde.</p>",
             &session.csrf));
  if (!*found)
    return Html(404, Page("Loja desconhecida",
                          fmt::format("<h1>Loja {} desconhecida</h1><p><a href=\"/\">Voltar às "
                                      "lojas</a></p>",
                                      codigo),
                          &session.csrf));
  const Shop& shop = **found;
  const int64_t now = now_ms_();
  int64_t last = 0;
  for (const auto& t : *tables) last = std::max(last, t.last_push_ms);
  const bool quiet = Silent(last, now);

  std::string main = fmt::format("<h1>Loja {} — {}</h1>", shop.codigo, Esc(shop.nome));
  // Only known words come back from an action; the query is never shown as it is.
  static constexpr std::pair<std::string_view, std::string_view> kDone[] = {
      {"pausada", "Loja pausada: os envios dela são recusados com sync_paused até ser retomada."},
      {"retomada", "Loja retomada: os envios voltam a ser aceitos."},
      {"fila", "Comando retry_erros enfileirado; o agente da loja o recebe na próxima consulta."},
  };
  const std::string feito = Field(query, "feito").value_or("");
  for (const auto& [word, text] : kDone) {
    if (feito == word) main += fmt::format("<p class=\"aviso\" id=\"feito\">{}</p>", text);
  }
  main += "<p>";
  main += StateBadge(shop.paused);
  if (quiet) main += " <span class=\"selo silencio\">SEM ENVIO</span>";
  main += last == 0 ? " Nunca enviou."
                    : fmt::format(" Último envio {} ({}).", Esc(Age(now, last)), Esc(LocalTime(last)));
  main += "</p>\n";

  main += "<div class=\"acoes\">";
  main += fmt::format(
      "<form method=\"post\" action=\"/loja/{}/{}\"><input type=\"hidden\" name=\"csrf\" value=\"{}\">"
      "<button type=\"submit\" id=\"{}\"{}>{}</button></form>",
      shop.codigo, shop.paused ? "retomar" : "pausar", Esc(session.csrf), shop.paused ? "retomar" : "pausar",
      shop.paused ? "" : " class=\"secundario\"", shop.paused ? "Retomar envios" : "Pausar envios");
  main += fmt::format(
      "<form method=\"post\" action=\"/loja/{}/fila\"><input type=\"hidden\" name=\"csrf\" value=\"{}\">"
      "<label>Reenviar erros de <select name=\"tabela\" id=\"tabela\"><option value=\"\">todas as "
      "tabelas</option>",
      shop.codigo, Esc(session.csrf));
  for (const auto& t : *tables)
    main += fmt::format("<option value=\"{}\">{}</option>", Esc(t.table), Esc(t.table));
  main +=
      "</select></label><button type=\"submit\" id=\"fila\">Enfileirar retry_erros</button></form></div>\n";

  main += "<h2>Tabelas</h2>";
  if (tables->empty()) {
    main += "<p class=\"fraco\">Nenhuma tabela recebida ainda.</p>";
  } else {
    main +=
        TableStart("tabelas", {"Tabela", "Chave", "Linhas", "Exclusões recebidas", "Último envio", "Origem"});
    for (const auto& t : *tables) {
      std::string keys;
      for (const auto& k : t.primary_keys) keys += (keys.empty() ? "" : ", ") + k;
      main += "<tr>" + Td("Tabela", Esc(t.table)) + Td("Chave", Esc(keys)) +
              Td("Linhas", fmt::format("{}", std::max<int64_t>(0, t.rows)), true) +
              Td("Exclusões recebidas", fmt::format("{}", t.deletes), true) +
              Td("Último envio", When(now, t.last_push_ms, "—")) + Td("Origem", OriginCell(t.last_origem)) +
              "</tr>\n";
    }
    main += kTableEnd;
  }

  main += "<h2>Comandos</h2>";
  if (commands->empty()) {
    main += "<p class=\"fraco\">Nenhum comando enfileirado.</p>";
  } else {
    main += TableStart("comandos", {"#", "Comando", "Criado", "Situação"});
    // The latest 20, newest first.
    size_t shown = 0;
    for (auto it = commands->rbegin(); it != commands->rend() && shown < 20; ++it, ++shown) {
      const Command& c = *it;
      main += "<tr>" + Td("#", fmt::format("{}", c.id), true) +
              Td("Comando", Esc(c.tipo + (c.tabela ? " (" + *c.tabela + ")" : " (todas)"))) +
              Td("Criado", Esc(LocalTime(c.created_ms))) +
              Td("Situação", c.done_ms == 0 ? std::string("<strong>aguardando</strong>") : CommandText(c)) +
              "</tr>\n";
    }
    main += kTableEnd;
  }

  main += "<h2>Chamadas recentes</h2><p class=\"fraco\">Desde o início deste processo do serviço.</p>";
  auto recent = monitor_.Recent(codigo);
  if (recent.empty()) {
    main += "<p class=\"fraco\">Nenhuma chamada desta loja.</p>";
  } else {
    main += TableStart("chamadas", {"Quando", "Chamada", "Status", "Linhas", "ms", "Cliente", "Motivo"});
    for (const auto& r : recent) {
      main += fmt::format("<tr{}>", r.status >= 400 ? " class=\"silenciosa\"" : "") +
              Td("Quando", Esc(LocalTime(r.at_ms))) + Td("Chamada", Esc(r.call)) +
              Td("Status", fmt::format("{}", r.status), true) +
              Td("Linhas", fmt::format("{}", r.rows), true) + Td("ms", fmt::format("{:.0f}", r.ms), true) +
              Td("Cliente", Esc(r.client)) + Td("Motivo", Esc(base::ClipForLog(r.reason, 300))) + "</tr>\n";
    }
    main += kTableEnd;
  }
  return Html(200, Page(fmt::format("Loja {}", shop.codigo), main, &session.csrf));
}

HttpAnswer AdminSite::Action(const HttpRequest& req, const Session& session, int64_t codigo,
                             std::string_view what) {
  auto fail = [&](const Error& e) {
    return Html(503, Page("Loja",
                          fmt::format("<p class=\"aviso erro\">Não foi possível: {}</p><p><a "
                                      "href=\"/loja/{}\">Voltar à loja</a></p>",
                                      Esc(e.message()), codigo),
                          &session.csrf));
  };
  auto known = store_.FindShop(codigo);
  if (!known) return fail(known.error());
  if (!*known)
    return Html(
        404, Page("Loja desconhecida", fmt::format("<h1>Loja {} desconhecida</h1>", codigo), &session.csrf));
  if (what == "pausar" || what == "retomar") {
    if (auto st = store_.SetPaused(codigo, what == "pausar"); !st) return fail(st.error());
    return Redirect(fmt::format("/loja/{}?feito={}", codigo, what == "pausar" ? "pausada" : "retomada"));
  }
  if (what == "fila") {
    std::optional<std::string> table;
    if (auto t = Field(req.body, "tabela"); t && !t->empty()) {
      if (!base::IsIdentifier(*t))
        return Html(
            400, Page("Loja", fmt::format("<p class=\"aviso erro\">Nome de tabela inválido: {}</p>", Esc(*t)),
                      &session.csrf));
      table = *t;
    }
    if (auto id = store_.QueueCommand(codigo, std::string(webapi::kRetryErros), table, now_ms_()); !id) return fail(id.error());
    return Redirect(fmt::format("/loja/{}?feito=fila", codigo));
  }
  return Html(404, Page("Página não encontrada", "<h1>Página não encontrada</h1>", &session.csrf));
}

}  // namespace ovrin::hub::support
