// The verification's answer as the agent reads it: one range per range asked, each listing at most
// the rows an answer may list, and "mais" only after rows; a lying service gets an error, never a
// loop or a crash. The first byte says how many ranges were asked.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "webapi/protocol.h"
#include "webapi/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t expected = 1 + data[0] % 4;
  auto answer = ovrin::webapi::ReadVerifyAnswer(
      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), expected);
  if (!answer) return 0;
  OVRIN_FUZZ_CHECK(answer->size() == expected);
  for (const auto& range : *answer) {
    OVRIN_FUZZ_CHECK(range.rows >= 0);
    OVRIN_FUZZ_CHECK(range.detail.size() <= ovrin::webapi::kMaxVerifyDetail);
    if (range.more) OVRIN_FUZZ_CHECK(!range.detail.empty());
    for (const auto& [key, hash] : range.detail) {
      OVRIN_FUZZ_CHECK(key.starts_with('[') && key.ends_with(']'));
      OVRIN_FUZZ_CHECK(hash.size() == 32);
    }
  }
  return 0;
}
