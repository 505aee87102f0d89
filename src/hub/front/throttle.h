#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Clients slowed down after failed credentials, by address, in memory: past `free` failures each
// one doubles the client's wait, 1 s, 2, 4... up to 60 s, during which its calls are not even
// looked at; failures are forgotten after 15 minutes without another. At most kMaxClients are
// remembered (those that failed longest ago go first). Safe to call from several threads.
namespace ovrin::hub::front {

class Throttle {
 public:
  static constexpr size_t kMaxClients = 10000;

  explicit Throttle(int free = 0) : free_(free) {}

  // Seconds `client` must still wait before its next call is looked at; 0 when none.
  int64_t WaitSeconds(const std::string& client, int64_t now_ms);
  // A call of `client` whose credentials were wrong.
  void Failed(const std::string& client, int64_t now_ms);
  // Forgets `client`'s failures (it signed in).
  void Forget(const std::string& client);

 private:
  struct Entry {
    int failures = 0;
    int64_t last_ms = 0, next_ms = 0;
  };
  const int free_;
  std::mutex mu_;
  std::map<std::string, Entry> clients_;
};

}  // namespace ovrin::hub::front
