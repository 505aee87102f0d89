#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "hub/calls/service.h"
#include "hub/store/store.h"

// ovrinhub as a running service: the shops' listener with the calls, and on a listener of its own
// the support desk's pages and metrics, until the process is told to stop.
namespace ovrin::hub {

// What `ovrinhub serve` is given; the defaults are its flags' defaults.
struct ServeOptions {
  std::string listen = "127.0.0.1:8080";  // HOST:PORT of the shops' listener
  std::string admin_listen;               // HOST:PORT or PORT of the support pages; empty: none
  std::string cert, key;                  // PEM files: HTTPS on both listeners
  int64_t max_body = static_cast<int64_t>(calls::kDefaultMaxBody);
  int64_t max_row = static_cast<int64_t>(calls::kDefaultMaxRow);
  int64_t max_tables = static_cast<int64_t>(calls::kDefaultMaxTables);  // per shop; 0: no limit
  int64_t max_connections = 1000, max_per_client = 50;
  int64_t header_timeout = 10, request_timeout = 120;  // seconds
  int64_t silent_after = 60;                           // minutes
  // Each shop's share per second (0: no limit); `ovrinhub limit` sets a shop's own.
  int64_t shop_rows_per_second = 100000, shop_requests_per_second = 100;
  bool trust_proxy = false;
  // The support listener may be off the loopback without -cert/-key: a proxy in front of it
  // speaks TLS to the desk.
  bool admin_behind_tls_proxy = false;
};

// Serves `store` until SIGINT or SIGTERM, logging one line per request to standard error. Errors:
// options out of range or an address that does not parse ("endereço inválido em -listen ..."), a
// support listener off the loopback without TLS ("-admin-listen fora do loopback exige ..."),
// a listener that cannot be bound. Blocks for the service's life.
[[nodiscard]] Status Serve(store::Store& store, const ServeOptions& options);

}  // namespace ovrin::hub
