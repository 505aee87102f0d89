// The connection text (PDO-style DSN) of the configuration: a host, a port and a database, or an
// error.
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto target = ovrin::config::parseMySQLDSN(std::string_view(reinterpret_cast<const char*>(data), size));
  if (target) OVRIN_FUZZ_CHECK(target->port <= 65535);
  return 0;
}
