#include "httpclient/httpclient.h"

#include <gtest/gtest.h>

#include "tests/support/fake_web.h"
#include "platform/env.h"

namespace ovrin::httpclient {
namespace {

using testing::Answer;
using testing::FakeWeb;

TEST(Transport, FailuresKeepTheirKind) {
  Client client(std::chrono::milliseconds(300));
  // A port nobody listens on: take a free one from a server that then goes away.
  int closed_port;
  {
    FakeWeb web;
    closed_port = web.port();
  }
  Reply refused = client.GetJSON("http://127.0.0.1:" + std::to_string(closed_port) + "/ping");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kRefused)) << refused.error().message();

  FakeWeb slow;
  slow.Always("/slow", Answer{200, "{}", std::chrono::milliseconds(1500)});
  Reply timeout = client.GetJSON(slow.base() + "/slow");
  ASSERT_FALSE(timeout.has_value());
  EXPECT_TRUE(timeout.error().Is(ErrorKind::kTimeout)) << timeout.error().message();

  Reply unresolved = client.GetJSON("http://nao-existe.invalid/ping");
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_TRUE(unresolved.error().Is(ErrorKind::kNameNotResolved)) << unresolved.error().message();
}

TEST(Post, SendsCompactJsonWithExactlyTheHeadersAndNoExpect) {
  FakeWeb web;
  web.Always("/sync/push", Answer{422, R"({"ok":false,"error":"x"})"});
  Client client(std::chrono::seconds(5));
  base::Json big = {{"rows", std::string(200000, 'a')}, {"a", 1}};
  Reply r = client.PostJSON(web.base() + "/sync/push", big);
  ASSERT_TRUE(r.has_value()) << "statuses are not errors";
  EXPECT_EQ(r->status, 422);
  EXPECT_EQ(r->body, R"({"ok":false,"error":"x"})");
  auto reqs = web.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Expect"), "");
  EXPECT_EQ(req.body, base::WriteJSON(big));
}

TEST(Redirect, FollowedOnlyWithinTheSameOriginAndWithTheSameRequest) {
  FakeWeb web, other;
  other.Always("/api/v1/sync/pull", Answer{200, R"({"ok":true,"rows":[]})"});
  web.Always("/novo/pull", Answer{200, R"({"ok":true,"movido":true})"});
  const std::string same_port = web.base();
  const std::string localhost = "http://localhost:" + std::to_string(web.port());
  struct Case {
    const char* name;
    int status;
    std::string location;
    bool followed;
  } cases[] = {
      {"307 to the same origin", 307, same_port + "/novo/pull", true},
      {"302 relative", 302, "/novo/pull", true},
      {"308 to another port", 308, other.base() + "/api/v1/sync/pull", false},
      {"302 to another port", 302, other.base() + "/api/v1/sync/pull", false},
      {"301 to another host name", 301, localhost + "/novo/pull", false},
      {"307 to https", 307, "https://127.0.0.1:" + std::to_string(web.port()) + "/novo/pull", false},
  };
  for (const auto& c : cases) {
    web.Always("/api/v1/sync/pull", Answer{c.status, "", {}, {{"Location", c.location}}});
    Client client(std::chrono::seconds(5));
    const size_t before = web.requests_to("/novo/pull").size();
    Reply r = client.PostEncoded(web.base() + "/api/v1/sync/pull", R"({"empresa_sync_token":"segredo"})");
    if (c.followed) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_EQ(r->body, R"({"ok":true,"movido":true})") << c.name;
      auto moved = web.requests_to("/novo/pull");
      ASSERT_EQ(moved.size(), before + 1) << c.name;
      EXPECT_EQ(moved.back().method, "POST") << c.name << ": the method stays";
      EXPECT_EQ(moved.back().body, R"({"empresa_sync_token":"segredo"})") << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().message().find("redirecionamento para outro endereço recusado: "), std::string::npos)
          << c.name << ": " << r.error().message();
      EXPECT_NE(r.error().message().find(c.location.substr(0, 20)), std::string::npos) << c.name;
      EXPECT_EQ(web.requests_to("/novo/pull").size(), before) << c.name;
    }
  }
  EXPECT_TRUE(other.requests().empty()) << "the token never reached another address";

  // A loop of redirects ends.
  web.Always("/volta", Answer{302, "", {}, {{"Location", "/volta"}}});
  Client client(std::chrono::seconds(5));
  Reply loop = client.GetJSON(web.base() + "/volta");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message(), "redirecionamentos demais");
}

TEST(Transport, AStalledAnswerTimesOutAndACancelledRequestEndsAtOnce) {
  FakeWeb web;
  web.Always("/parado", Answer{200, "{}", std::chrono::milliseconds(3000)});
  Client client(std::chrono::seconds(30));
  client.SetStallLimit(std::chrono::seconds(1));
  auto start = std::chrono::steady_clock::now();
  Reply stalled = client.PostEncoded(web.base() + "/parado", "{}");
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().Is(ErrorKind::kTimeout)) << stalled.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  // The request is cancelled while the service holds it.
  Cancel cancel;
  web.Handle("/cancela", [&](const testing::Recorded&) {
    cancel.Raise();
    return Answer{200, "{}", std::chrono::milliseconds(3000)};
  });
  Client patient(std::chrono::seconds(30));
  start = std::chrono::steady_clock::now();
  Reply cancelled = patient.PostEncoded(web.base() + "/cancela", "{}", &cancel);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::kCancelled)) << cancelled.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_TRUE(cancel.WaitFor(std::chrono::milliseconds(1)));
}

TEST(Proxy, UpperCaseHttpProxyIsHonoured) {
  FakeWeb proxy;
  for (const char* v : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "HTTPS_PROXY", "https_proxy",
                        "ALL_PROXY", "all_proxy"}) {
    platform::UnsetEnv(v);
  }
  platform::SetEnv("HTTP_PROXY", proxy.base().c_str());
  Client client(std::chrono::seconds(5));
  Reply through = client.GetJSON("http://loja.invalid/api/v1/ping");
  ASSERT_TRUE(through.has_value()) << through.error().message();
  ASSERT_EQ(proxy.requests().size(), 1u) << "the request went through the proxy";
  EXPECT_NE(proxy.requests()[0].path.find("loja.invalid/api/v1/ping"), std::string::npos)
      << proxy.requests()[0].path;

  platform::SetEnv("NO_PROXY", "loja.invalid");
  Reply direct = client.GetJSON("http://loja.invalid/api/v1/ping");
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind(), ErrorKind::kNameNotResolved);
  EXPECT_EQ(proxy.requests().size(), 1u) << "NO_PROXY still applies";
  platform::UnsetEnv("HTTP_PROXY");
  platform::UnsetEnv("NO_PROXY");
}

}  // namespace
}  // namespace ovrin::httpclient

namespace ovrin::httpclient {
namespace {

TEST(Addresses, CredentialsNeverShownAndCleartextOffThisComputerTold) {
  struct Case {
    const char* url;
    const char* shown;
    bool cleartext;
  } cases[] = {
      {"https://u:senha@api.loja.com.br/api/v1", "https://api.loja.com.br/api/v1", false},
      {"http://u:s%40nha@10.0.0.5:8080/x?a=b@c", "http://10.0.0.5:8080/x?a=b@c", true},
      {"http://user@servico.example/", "http://servico.example/", true},
      {"http://127.0.0.1:8080/api/v1", "http://127.0.0.1:8080/api/v1", false},
      {"http://127.9.9.9/", "http://127.9.9.9/", false},
      {"http://localhost:1/", "http://localhost:1/", false},
      {"http://[::1]:8080/", "http://[::1]:8080/", false},
      {"HTTP://Servico.Example/", "HTTP://Servico.Example/", true},
      {"https://servico.example/", "https://servico.example/", false},
      {"não é endereço", "não é endereço", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithoutCredentials(c.url), c.shown) << c.url;
    EXPECT_EQ(IsCleartextRemote(c.url), c.cleartext) << c.url;
  }
}

}  // namespace
}  // namespace ovrin::httpclient
