// ovrinhub as its own process, tried as a stranger on the internet would: idle and slow
// connections, too many from one address, and bodies it must not read. Every client is a plain
// socket on loopback; every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/tempdir.h"

namespace ovrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Program(const std::string& name) {
  const std::string dir = platform::GetEnv("OVRIN_TEST_BIN_DIR");
  return (dir.empty() ? std::string("build/bin") : dir) + "/" + name;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A connection to the service from the loopback address `from` (127.0.0.1 to 127.255.255.254 all
// reach the machine itself, so each stands for another client); -1 when it cannot connect.
int Connect(int port, const std::string& from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &me.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What the server sends until it closes the connection or `wait` passes; `closed` says which.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds wait, bool* closed = nullptr) {
  std::string got;
  const auto end = Clock::now() + wait;
  if (closed) *closed = false;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1))) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// One request on a connection of its own; the whole answer.
std::string Ask(int port, const std::string& request, const std::string& from = "127.0.0.1") {
  int fd = Connect(port, from);
  if (fd < 0) return "";
  std::string answer;
  if (SendAll(fd, request)) answer = ReadUntilClosed(fd, 10s);
  close(fd);
  return answer;
}

const std::string kPing = "GET /api/v1/ping HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n";

// ovrinhub serving an empty data folder on a free port, with its log in a file.
class Hub {
 public:
  explicit Hub(std::vector<std::string> options) {
    port_ = FreePort();
    std::vector<std::string> argv = {Program("ovrinhub"), "serve", "-data", dir_.path() + "/dados",
                                     "-listen", "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), options.begin(), options.end());
    auto child = platform::Child::Start(argv, log_file());
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
    if (child) child_.emplace(std::move(*child));
    for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (Ask(port_, kPing).find("pong") != std::string::npos) return;
    }
    ADD_FAILURE() << "ovrinhub did not answer: " << Log();
  }
  int port() const { return port_; }
  std::string log_file() const { return dir_.path() + "/hub.log"; }
  std::string Log() const {
    std::ifstream in(log_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  std::optional<platform::Child> child_;
};

TEST(HubFront, IdleAndSlowClientsNeitherStopTheServiceNorStayForever) {
  Hub hub({"-max-per-client", "20", "-header-timeout", "3"});
  // 100 idle connections and 40 that send their headers a little at a time, from 7 addresses.
  std::vector<int> idle, slow;
  for (int i = 0; i < 100; ++i) idle.push_back(Connect(hub.port(), "127.0.0." + std::to_string(2 + i / 20)));
  for (int i = 0; i < 40; ++i) {
    slow.push_back(Connect(hub.port(), "127.0.1." + std::to_string(2 + i / 20)));
    ASSERT_GE(slow.back(), 0);
    SendAll(slow.back(), "POST /api/v1/sync/push HTTP/1.1\r\nHost: hub\r\n");
  }
  for (int fd : idle) ASSERT_GE(fd, 0);

  // The service answers others at once.
  EXPECT_NE(Ask(hub.port(), kPing).find("HTTP/1.1 200"), std::string::npos);
  // One more from an address at its cap is closed without a word; its neighbours still get in.
  EXPECT_EQ(Ask(hub.port(), kPing, "127.0.0.2"), "");
  EXPECT_NE(Ask(hub.port(), kPing, "127.0.0.9").find("HTTP/1.1 200"), std::string::npos);

  // Headers sent a byte every 200 ms do not hold a connection past the header deadline.
  size_t open = slow.size();
  std::vector<bool> gone(slow.size(), false);
  for (auto end = Clock::now() + 15s; open > 0 && Clock::now() < end;) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (gone[i]) continue;
      SendAll(slow[i], "X");
      bool closed = false;
      ReadUntilClosed(slow[i], 1ms, &closed);
      if (closed) {
        gone[i] = true;
        --open;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(open, 0u) << "slow connections still open past the header deadline";
  // The idle ones went too, and the place they held is free again.
  bool closed = false;
  ReadUntilClosed(idle.front(), 5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(Ask(hub.port(), kPing, "127.0.0.2").find("HTTP/1.1 200"), std::string::npos);
  for (int fd : idle) close(fd);
  for (int fd : slow) close(fd);
  const std::string log = hub.Log();
  EXPECT_NE(log.find("status=408 linhas=0 ms=0 motivo=cabeçalhos não concluídos no prazo"), std::string::npos) << log;
  EXPECT_NE(log.find("conexões recusadas acima dos limites"), std::string::npos) << log;
}

TEST(HubFront, BodiesTheServiceWillNotReadAreRefusedAndTheConnectionClosed) {
  Hub hub({"-max-body", "1048576"});
  const std::string head = "POST /api/v1/sync/push HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
    size_t chunked_bytes;  // then this much more body, in chunks of 64 KiB
    const char* status;
    const char* said;
  } cases[] = {
      {"compressed", head + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd", 0, "HTTP/1.1 415",
       "codificação de conteúdo não aceita: gzip; envie o corpo sem compressão"},
      {"compressed in transfer", head + "Transfer-Encoding: gzip, chunked\r\n\r\n", 0, "HTTP/1.1 415",
       "codificação de transferência não aceita: gzip, chunked"},
      {"declared too large", head + "Content-Length: 1048577\r\n\r\n", 0, "HTTP/1.1 413",
       "corpo grande demais (limite de 1048576 bytes)"},
      {"chunked past the limit", head + "Transfer-Encoding: chunked\r\n\r\n", 64u << 20, "HTTP/1.1 413",
       "corpo grande demais (limite de 1048576 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(hub.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.request));
    std::string answer;
    bool closed = false;
    // A chunked body is sent until the service answers (or stops reading); never all 64 MiB.
    const std::string chunk = "10000\r\n" + std::string(65536, ' ') + "\r\n";
    for (size_t sent = 0; sent < c.chunked_bytes && answer.empty() && !closed; sent += 65536) {
      if (!SendAll(fd, chunk)) break;
      answer += ReadUntilClosed(fd, 1ms, &closed);
    }
    if (!closed) answer += ReadUntilClosed(fd, 10s, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.substr(0, 12), c.status) << answer;
    EXPECT_NE(answer.find(c.said), std::string::npos) << answer;
  }
  // The service goes on.
  EXPECT_NE(Ask(hub.port(), kPing).find("HTTP/1.1 200"), std::string::npos);
}

// Memory that runs out while a body is read answers 503, and the service goes on. The allocation is
// made to fail by the address sanitizer of the test build: allocations over 16 MiB get nothing. A
// 14.6 MB text member takes the body (under the cap) and a reader stack that grows past it.
TEST(HubFront, MemoryThatRunsOutAnswers503AndTheServiceGoesOn) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the address sanitizer's allocation cap (the test build has it)";
#else
  const std::string before = platform::GetEnv("ASAN_OPTIONS");
  platform::SetEnv("ASAN_OPTIONS", (before.empty() ? "" : before + ":") +
                                       "allocator_may_return_null=1:max_allocation_size_mb=16");
  Hub hub({});
  platform::SetEnv("ASAN_OPTIONS", before);
  const std::string body =
      R"({"empresa_vok_codigo":7,"empresa_sync_token":"x","lixo":")" + std::string(14600000, 'x') + "\"}";
  const std::string answer = Ask(hub.port(), "POST /api/v1/sync/push HTTP/1.1\r\nHost: hub\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer.substr(0, 300);
  EXPECT_NE(answer.find("serviço sem memória no momento; tente novamente mais tarde"), std::string::npos);
  EXPECT_NE(Ask(hub.port(), kPing).find("HTTP/1.1 200"), std::string::npos) << hub.Log();
#endif
}

}  // namespace
}  // namespace ovrin
