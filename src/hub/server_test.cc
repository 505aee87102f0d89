/*
 * Runs a real server on the loopback, over a SQLite store in a temporary directory, and sends it
 * three requests: a push over the size limit, a good push and a pull with a wrong token. It checks
 * the answers first and then, with the server stopped, the three log lines they left.
 */
#include "hub/server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "httpclient/httpclient.h"
#include "tests/support/tempdir.h"

namespace ovrin::hub {
namespace {

TEST(HubServer, OversizedBodiesAreRefusedAndTheLogNeverHoldsATokenOrABody) {
  testing::TempDir dir;
  auto store = OpenSQLiteStore(dir.path());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->AddShop(Shop{7, "Loja", HashToken("tok-secreto"), false}).has_value());
  Service service(**store);
  ServerOptions options;
  // Port 0 takes a free port, so the test does not depend on one being unused.
  options.port = 0;
  options.max_body = 4096;
  std::mutex mu;
  std::vector<std::string> lines;
  auto server = Server::Bind(service, options, [&](const std::string& l) {
    // The log function runs on the serving threads, hence the lock.
    std::lock_guard lock(mu);
    lines.push_back(l);
  });
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::thread serving([&] { (*server)->Run(); });
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());

  {
    httpclient::Client client(std::chrono::seconds(10));
    // 10000 bytes against a limit of 4096: the HTTP layer refuses it, so the log line below has no
    // shop.
    auto big = client.PostEncoded(base + "/api/v1/sync/push", std::string(10000, ' '));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, R"J({"ok":false,"error":"corpo grande demais (limite de 4096 bytes)"})J");
    auto push = client.PostEncoded(
        base + "/api/v1/sync/push",
        R"({"empresa_vok_codigo":7,"empresa_sync_token":"tok-secreto","batches":[{"table":"t","primary_key":"id","rows":[{"id":1,"x":"conteudo"}]}]})");
    ASSERT_TRUE(push.has_value());
    EXPECT_EQ(push->status, 200) << push->body;
    // The shop exists and the token is wrong; the answer does not tell which of the two failed,
    // while the log still names shop 7.
    auto wrong = client.PostEncoded(base + "/api/v1/sync/pull",
                                    R"({"empresa_vok_codigo":7,"empresa_sync_token":"chute"})");
    EXPECT_EQ(wrong->status, 401);
    EXPECT_EQ(wrong->body, R"({"ok":false,"error":"loja ou token inválido"})");
  }  // the client's connection closes: a kept-alive one would hold the server's stop for seconds
  (*server)->Stop();
  // Once Run() has returned, no more lines are expected and the vector can be read.
  serving.join();

  std::lock_guard lock(mu);
  // An ASSERT, because the checks below index the lines.
  ASSERT_EQ(lines.size(), 3u);
  // Compared up to " ms=", as the time varies from run to run.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" ms=")), "cliente=127.0.0.1 loja=- chamada=push status=413 linhas=0");
  EXPECT_EQ(lines[1].substr(0, lines[1].find(" ms=")), "cliente=127.0.0.1 loja=7 chamada=push status=200 linhas=1");
  EXPECT_EQ(lines[2].substr(0, lines[2].find(" ms=")), "cliente=127.0.0.1 loja=7 chamada=pull status=401 linhas=0");
  // A refusal says why, as the shop was told.
  EXPECT_NE(lines[0].find(" motivo=corpo grande demais (limite de 4096 bytes)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find(" motivo=loja ou token inválido"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[1].find("motivo="), std::string::npos) << lines[1];
  // Neither the right token, the guessed one nor the row's content may show up in a log line.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("tok-secreto"), std::string::npos);
    EXPECT_EQ(l.find("chute"), std::string::npos);
    EXPECT_EQ(l.find("conteudo"), std::string::npos);
  }
}

}  // namespace
}  // namespace ovrin::hub
