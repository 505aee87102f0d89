// The ping answer as the agent reads it: alive only for 200 with "pong" true; deletes only when
// alive.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "webapi/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const long status = data[0] < 200 ? 200 : 100 + data[0];
  const ovrin::httpclient::Response reply{status,
                                          std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
  const auto ping = ovrin::webapi::ReadPingAnswer(reply);
  if (ping.alive) OVRIN_FUZZ_CHECK(status == 200);
  if (ping.deletes) OVRIN_FUZZ_CHECK(ping.alive);
  return 0;
}
