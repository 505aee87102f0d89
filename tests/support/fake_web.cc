/*
 * Runs an httplib server on a background thread and sends GET and POST on any path through one
 * handler. The handler logs the request, then answers with the function set for the path or,
 * failing that, with the next scripted answer. mu_ guards the log, the functions and the scripts,
 * because httplib serves connections on several threads while a test may change or read them.
 */
#include "tests/support/fake_web.h"

#include <httplib.h>

#include <strings.h>

namespace ovrin::testing {

std::string Recorded::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

FakeWeb::FakeWeb() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded rec{req.method, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    // Only the lookup drops the query: "/a?x=1" finds the script of "/a" but is logged whole, so
    // requests_to("/a") leaves it out.
    std::string path = req.target.substr(0, req.target.find('?'));
    std::function<Answer(const Recorded&)> fn;
    {
      // Released before answering, because Next locks mu_ itself and fn, a copy, may take long.
      std::lock_guard<std::mutex> guard(mu_);
      if (record_) log_.push_back(rec);
      if (auto it = handlers_.find(path); it != handlers_.end()) fn = it->second;
    }
    Answer a = fn ? fn(rec) : Next(path);
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    res.set_content(a.body, uncompressed_ ? "application/octet-stream" : "application/json");
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  // Binding before the thread starts fixes port_, so base() is valid once the constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeWeb::Handle(const std::string& path, std::function<Answer(const Recorded&)> fn) {
  std::lock_guard<std::mutex> guard(mu_);
  handlers_[path] = std::move(fn);
}

FakeWeb::~FakeWeb() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeWeb::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeWeb::Always(const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> guard(mu_);
  script_[path] = {std::move(answer)};
}

void FakeWeb::Sequence(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard<std::mutex> guard(mu_);
  script_[path] = std::deque<Answer>(answers.begin(), answers.end());
}

Answer FakeWeb::Next(const std::string& path) {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = script_.find(path);
  if (it == script_.end() || it->second.empty()) return Answer{404, R"({"error":"not found"})"};
  Answer a = it->second.front();
  // The last answer is never removed: A, B serves A, B, B. An empty sequence gets the 404 above.
  if (it->second.size() > 1) it->second.pop_front();
  return a;
}

std::vector<Recorded> FakeWeb::requests() const {
  std::lock_guard<std::mutex> guard(mu_);
  return log_;
}

std::vector<Recorded> FakeWeb::requests_to(const std::string& path) const {
  std::vector<Recorded> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace ovrin::testing
