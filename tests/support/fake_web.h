#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace ovrin::testing {

// One scripted answer of the fake web service.
struct Answer {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Answer(int status_ = 200, std::string body_ = {}, std::chrono::milliseconds delay_ = {}, Headers headers_ = {})
      : status(status_), body(std::move(body_)), delay(delay_), headers(std::move(headers_)) {}
  int status;
  std::string body;
  std::chrono::milliseconds delay;
  Headers headers;  // sent besides the content type
};

// A request as the fake service received it.
struct Recorded {
  std::string method;
  std::string path;  // the target as sent, "/../" segments included
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const;  // first value, case-insensitive; "" if none
};

// An in-process HTTP server on 127.0.0.1 with a free port, answering from a per-path script and
// recording every request. Unscripted paths answer 404. Stops on destruction.
class FakeWeb {
 public:
  FakeWeb();
  ~FakeWeb();

  // "http://127.0.0.1:PORT"
  std::string base() const;
  int port() const { return port_; }

  // Every request to `path` gets `answer` (replacing earlier scripts for the path).
  void Always(const std::string& path, Answer answer);
  // The next requests to `path` get these answers in turn; the last one then stays.
  void Sequence(const std::string& path, std::vector<Answer> answers);
  // Every request to `path` is answered by `fn` (which may be called from several threads at
  // once); takes precedence over scripted answers.
  void Handle(const std::string& path, std::function<Answer(const Recorded&)> fn);
  // Stops recording requests (a long run of many pages).
  void StopRecording() { record_ = false; }
  // Answers with a content type that the server library does not compress, as a server that
  // leaves compression off does (a benchmark's pages would otherwise cost seconds of brotli).
  void ServeUncompressed() { uncompressed_ = true; }

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& path) const;

 private:
  Answer Next(const std::string& path);
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Answer>> script_;
  std::map<std::string, std::function<Answer(const Recorded&)>> handlers_;
  std::atomic<bool> record_{true};
  std::atomic<bool> uncompressed_{false};
  std::vector<Recorded> log_;
};

}  // namespace ovrin::testing
