/*
 * Checks the client side of the web API: the addresses derived from the configuration, the ping,
 * the judging of push answers, and the bodies sent. Tests that need a server start a FakeWeb on
 * this computer, give it an answer, call the function with a real Client and then look at the
 * result or at the request received. A lost connection is made by taking the port of a FakeWeb
 * that has already gone. Bodies and messages are compared whole where possible, so a change of
 * member order or wording shows up here.
 */
#include <gtest/gtest.h>

#include "tests/support/fake_web.h"
#include "webapi/addresses.h"
#include "webapi/answers.h"
#include "webapi/bodies.h"

namespace ovrin::webapi {
namespace {

using httpclient::Client;
using testing::Answer;
using testing::FakeWeb;

// A plain base gets /api/v1 added, and one that already ends in it, in any case and with slashes
// after it, does not. A base that ends in /sync/push is itself the push address. A push URL wins
// over the base and loses the spaces around it. The base keeps its spaces, so "/api/v1 " is not
// recognised as the ending and the full path is added after it.
TEST(Addresses, DerivedFromBaseOrPushUrl) {
  const std::string s = "https://api.exemplo";
  struct Case {
    std::string base, push_url, push, pull, schema;
  } cases[] = {
      {s, "", s + "/api/v1/sync/push", s + "/api/v1/sync/pull", s + "/api/v1/sync/pull/schema"},
      {s + "/loja/", "", s + "/loja/api/v1/sync/push", s + "/loja/api/v1/sync/pull",
       s + "/loja/api/v1/sync/pull/schema"},
      {s + "/API/V1//", "", s + "/API/V1/sync/push", s + "/API/V1/sync/pull", s + "/API/V1/sync/pull/schema"},
      {s + "/x/Sync/Push", "", s + "/x/Sync/Push", s + "/x/sync/pull", s + "/x/sync/pull/schema"},
      {"anything", " " + s + "/recebe.php ", s + "/recebe.php", s + "/recebe.php/../sync/pull",
       s + "/recebe.php/../sync/pull/schema"},
      {s + "/api/v1 ", "", s + "/api/v1 /api/v1/sync/push", s + "/api/v1 /api/v1/sync/pull",
       s + "/api/v1 /api/v1/sync/pull/schema"},
  };
  for (const auto& c : cases) {
    config::API api;
    api.BaseURL = c.base;
    api.PushURL = c.push_url;
    EXPECT_EQ(ResolvePushURL(api), c.push) << c.base;
    EXPECT_EQ(ResolvePullURL(api), c.pull) << c.base;
    EXPECT_EQ(ResolvePullSchemaURL(api), c.schema) << c.base;
  }
}

// Only the last /sync/push is taken off, in any case: "/sync/push/a/sync/push" leaves
// "/sync/push/a". An address without that ending loses just its trailing slashes.
TEST(Commands, ApiBaseFromPush) {
  struct Case {
    const char* push;
    const char* base;
  } cases[] = {
      {"https://h/api/v1/sync/push", "https://h/api/v1"},
      {"https://h/x/SYNC/Push", "https://h/x"},
      {"https://h/sync/push/a/sync/push", "https://h/sync/push/a"},
      {"https://h/recebe.php//", "https://h/recebe.php"},
  };
  for (const auto& c : cases) EXPECT_EQ(apiBaseFromPush(c.push), c.base) << c.push;
}

// Alive takes both a status of exactly 200 and a body object whose "pong" is the boolean true. The
// right body with 201 does not count, nor does the string "true".
TEST(Ping, AliveOnlyForPongTrue) {
  struct Case {
    const char* name;
    Answer answer;
    bool alive;
  } cases[] = {
      {"pong true", {200, R"({"pong":true})"}, true},
      {"pong string", {200, R"({"pong":"true"})"}, false},
      {"ok instead", {200, R"({"ok":true})"}, false},
      {"empty body", {200, ""}, false},
      {"array", {200, "[true]"}, false},
      {"not 200", {201, R"({"pong":true})"}, false},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the single request counted below belongs to this case alone.
    FakeWeb web;
    web.Always("/api/v1/ping", c.answer);
    Client client(std::chrono::seconds(5));
    PingResult r = PingOK(client, web.base() + "/api/v1/sync/push");
    EXPECT_EQ(r.alive, c.alive) << c.name;
    // The status and body are handed back whether or not the ping succeeded, so a caller can
    // report what did answer.
    EXPECT_EQ(r.status, c.answer.status) << c.name;
    EXPECT_EQ(r.body, c.answer.body) << c.name;
    ASSERT_EQ(web.requests().size(), 1u) << c.name;
    EXPECT_EQ(web.requests()[0].method, "GET");
    EXPECT_EQ(web.requests()[0].header("Accept"), "application/json");
  }
}

TEST(Ping, AddressWithoutPushEndingKeepsDotDot) {
  FakeWeb web;
  Client client(std::chrono::seconds(5));
  // The slashes at the end go first, then "/../ping" is added. The server sees the two dots in the
  // path, so the client must send the address without resolving them.
  PingOK(client, web.base() + "/recebe.php//");
  ASSERT_EQ(web.requests().size(), 1u);
  EXPECT_EQ(web.requests()[0].path, "/recebe.php/../ping");
  EXPECT_EQ(PingURL("https://h/x/Sync/Push"), "https://h/x/ping");
}

TEST(Reachability, MessageTexts) {
  const std::string push = "https://h/api/v1/sync/push";
  // With an empty body the message ends after the push address and has no "Resposta" line.
  EXPECT_EQ(ReachabilityMessage(push, 200, ""),
            "A API web não respondeu em https://h/api/v1/ping (HTTP 200).\n"
            "URL de envio: https://h/api/v1/sync/push\n");
  // Runs of white space fold to one space: the line break and two spaces after <html>, and the tab
  // after <body>. That leaves 14 characters before the x's, so the 200 shown are those 14 and 186
  // x's, followed by the ellipsis.
  std::string page = "<html>\n  <body>\t" + std::string(300, 'x') + "</body></html>";
  std::string msg = ReachabilityMessage(push, 503, page);
  std::string folded = "<html> <body> " + std::string(300, 'x');
  EXPECT_NE(msg.find("(HTTP 503)"), std::string::npos);
  EXPECT_NE(msg.find("Resposta: " + folded.substr(0, 200) + "…\n"), std::string::npos) << msg;
  // Exactly 200 characters is the edge: shown whole and without an ellipsis.
  std::string exact(200, 'y');
  EXPECT_NE(ReachabilityMessage(push, 500, exact).find("Resposta: " + exact + "\n"), std::string::npos);
  // The shown address replaces "/sync/push" with exact case only.
  EXPECT_EQ(ReachabilityMessage("https://h/x/Sync/Push", 0, "").substr(0, 51),
            "A API web não respondeu em https://h/x/Sync/Push (");
}

TEST(Ping, NoRouteIsStatusZeroWithTheTransportText) {
  Client client(std::chrono::milliseconds(300));
  int closed_port;
  {
    // The server lives only in this block. Once it is gone nothing listens on its port, and the
    // connection below is refused.
    FakeWeb web;
    closed_port = web.port();
  }
  PingResult ping = PingOK(client, "http://127.0.0.1:" + std::to_string(closed_port) + "/sync/push");
  EXPECT_FALSE(ping.alive);
  // Status 0 tells a failed connection from any HTTP answer; the body then holds the transport's
  // error text.
  EXPECT_EQ(ping.status, 0);
  // rfind from position 0 tests for a prefix, since the rest of the text varies with the port.
  EXPECT_EQ(ping.body.rfind("Failed to connect to 127.0.0.1", 0), 0u) << ping.body;
}

// 503 means paused whatever the body. Other statuses need a JSON object with the code
// "sync_paused" in exactly that case, so a 500 with the bare words is not a pause. A push is
// accepted only for an "ok" that is the boolean true.
TEST(Answers, PausedAccepted) {
  EXPECT_TRUE(isSyncPausedResponse(503, "x"));
  EXPECT_TRUE(isSyncPausedResponse(409, R"({"code":"sync_paused"})"));
  EXPECT_FALSE(isSyncPausedResponse(409, R"({"code":"SYNC_PAUSED"})"));
  EXPECT_FALSE(isSyncPausedResponse(500, "sync_paused"));
  EXPECT_TRUE(PushAccepted(R"({"ok":true,"x":1})"));
  EXPECT_FALSE(PushAccepted(R"({"ok":"true"})"));
  EXPECT_FALSE(PushAccepted("[true]"));
}

// The outcome depends on status and body together: 200 with "ok" false is refused, 409 with the
// paused code is a pause, and 429 asks to wait.
TEST(PostBatch, AnswersAreJudgedOnceForRowsAndDeletes) {
  struct Case {
    const char* name;
    Answer answer;
    Posted::Outcome outcome;
    std::string refusal;  // what the logs say of a paused or refused batch
  } cases[] = {
      {"accepted", {200, R"({"ok":true})"}, Posted::Outcome::kAccepted, ""},
      {"ok false", {200, R"({"ok":false,"error":"não"})"}, Posted::Outcome::kRefused,
       R"(resposta inesperada: {"ok":false,"error":"não"})"},
      {"not json", {201, "<html>"}, Posted::Outcome::kRefused, "resposta inesperada: <html>"},
      {"error with trailing line breaks", {500, "erro\r\n\r\n"}, Posted::Outcome::kRefused, "HTTP 500: erro"},
      {"lines inside", {500, "linha 1\nlinha 2\n"}, Posted::Outcome::kRefused, "HTTP 500: linha 1\\nlinha 2"},
      {"503", {503, "fora"}, Posted::Outcome::kPaused, "HTTP 503: fora"},
      {"wait", {429, "devagar", {}, {{"Retry-After", "7"}}}, Posted::Outcome::kWait, "HTTP 429: devagar"},
      {"paused code", {409, R"({"ok":false,"code":"sync_paused"})"}, Posted::Outcome::kPaused,
       R"(HTTP 409: {"ok":false,"code":"sync_paused"})"},
  };
  for (const auto& c : cases) {
    FakeWeb web;
    web.Always("/api/v1/sync/push", c.answer);
    Client client(std::chrono::seconds(5));
    Posted p = PostBatch(client, web.base() + "/api/v1/sync/push", "{}");
    EXPECT_EQ(p.outcome, c.outcome) << c.name;
    EXPECT_EQ(p.status, c.answer.status) << c.name;
    // Reason gives the body untouched, while Refusal makes one log line of it: line breaks at the
    // end are dropped and those inside are written as \n. Its start is "HTTP 500: " for an error
    // status and "resposta inesperada: " when a success status came with the wrong body.
    EXPECT_EQ(p.Reason(), c.answer.body) << c.name;
    if (c.outcome != Posted::Outcome::kAccepted) {
      EXPECT_EQ(p.Refusal(), c.refusal) << c.name;
    }
    // The wait is set only for the outcome that asks for one; for the others it must stay 0.
    EXPECT_EQ(p.wait.count(), c.outcome == Posted::Outcome::kWait ? 7 : 0) << c.name;
  }
  Client client(std::chrono::milliseconds(300));
  int closed_port;
  {
    // As in the ping test, the server is gone before the port is used.
    FakeWeb web;
    closed_port = web.port();
  }
  Posted lost = PostBatch(client, "http://127.0.0.1:" + std::to_string(closed_port) + "/sync/push", "{}");
  EXPECT_EQ(lost.outcome, Posted::Outcome::kTransport);
  ASSERT_TRUE(lost.error.has_value());
  EXPECT_TRUE(lost.error->Is(ErrorKind::kRefused)) << lost.error->message();
  // With no answer there is no body to give, so Reason falls back to the transport error's text.
  EXPECT_EQ(lost.Reason(), lost.error->message());
}

// Spaces around the number are allowed, and 0 is kept as 0. An empty value, a date, a negative or
// a fraction gives 60 seconds. 99999999 is read and held down to 3600, but the twenty-digit value
// does not fit in 64 bits, so it counts as unreadable and gives 60, not the maximum.
TEST(PostBatch, RetryAfterInSeconds) {
  struct Case {
    const char* value;
    int64_t seconds;
  } cases[] = {{"7", 7}, {" 0 ", 0}, {"", 60}, {"Wed, 21 Oct 2026 07:28:00 GMT", 60}, {"-3", 60},
               {"1.5", 60}, {"99999999", 3600}, {"99999999999999999999", 60}};
  for (const auto& c : cases) EXPECT_EQ(RetryAfter(c.value).count(), c.seconds) << c.value;
}

TEST(Bodies, ShopMembersInByteOrderInEveryBody) {
  // The quote inside the token shows that texts are escaped in each body below.
  const Credentials shop{7, "tk\"1"};
  EXPECT_EQ(CommandsListBody(shop), R"({"empresa_sync_token":"tk\"1","empresa_vok_codigo":7})");
  EXPECT_EQ(CommandDoneBody(shop, 3, false, "falhou: ç"),
            R"({"empresa_sync_token":"tk\"1","empresa_vok_codigo":7,"id":3,"ok":false,"resultado":"falhou: ç"})");
  EXPECT_EQ(SchemaBody(shop, "loja"), R"({"empresa_sync_token":"tk\"1","empresa_vok_codigo":7,"sync_origem":"loja"})");
  // A default RawJson as the cursor is written as null. The primary keys keep the order given,
  // while the members around them are sorted.
  EXPECT_EQ(PullPageBody(shop, "o", "vendas", 500, base::RawJson{}, {"a", "b"}),
            R"({"cursor":null,"empresa_sync_token":"tk\"1","empresa_vok_codigo":7,"limit":500,)"
            R"("primary_keys":["a","b"],"sync_origem":"o","table":"vendas"})");

  config::TableSpec t;
  t.Table = "itens";
  t.PrimaryKeys = {"pedido", "item"};
  // One cell of each kind used here: an integer, a text held as bytes, and a default value that is
  // written as null.
  db::Value one, text, none;
  one.kind = db::Value::Kind::kInt;
  one.i = 1;
  text.kind = db::Value::Kind::kBytes;
  text.bytes = "x";
  // The cells match the columns by position, pedido, item, b, but the row is written in byte order
  // as b, item, pedido. The list of primary keys stays in the table's order, and "primary_key"
  // repeats the first of them.
  EXPECT_EQ(PushBody(shop, "o", t, {"pedido", "item", "b"}, {{one, text, none}}, {}),
            R"({"batches":[{"primary_key":"pedido","primary_keys":["pedido","item"],)"
            R"("rows":[{"b":null,"item":"x","pedido":1}],"table":"itens"}],)"
            R"("empresa_sync_token":"tk\"1","empresa_vok_codigo":7,"sync_origem":"o"})");

  // A deleted key whose integer column holds no integer is left out, and said so.
  const std::vector<tracking::KeyColumn> key = {{"id", tracking::KeyKind::kInteger}, {"cod", tracking::KeyKind::kText}};
  // The values follow the key columns by position. "12" belongs to an integer column and travels
  // as the number 12; "x1" cannot be written as one.
  const std::vector<std::string> good = {"12", "a"}, bad = {"x1", "b"};
  std::vector<size_t> unsendable;
  EXPECT_EQ(DeletesBody(shop, "o", "t", key, {&good, &bad}, unsendable),
            R"({"empresa_sync_token":"tk\"1","empresa_vok_codigo":7,"keys":[{"cod":"a","id":12}],)"
            R"("sync_origem":"o","table":"t"})");
  // The positions count from 0 in the list passed in, so 1 is the second key. The caller learns
  // from them which deletes were not sent.
  EXPECT_EQ(unsendable, std::vector<size_t>{1});

  // The verification: keys as the arrays the rows' texts gave.
  VerifyRange open;
  // The digest of no rows is 32 zeros. It is still sent as a digest, which differs from none, the
  // mark of a comparison by count alone.
  open.digest = RangeDigest{}.Hex();
  VerifyRange leaf{.after = "[1,\"x\"]", .upto = "[2,\"y\"]", .rows = 1, .digest = std::string(32, 'a'),
                   .skip = {"[1,\"z\"]"}, .detail = true, .detail_after = "[1,\"y\"]"};
  // Open ends are written as null, but the members for detail appear only for the range that asks
  // for it. The key texts go in as JSON arrays and not as quoted strings, so the numbers in them
  // stay numbers.
  EXPECT_EQ(VerifyBody(shop, "o", t, {open, leaf}),
            R"({"empresa_sync_token":"tk\"1","empresa_vok_codigo":7,"faixas":[{"ate":null,"de":null,"ignorar":[],)"
            R"("linhas":0,"resumo":"00000000000000000000000000000000"},{"ate":[2,"y"],"de":[1,"x"],"detalhar":true,)"
            R"("detalhar_depois":[1,"y"],"ignorar":[[1,"z"]],"linhas":1,"resumo":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}],)"
            R"("primary_key":"pedido","primary_keys":["pedido","item"],"sync_origem":"o","table":"itens"})");

  // A row's text for its hash is the copy's text of the row the push sent, tracking left out.
  RowTexts texts({"pedido", "sinc_status", "item", "b"}, {}, {"pedido", "item"});
  std::string row, row_key;
  // The cells are in the order of the columns given above, so the second 1 belongs to sinc_status
  // and must not show in the text.
  texts.Row({one, one, text, none}, row);
  texts.Key({one, one, text, none}, row_key);
  EXPECT_EQ(row, R"({"b":null,"item":"x","pedido":1})");
  // The key follows the key list, pedido before item, although the row's text sorts item first.
  EXPECT_EQ(row_key, R"([1,"x"])");
}

}  // namespace
}  // namespace ovrin::webapi
