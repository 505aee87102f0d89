// The JSON tree with numbers kept as written: whatever it reads, written out and read again, is the
// same tree (numbers, strings and member order exactly).
#include <cstddef>
#include <cstdint>

#include "base/rawjson.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ovrin::base::ParseRawJSON;
  auto tree = ParseRawJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tree) return 0;
  const std::string written = ovrin::base::WriteRawJSON(*tree, false);
  auto again = ParseRawJSON(written);
  OVRIN_FUZZ_CHECK(again.has_value());
  OVRIN_FUZZ_CHECK(*again == *tree);
  // Sorted members: written twice, the same text.
  const std::string sorted = ovrin::base::WriteRawJSON(*tree, true);
  auto resorted = ParseRawJSON(sorted);
  OVRIN_FUZZ_CHECK(resorted.has_value() && ovrin::base::WriteRawJSON(*resorted, true) == sorted);
  return 0;
}
