// The push answer as the agent reads it: accepted, paused, or refused, for every status.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "webapi/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long status = 100 + (data[0] | (data[1] << 8)) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const bool paused = ovrin::webapi::isSyncPausedResponse(status, body);
  if (status == 503) OVRIN_FUZZ_CHECK(paused);
  (void)ovrin::webapi::PushAccepted(body);
  return 0;
}
