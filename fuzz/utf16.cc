// UTF-8 and UTF-16, as every text crosses the Windows edge: valid UTF-8 goes there and back
// unchanged; any bytes give valid UTF-8 back; any UTF-16 (unpaired surrogates included) gives
// valid UTF-8, and UTF-16 without unpaired surrogates comes back unchanged.
#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovrin::base;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = UTF8ToUTF16(bytes);
  const std::string back = UTF16ToUTF8(wide);
  OVRIN_FUZZ_CHECK(ValidUTF8(back));
  if (ValidUTF8(bytes))
    OVRIN_FUZZ_CHECK(back == bytes);
  else
    OVRIN_FUZZ_CHECK(back == ToValidUTF8(bytes));

  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  const std::string narrow = UTF16ToUTF8(units);
  OVRIN_FUZZ_CHECK(ValidUTF8(narrow));
  bool paired = true;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      paired = false;
    }
  }
  if (paired) OVRIN_FUZZ_CHECK(UTF8ToUTF16(narrow) == units);
  return 0;
}
