/*
 * Drives the site's Handle directly, with no listener, over a SQLite store in a temporary
 * directory and a clock that stands still until a test advances it. Call acts as one browser: it
 * sends the cookies in the jar and stores or drops those the answer sets. LogIn first fetches the
 * form, because the login needs its cookie and its field, and the tests then examine statuses,
 * headers, page fragments and what the store holds.
 */
#include "hub/support/adminsite.h"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "hub/calls/service.h"
#include "tests/support/tempdir.h"

namespace ovrin::hub::support {

using store::Store;
using store::Shop;
using store::TableRows;
using store::OpenSQLiteStore;
using calls::CallNote;
using calls::HashToken;
using front::HttpRequest;
using front::HttpAnswer;
using front::Monitor;
namespace {

// The tokens as a person or a scraper would send them; SetUp gives the store only their hashes.
constexpr const char* kAdminToken = "token-do-suporte";
constexpr const char* kMetricsToken = "token-do-prometheus";
constexpr int64_t kStart = 1700000000000;

// The site over a SQLite store with two shops, a clock the test moves, and a browser's cookie jar.
class AdminSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenSQLiteStore(dir_.path() + "/dados");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
    ASSERT_TRUE(store_->AddShop(Shop{1, "Padaria Central", HashToken("t1"), false}).has_value());
    // The name is markup on purpose, so that each page showing this shop also exercises the
    // escaping.
    ASSERT_TRUE(store_->AddShop(Shop{2, "<script>alert(1)</script>", HashToken("t2"), false}).has_value());
    ASSERT_TRUE(store_->SetSetting(kAdminTokenSetting, HashToken(kAdminToken)).has_value());
    ASSERT_TRUE(store_->SetSetting(kMetricsTokenSetting, HashToken(kMetricsToken)).has_value());
    // The lambda reads now_ at each call, so advancing the member moves the site's time without
    // rebuilding it.
    site_ = std::make_unique<AdminSite>(*store_, monitor_, AdminOptions{}, [this] { return now_; });
  }

  // The client address is the same on every call, so failed logins within one test add up to one
  // growing wait.
  HttpAnswer Call(std::string_view method, std::string_view target, std::string_view body = "",
                  std::string_view authorization = "") {
    const size_t q = target.find('?');
    HttpRequest req;
    req.method = method;
    req.path = target.substr(0, q);
    if (q != std::string_view::npos) req.query = target.substr(q + 1);
    req.body = body;
    std::string cookies;
    // Builds the header as a browser does, with "; " between the pairs, such as "a=1; b=2".
    for (const auto& [name, value] : jar_) cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
    req.cookie = cookies;
    req.authorization = authorization;
    req.client = "127.0.0.1";
    req.secure = secure_;
    CallNote note;
    HttpAnswer a = site_->Handle(req, note);
    for (const auto& [name, value] : a.headers) {
      if (name != "Set-Cookie") continue;
      // In "name=abc; Path=/" the value lies between the first '=' and the first ';'. An empty
      // value is how the site clears a cookie, so the entry is dropped. Max-Age is ignored:
      // cookies stay in the jar however far the clock moves, and an expired session must therefore
      // be refused by the server.
      const size_t eq = value.find('='), semi = value.find(';');
      std::string v = value.substr(eq + 1, semi - eq - 1);
      if (v.empty())
        jar_.erase(value.substr(0, eq));
      else
        jar_[value.substr(0, eq)] = v;
    }
    return a;
  }
  // A header that occurs more than once, as Set-Cookie does after a login, is joined with
  // newlines; an absent one gives an empty string. Names are compared exactly, including case.
  static std::string Header(const HttpAnswer& a, std::string_view name) {
    std::string out;
    for (const auto& [n, v] : a.headers) {
      if (n == name) out += (out.empty() ? "" : "\n") + v;
    }
    return out;
  }
  // The CSRF token of the first form of a page.
  static std::string Csrf(const std::string& page) {
    std::smatch m;
    // The raw string needs its own delimiter because the pattern contains a closing parenthesis
    // followed by a quote, which would end a plain one. A page without a form gives an empty
    // string.
    return std::regex_search(page, m, std::regex(R"re(name="csrf" value="([0-9a-f]+)")re")) ? m[1].str() : "";
  }
  // The token goes into the body without URL encoding, so tests must use tokens free of characters
  // such as '&', '+' or '%'.
  HttpAnswer LogIn(std::string_view token) {
    const std::string csrf = Csrf(Call("GET", "/entrar").body);
    return Call("POST", "/entrar", fmt::format("csrf={}&token={}", csrf, token));
  }
  // Works only while logged in: without a session "/" is a redirect with an empty body, and the
  // result is empty.
  std::string PageCsrf() { return Csrf(Call("GET", "/").body); }

  // Members are destroyed in reverse order, so the site goes before the monitor and the store it
  // refers to, and the directory goes last, after the store that has files in it.
  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  Monitor monitor_{[this] { return now_; }};
  std::unique_ptr<AdminSite> site_;
  int64_t now_ = kStart;
  // Passed on as the request's `secure`, which decides whether cookies carry the Secure attribute.
  bool secure_ = false;
  std::map<std::string, std::string> jar_;
};

TEST_F(AdminSiteTest, LoginGivesAStrictSessionCookieAndFailuresAreSlowedDown) {
  EXPECT_EQ(Header(Call("GET", "/"), "Location"), "/entrar");
  EXPECT_EQ(Call("GET", "/loja/1").status, 303);

  // A login form without its own token (posted from another site) is refused before the token.
  EXPECT_EQ(Call("POST", "/entrar", std::string("csrf=x&token=") + kAdminToken).status, 403);

  auto wrong = LogIn("palpite");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("Token inválido."), std::string::npos);
  // Right away, even the right token waits; the wait doubles with each failure.
  auto early = LogIn(kAdminToken);
  EXPECT_EQ(early.status, 429);
  EXPECT_EQ(Header(early, "Retry-After"), "1");
  // The first failure at 0 s costs 1 s, so the try at 1 s is examined and fails, which costs 2 s
  // more. At 2 s even the right token gets 429, and at 3 s it is accepted. The refused tries in
  // between do not extend the wait.
  now_ += 1000;
  EXPECT_EQ(LogIn("palpite2").status, 401);
  now_ += 1000;
  EXPECT_EQ(LogIn(kAdminToken).status, 429);
  now_ += 1000;

  secure_ = true;
  auto ok = LogIn(kAdminToken);
  ASSERT_EQ(ok.status, 303) << ok.body;
  EXPECT_EQ(Header(ok, "Location"), "/");
  const std::string cookie = Header(ok, "Set-Cookie");
  // 43200 seconds are the default session lifetime of 12 hours. The answer also clears the login
  // cookie, so the pattern is searched for within the joined headers rather than matched against
  // all of them.
  EXPECT_TRUE(std::regex_search(
      cookie,
      std::regex(
          R"(ovrinhub_sessao=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict; Secure)")))
      << cookie;
  auto page = Call("GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(Header(page, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);

  // Logout ends the session on the server, not only in the browser.
  const std::string session = jar_["ovrinhub_sessao"];
  // The cookie was copied beforehand because the logout's answer removes it from the jar. Putting
  // it back plays a browser that kept it, and the redirect then shows that the server no longer
  // knows the session.
  ASSERT_EQ(Call("POST", "/sair", "csrf=" + PageCsrf()).status, 303);
  jar_["ovrinhub_sessao"] = session;
  EXPECT_EQ(Call("GET", "/").status, 303);
}

// The idle limit is 120 minutes. A request after 119 minutes succeeds and restarts the count; 121
// minutes later the session is gone. The 240 minutes in total stay below the 12-hour lifetime, so
// the idle limit alone explains the end.
TEST_F(AdminSiteTest, SessionsEndWhenIdleTooLongOrWhenTheAdminTokenIsReplaced) {
  ASSERT_EQ(LogIn(kAdminToken).status, 303);
  now_ += 119 * 60'000;
  EXPECT_EQ(Call("GET", "/").status, 200);
  now_ += 121 * 60'000;
  EXPECT_EQ(Call("GET", "/").status, 303);

  ASSERT_EQ(LogIn(kAdminToken).status, 303);
  // The clock does not move here, so only the changed hash can have ended the session; the old
  // token then fails at the login as well.
  ASSERT_TRUE(store_->SetSetting(kAdminTokenSetting, HashToken("novo")).has_value());
  EXPECT_EQ(Call("GET", "/").status, 303);
  EXPECT_EQ(LogIn(kAdminToken).status, 401);
}

TEST_F(AdminSiteTest, ActionsNeedTheSessionsCsrfToken) {
  ASSERT_EQ(LogIn(kAdminToken).status, 303);
  const std::string csrf = PageCsrf();
  ASSERT_FALSE(csrf.empty());
  struct Case {
    std::string body;
    // The cases are no token at all, a well-formed token that is not the session's, and the right
    // one followed by an extra field, which does no harm.
    int status;
  } cases[] = {{"", 403}, {"csrf=" + std::string(64, '0'), 403}, {"csrf=" + csrf + "&x=1", 303}};
  for (const auto& c : cases) {
    EXPECT_EQ(Call("POST", "/loja/1/pausar", c.body).status, c.status) << c.body;
  }
  // The flag is read back from the store, so the test does not depend on how the page words it.
  auto shop = store_->FindShop(1);
  ASSERT_TRUE(shop && *shop);
  EXPECT_TRUE((*shop)->paused);

  auto back = Call("POST", "/loja/1/retomar", "csrf=" + csrf);
  EXPECT_EQ(Header(back, "Location"), "/loja/1?feito=retomada");
  EXPECT_FALSE((*store_->FindShop(1))->paused);

  // An empty `tabela` is the form's way to say no table in particular, and it must reach the queue
  // as an absent value, not as an empty name.
  ASSERT_EQ(Call("POST", "/loja/1/fila", "csrf=" + csrf + "&tabela=").status, 303);
  ASSERT_EQ(Call("POST", "/loja/1/fila", "csrf=" + csrf + "&tabela=vendas").status, 303);
  // "%01" decodes to a control character, which no SQL name may contain.
  EXPECT_EQ(Call("POST", "/loja/1/fila", "csrf=" + csrf + "&tabela=x%01").status, 400);
  EXPECT_EQ(Header(Call("POST", "/loja/1/fila", "csrf=" + csrf + "&tipo=preparar&tabela=vendas"), "Location"),
            "/loja/1?feito=preparar");
  EXPECT_EQ(Call("POST", "/loja/1/fila", "csrf=" + csrf + "&tipo=apagar_tudo").status, 400);
  auto commands = store_->Commands(1, true);
  ASSERT_TRUE(commands.has_value());
  // Three of the five forms were accepted; the bad table name and the unknown type must have
  // queued nothing.
  ASSERT_EQ(commands->size(), 3u);
  EXPECT_FALSE((*commands)[0].tabela.has_value());
  EXPECT_EQ((*commands)[1].tabela.value_or(""), "vendas");
  EXPECT_EQ((*commands)[2].tipo, "preparar");
  EXPECT_NE(Call("GET", "/loja/1").body.find("<strong>aguardando</strong>"), std::string::npos);
  EXPECT_EQ(Call("POST", "/loja/99/pausar", "csrf=" + csrf).status, 404);
}

// With the default threshold of one hour, the push two hours old makes shop 2 silent and the one a
// minute old leaves shop 1 active. Shop 2 must therefore come first although its code is higher.
TEST_F(AdminSiteTest, SilentShopsComeFirstMarkedAndEveryShopTextIsEscaped) {
  // Shop 1 pushed a minute ago from a named agent; shop 2 pushed two hours ago, from a hostile one.
  ASSERT_TRUE(store_
                  ->PutRows(2, {TableRows{"vendas", {"id"}, {{"k", R"({"id":1})"}}}},
                            "hostname=<img src=x>; os=windows; vanta=13.2; script=Agente Vanta/ovrinbar",
                            kStart - 2 * 3600'000)
                  .has_value());
  ASSERT_TRUE(store_
                  ->PutRows(1, {TableRows{"vendas", {"id"}, {{"k", R"({"id":1})"}, {"l", R"({"id":2})"}}}},
                            "hostname=PDV01; os=windows; vanta=13.2; script=Agente Vanta/ovrinpush",
                            kStart - 60'000)
                  .has_value());
  // The agent's version and system are the ones its state report gives, not the toolchain's.
  ASSERT_TRUE(store_->PutState(1, kStart - 60'000, R"({"versao":"26.12.18","sistema":"Windows 10.0.19045","codigo":0,)"
                                                   R"("tabelas":[]})")
                  .has_value());
  // A refused call of shop 2 whose message contains markup; the monitor hands it to both the list
  // and the shop's own page, where it must appear escaped.
  CallNote note{"push", 2, true, true, 0, 0, ""};
  monitor_.Record("10.0.0.9", note, 400, "nome de tabela inválido: <b>x</b>", 3);

  ASSERT_EQ(LogIn(kAdminToken).status, 303);
  const std::string page = Call("GET", "/").body;
  const size_t first = page.find("data-loja=\"2\""), second = page.find("data-loja=\"1\"");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(page.find("<tr class=\"silenciosa\" data-loja=\"2\">"), std::string::npos);
  EXPECT_NE(page.find("<tr class=\"ativa\" data-loja=\"1\">"), std::string::npos);
  EXPECT_NE(page.find("1 sem envio há mais de 60 min"), std::string::npos);
  EXPECT_NE(page.find("há 2 h"), std::string::npos);
  EXPECT_NE(page.find("ovrinpush 26.12.18<br><span class=\"fraco\">Windows 10.0.19045 · PDV01"), std::string::npos)
      << page;
  EXPECT_EQ(page.find("13.2"), std::string::npos) << "the toolchain is no version of the agent";
  EXPECT_NE(page.find("ovrinbar<br><span class=\"fraco\">windows · &lt;img"), std::string::npos) << "no report";

  // Each page is checked both ways: the escaped text must be present, which proves the shop's text
  // was shown at all, and the raw tags must be absent.
  for (const std::string& shown : {page, Call("GET", "/loja/2").body}) {
    EXPECT_NE(shown.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(shown.find("<script"), std::string::npos);
    EXPECT_EQ(shown.find("<img"), std::string::npos);
    EXPECT_EQ(shown.find("<b>"), std::string::npos);
    EXPECT_NE(shown.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  }
  // A query word the site did not write is never shown.
  EXPECT_EQ(Call("GET", "/loja/2?feito=%3Cscript%3E").body.find("id=\"feito\""), std::string::npos);
}

// What the shop's agent reported, as it is: a pass that counted nothing shows "?", rows in error are
// a problem at the shop, and each failed pass keeps its reason.
TEST_F(AdminSiteTest, TheShopsSideShowsUnknownsAndReasons) {
  // This report has an error and an empty table list, so nothing was counted. The pages must show
  // "?" for the counts, because a 0 would claim that nothing is pending.
  const std::string no_database =
      R"({"versao":"26.12.18","codigo":1,"erro":"Erro MySQL local: Can't connect to server on '127.0.0.1:3306'",)"
      R"("tabelas":[]})";
  ASSERT_TRUE(store_->PutState(1, kStart - 60'000, no_database).has_value());
  ASSERT_TRUE(store_->PutState(1, kStart, no_database).has_value());
  // The agent's own code is 0 here, yet two rows of a table are in error; that alone must mark the
  // shop as having a problem.
  ASSERT_TRUE(store_
                  ->PutState(2, kStart, R"({"versao":"26.12.18","codigo":0,"servidor_banco":"10.11.6-MariaDB",)"
                                        R"("tabelas":[{"tabela":"v","pendentes":0,"em_erro":2,"colunas":true,)"
                                        R"("gatilhos":true}]})")
                  .has_value());
  ASSERT_EQ(LogIn(kAdminToken).status, 303);
  const std::string shops = Call("GET", "/").body;
  EXPECT_NE(shops.find("? pendente(s)</span>, ? em erro"), std::string::npos) << shops;
  const size_t two = shops.find("data-loja=\"2\"");
  ASSERT_NE(two, std::string::npos);
  // The search starts at shop 2's row, so a mark in an earlier row cannot satisfy it.
  EXPECT_NE(shops.find("problema na loja", two), std::string::npos) << "rows in error are a problem";
  const std::string one = Call("GET", "/loja/1").body;
  EXPECT_NE(one.find("; ? pendente(s), ? em erro."), std::string::npos) << one;
  // The apostrophe of the message is expected in its escaped form.
  EXPECT_NE(one.find("código 1: Erro MySQL local: Can&#39;t connect"), std::string::npos) << one;
}

// A shop of many tables has its copy's tables listed a page at a time.
TEST_F(AdminSiteTest, TheShopsTablesArePaged) {
  std::vector<TableRows> tables;
  // The numbers are padded to three digits so that the names sort in numeric order, t000 to t449,
  // and the first and last pages can be told by name.
  for (int i = 0; i < 450; ++i) tables.push_back(TableRows{fmt::format("t{:03d}", i), {"id"}, {{"k", R"({"id":1})"}}});
  ASSERT_TRUE(store_->PutRows(1, tables, "hostname=PDV01", kStart).has_value());
  ASSERT_EQ(LogIn(kAdminToken).status, 303);
  // Counts the plain "<tr>" tags from the table's id up to the next "</table>". The heading row is
  // one of them, hence the extra 1 in the expectation.
  auto rows = [](const std::string& page) {
    const size_t start = page.find("id=\"tabelas\"");
    size_t n = 0;
    for (size_t at = page.find("<tr>", start); at != std::string::npos && at < page.find("</table>", start);
         at = page.find("<tr>", at + 1))
      ++n;
    return n;
  };
  const std::string first = Call("GET", "/loja/1").body;
  EXPECT_EQ(rows(first), 200u + 1) << "a page of tables and the heading";
  EXPECT_NE(first.find("Tabelas 1 a 200 de 450."), std::string::npos);
  EXPECT_NE(first.find("href=\"/loja/1?tabelas=1\""), std::string::npos);
  // Pages count from 0 with 200 tables each, so page 2 starts at 2 * 200 + 1 = 401 and holds the
  // remaining 50.
  const std::string last = Call("GET", "/loja/1?tabelas=2").body;
  EXPECT_NE(last.find("Tabelas 401 a 450 de 450."), std::string::npos);
  EXPECT_NE(last.find(">t449<"), std::string::npos);
  EXPECT_EQ(last.find(">t000<", last.find("id=\"tabelas\"")), std::string::npos) << "the form still names it";
  EXPECT_NE(Call("GET", "/loja/1?tabelas=99").body.find("Tabelas 401 a 450 de 450."), std::string::npos)
      << "past the end: the last page";
}

// The first request brings no token and is not counted as a failure. The wrong one is counted, but
// the metrics throttle tolerates a few, so the right tokens below are answered although the clock
// has not moved.
TEST_F(AdminSiteTest, MetricsNeedATokenAndCountCallsRowsAndSilentShops) {
  EXPECT_EQ(Call("GET", "/metrics").status, 401);
  EXPECT_EQ(Call("GET", "/metrics", "", "Bearer errado").status, 401);

  // The 5 rows and 700 bytes of this note are the totals expected below. Its 30 ms are 0.03 s,
  // above the 0.025 bucket and inside 0.05; buckets are cumulative, so "+Inf" counts it as well.
  CallNote push{"push", 1, true, true, 5, 700, ""};
  monitor_.Record("127.0.0.1", push, 200, "", 30);
  // The note carries a store error's text, which is what the expected ovrinhub_store_errors_total
  // of 1 comes from.
  CallNote failed{"pull", 1, true, true, 0, 0, "SQLite: disk I/O error"};
  monitor_.Record("127.0.0.1", failed, 500, "erro interno", 2000);
  monitor_.ConnectionOpened();

  for (const char* token : {kMetricsToken, kAdminToken}) {
    auto m = Call("GET", "/metrics", "", std::string("Bearer ") + token);
    ASSERT_EQ(m.status, 200) << token;
    EXPECT_EQ(m.content_type, "text/plain; version=0.0.4; charset=utf-8");
    // Call does not record its own requests in the monitor, so the counters hold just the two
    // calls above. Those never touched the store, so both shops still have no push and count as
    // silent. The newline after each value keeps "1" from matching the start of "10".
    for (const char* line : {
             "ovrinhub_requests_total{call=\"push\",status=\"200\"} 1\n",
             "ovrinhub_requests_total{call=\"pull\",status=\"500\"} 1\n",
             "ovrinhub_request_duration_seconds_bucket{call=\"push\",le=\"0.025\"} 0\n",
             "ovrinhub_request_duration_seconds_bucket{call=\"push\",le=\"0.05\"} 1\n",
             "ovrinhub_request_duration_seconds_bucket{call=\"push\",le=\"+Inf\"} 1\n",
             "ovrinhub_request_duration_seconds_count{call=\"pull\"} 1\n",
             "ovrinhub_rows_stored_total 5\n",
             "ovrinhub_bytes_stored_total 700\n",
             "ovrinhub_store_errors_total 1\n",
             "ovrinhub_open_connections 1\n",
             "ovrinhub_shops 2\n",
             "ovrinhub_shops_silent 2\n",
             "# TYPE ovrinhub_request_duration_seconds histogram\n",
         }) {
      EXPECT_NE(m.body.find(line), std::string::npos) << line << m.body;
    }
  }
}

}  // namespace
}  // namespace ovrin::hub::support

