/*
 * Starts the HTTP server on loopback over a SQLite store in a temporary directory and checks what
 * its clients, its log and its counters show. Each test opens the store, builds a Service on it,
 * binds, and calls Run() on a thread of its own because that call blocks. Log lines and counters
 * are read after Stop() and join(), once Run() has returned. For HTTPS, two helpers write a
 * certificate valid for an hour and speak TLS within chosen limits.
 */
#include "hub/front/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "httpclient/httpclient.h"
#include "tests/support/tempdir.h"

namespace ovrin::hub::front {

using store::Shop;
using store::OpenSQLiteStore;
using calls::Service;
using calls::HashToken;
namespace {

// Wrong tokens from one address: a few pass as 401, then the address waits (429 with Retry-After),
// whatever shop or token it names next; wrong-token calls stay out of the shop's call history.
TEST(HubServer, WrongTokensSlowTheirAddressDown) {
  testing::TempDir dir;
  auto store = OpenSQLiteStore(dir.path());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->AddShop(Shop{7, "Loja", HashToken("tok-secreto"), false}).has_value());
  Service service(**store);
  // The server keeps a pointer to the monitor and a reference to the service, so both are declared
  // before it and are destroyed after it.
  Monitor monitor;
  ServerOptions options;
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; port()
  // tells which one it was.
  options.port = 0;
  options.monitor = &monitor;
  auto server = Server::Bind(service, options, [](const std::string&) {});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::thread serving([&] { (*server)->Run(); });
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/api/v1/sync/comandos/pendentes";
  {
    httpclient::Client client(std::chrono::seconds(10));
    std::vector<long> statuses;
    for (int i = 0; i < 7; ++i) {
      auto r = client.PostEncoded(url, fmt::format(R"({{"empresa_vok_codigo":7,"empresa_sync_token":"chute{}"}})", i));
      ASSERT_TRUE(r.has_value());
      statuses.push_back(r->status);
    }
    // The sixth wrong token is still answered 401 but starts the wait, so the seventh request,
    // sent well within a second, meets it.
    EXPECT_EQ(statuses, (std::vector<long>{401, 401, 401, 401, 401, 401, 429}));
    auto right = client.PostEncoded(url, R"({"empresa_vok_codigo":7,"empresa_sync_token":"tok-secreto"})");
    ASSERT_TRUE(right.has_value());
    EXPECT_EQ(right->status, 429) << "the address waits, whatever it sends";
  }
  (*server)->Stop();
  serving.join();
  EXPECT_TRUE(monitor.Recent(7).empty()) << "no call of the shop's own";
  auto refused = monitor.UnauthorizedClients(10);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].client, "127.0.0.1");
  // Seven wrong tokens were sent and six are counted: a request turned away with 429 is not
  // another unauthorized one.
  EXPECT_EQ(refused[0].count, 6u);
}

// Sends three requests one after another from one client, so the log lines can be matched to them
// by position: a body over the limit, a good push, and a pull with a wrong token.
TEST(HubServer, OversizedBodiesAreRefusedAndTheLogNeverHoldsATokenOrABody) {
  testing::TempDir dir;
  auto store = OpenSQLiteStore(dir.path());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->AddShop(Shop{7, "Loja", HashToken("tok-secreto"), false}).has_value());
  Service service(**store);
  ServerOptions options;
  options.port = 0;
  options.max_body = 4096;
  // The log callback runs on the serving threads, so every use of the lines takes this mutex.
  std::mutex mu;
  std::vector<std::string> lines;
  auto server = Server::Bind(service, options, [&](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  });
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::thread serving([&] { (*server)->Run(); });
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());

  {
    httpclient::Client client(std::chrono::seconds(10));
    auto big = client.PostEncoded(base + "/api/v1/sync/push", std::string(10000, ' '));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->status, 413);
    // The raw string needs its J delimiter because the expected text holds a closing parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(big->body, R"J({"ok":false,"error":"corpo grande demais (limite de 4096 bytes)"})J");
    auto push = client.PostEncoded(
        base + "/api/v1/sync/push",
        R"({"empresa_vok_codigo":7,"empresa_sync_token":"tok-secreto","batches":[{"table":"t","primary_key":"id","rows":[{"id":1,"x":"conteudo"}]}]})");
    ASSERT_TRUE(push.has_value());
    EXPECT_EQ(push->status, 200) << push->body;
    auto wrong = client.PostEncoded(base + "/api/v1/sync/pull",
                                    R"({"empresa_vok_codigo":7,"empresa_sync_token":"chute"})");
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(wrong->body, R"({"ok":false,"error":"loja ou token inválido"})");
  }  // the client's connection closes: a kept-alive one would hold the server's stop for seconds
  (*server)->Stop();
  serving.join();

  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 3u);
  // The comparison stops before " ms=", since the time taken differs from run to run. An oversized
  // body is refused before it names a shop, hence "loja=-"; the wrong token below still logs shop
  // 7, the number its body gave.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" ms=")), "cliente=127.0.0.1 loja=- chamada=push status=413 linhas=0");
  EXPECT_EQ(lines[1].substr(0, lines[1].find(" ms=")), "cliente=127.0.0.1 loja=7 chamada=push status=200 linhas=1");
  EXPECT_EQ(lines[2].substr(0, lines[2].find(" ms=")), "cliente=127.0.0.1 loja=7 chamada=pull status=401 linhas=0");
  // A refusal says why, as the shop was told.
  EXPECT_NE(lines[0].find(" motivo=corpo grande demais (limite de 4096 bytes)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find(" motivo=loja ou token inválido"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[1].find("motivo="), std::string::npos) << lines[1];
  // The three strings are the right token, the wrong one and a value from the pushed row, so both
  // accepted and refused requests are covered.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("tok-secreto"), std::string::npos);
    EXPECT_EQ(l.find("chute"), std::string::npos);
    EXPECT_EQ(l.find("conteudo"), std::string::npos);
  }
}

// A self-signed certificate (P-256) and its key, written as PEM files.
void WriteCertificate(const std::string& cert_file, const std::string& key_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  // Valid from now for 3600 seconds, enough for one test run.
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name and the key signs its own certificate, which makes it
  // self-signed. Signing comes last because the signature covers the fields set above.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(cert_file.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_file.c_str(), "w");
  // With no cipher and no passphrase the key is written unencrypted, so the server can load it
  // without a prompt.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

// A TLS client limited to `max_version` and `ciphers` (the library's floor lowered, as an old
// client's would be): the ping's answer, or "" when the handshake fails.
std::string PingOverTLS(int port, int max_version, const char* ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // At a higher security level the client's own library could refuse the old versions and SHA-1
  // suites. Level 0 leaves the refusal to the server, which is what the test measures.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, max_version);
  // This list governs TLS 1.2 and earlier; TLS 1.3 suites are configured separately and keep their
  // defaults.
  SSL_CTX_set_cipher_list(ctx, ciphers);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A read waits at most 10 seconds, so a silent server fails the case instead of hanging the
  // test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      // "Connection: close" makes the server end the connection after its answer, which is what
      // ends the read loop below; a kept-alive connection would hold it until the timeout.
      const std::string ping = "GET /api/v1/ping HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, ping.data(), static_cast<int>(ping.size()));
      char buf[4096];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
  }
  // SSL_set_fd does not hand over ownership of the socket, so SSL_free leaves it open and it is
  // closed here on every path.
  close(fd);
  SSL_CTX_free(ctx);
  return answer;
}

// Six clients share four call threads, so calls have to queue and overlap. All shops use the same
// table name and the same row ids, so rows mixed up between shops would show in the counts.
TEST(HubServer, ShopsPushingAndPullingAtOnceAreEachServedWhole) {
  testing::TempDir dir;
  auto store = OpenSQLiteStore(dir.path());
  ASSERT_TRUE(store.has_value());
  constexpr int kShops = 6, kPushes = 8, kRows = 25;
  for (int s = 1; s <= kShops; ++s)
    ASSERT_TRUE((*store)->AddShop(Shop{s, "Loja", HashToken("tok" + std::to_string(s)), false}).has_value());
  Service service(**store);
  Monitor monitor;
  ServerOptions options;
  options.port = 0;
  options.threads = 4;
  options.monitor = &monitor;
  auto server = Server::Bind(service, options, nullptr);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::thread serving([&] { (*server)->Run(); });
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/api/v1";

  std::vector<std::thread> shops;
  std::atomic<int> failures{0};
  for (int s = 1; s <= kShops; ++s) {
    // The shop number is captured by value because the loop changes it while the threads run; the
    // rest is shared by reference and outlives the join.
    shops.emplace_back([&, s] {
      httpclient::Client client(std::chrono::seconds(30));
      const std::string who =
          fmt::format(R"("empresa_vok_codigo":{},"empresa_sync_token":"tok{}")", s, s);
      for (int p = 0; p < kPushes; ++p) {
        std::string rows;
        // Ids run on from push to push: push 0 sends 0 to 24, push 1 sends 25 to 49, push 7 sends
        // 175 to 199. None repeats, so each shop must end with 200 rows.
        for (int r = 0; r < kRows; ++r)
          rows += fmt::format(R"({}{{"id":{},"loja":{}}})", r == 0 ? "" : ",", p * kRows + r, s);
        auto push = client.PostEncoded(
            base + "/sync/push",
            fmt::format(R"({{{},"batches":[{{"table":"vendas","primary_key":"id","rows":[{}]}}]}})", who, rows));
        auto pull = client.PostEncoded(base + "/sync/pull",
                                       fmt::format(R"({{{},"table":"vendas","limit":1000}})", who));
        // A failed call has no status to read, so each result is tested before it is used.
        // Failures are counted here and checked on the main thread after the join.
        if (!push || push->status != 200 || !pull || pull->status != 200) ++failures;
      }
    });
  }
  for (auto& t : shops) t.join();
  (*server)->Stop();
  serving.join();
  server->reset();  // every connection ends with the server
  EXPECT_EQ(failures, 0);
  for (int s = 1; s <= kShops; ++s) {
    auto held = (*store)->Table(s, "vendas");
    ASSERT_TRUE(held.has_value() && held->has_value());
    EXPECT_EQ((*held)->rows, kPushes * kRows) << "loja " << s;
  }
  const std::string metrics = monitor.Prometheus({});
  // Six shops with eight pushes each make 48 calls, and at 25 rows a push 1200 rows stored. A lost
  // or doubled update under concurrency would change these totals.
  EXPECT_NE(metrics.find(fmt::format("ovrinhub_requests_total{{call=\"push\",status=\"200\"}} {}\n", kShops * kPushes)),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find(fmt::format("ovrinhub_rows_stored_total {}\n", kShops * kPushes * kRows)), std::string::npos);
  EXPECT_NE(metrics.find("ovrinhub_open_connections 0\n"), std::string::npos) << metrics;
}

TEST(HubServer, HTTPSSpeaksTLS12OrLaterWithoutTheSHA1CBCSuites) {
  testing::TempDir dir;
  auto store = OpenSQLiteStore(dir.path());
  ASSERT_TRUE(store.has_value());
  Service service(**store);
  ServerOptions options;
  options.port = 0;
  options.cert_file = dir.path() + "/cert.pem";
  options.key_file = dir.path() + "/key.pem";
  // Both files must exist before Bind, which reports a bad certificate or key as its error.
  WriteCertificate(options.cert_file, options.key_file);
  auto server = Server::Bind(service, options, nullptr);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::thread serving([&] { (*server)->Run(); });
  const int port = (*server)->port();
  struct Case {
    const char* name;
    int max_version;
    const char* ciphers;
    bool served;
  } cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, "DEFAULT", true},
      {"TLS 1.2 with AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"TLS 1.2 with a SHA-1 CBC suite", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {"TLS 1.1", TLS1_1_VERSION, "DEFAULT", false},
      {"TLS 1.0", TLS1_VERSION, "DEFAULT", false},
  };
  for (const auto& c : cases) {
    const std::string answer = PingOverTLS(port, c.max_version, c.ciphers);
    // A failed connection also gives an empty answer, so the two cases that must be served show
    // that the server is up and the refusals come from the TLS limits.
    EXPECT_EQ(answer.find("\"pong\":true") != std::string::npos, c.served) << c.name << ": " << answer;
  }
  (*server)->Stop();
  serving.join();

  options.key_file = options.cert_file;  // no key in it
  auto refused = Server::Bind(service, options, nullptr);
  ASSERT_FALSE(refused.has_value());
  // rfind from position 0 tests for a prefix; the reason after it comes from the system and is not
  // compared.
  EXPECT_EQ(refused.error().message().rfind("certificado ou chave inválidos: ", 0), 0u) << refused.error().message();
}

}  // namespace
}  // namespace ovrin::hub::front
