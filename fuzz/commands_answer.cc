// The list of remote commands as the tray agent reads it: commands with an identifier and a type,
// or an error in words, for every status.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "webapi/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const long status = data[0] < 128 ? 200 : 100 + data[0];
  const ovrin::httpclient::Response reply{status,
                                          std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
  auto commands = ovrin::webapi::DecodePendingCommands(reply);
  if (commands)
    OVRIN_FUZZ_CHECK(status >= 200 && status <= 299);
  else
    OVRIN_FUZZ_CHECK(!commands.error().message().empty());
  return 0;
}
