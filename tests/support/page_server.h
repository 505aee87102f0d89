#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/rawjson.h"
#include "tests/support/fake_web.h"

// A web service's copy of a shop's tables, served from memory to the restore through the fake web
// service: the structure, and the rows page by page with cursors of its own ({"pos": N}); it also
// continues after the agent's local-resume cursor ({key: largest local key}). The tables do not
// change while it serves them.
namespace ovrin::testing {

struct SourceTable {
  std::string name;
  std::vector<std::string> keys;
  std::string create_sql;
  std::vector<base::RawJson> rows;  // in key order
};

class PageServer {
 public:
  // Answers "/api/v1/ping", "/api/v1/sync/pull/schema" and "/api/v1/sync/pull" on `web`. Each
  // page waits `page_delay` before it is answered.
  PageServer(FakeWeb& web, std::vector<SourceTable> tables,
             std::chrono::milliseconds page_delay = std::chrono::milliseconds(0));

 private:
  Answer Pull(const Recorded& request) const;
  std::vector<SourceTable> tables_;
  std::chrono::milliseconds delay_;
  // Each page is written once and kept, so that serving it again costs the machine little: the
  // benchmarks measure the program, not this server.
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> answers_;
};

}  // namespace ovrin::testing
