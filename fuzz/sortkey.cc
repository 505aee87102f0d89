// The service's key encoding: a key's bytes give its values back, and two keys' bytes compare as
// their values do (integers by value, bigger-than-signed integers after them, other numbers by
// their text, texts and "$SYNC$B64$" values by their bytes; composite keys column by column).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>

#include "base/rawjson.h"
#include "cipher/cipher.h"
#include "fuzz/fuzz_util.h"
#include "hub/store/sortkey.h"

namespace {

using ovrin::base::RawJson;
using ovrin::hub::store::KeyPart;

// A key value and what it must decode to.
std::pair<RawJson, KeyPart> Value(FuzzedDataProvider& in) {
  KeyPart part;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return {RawJson{}, part};
    case 1: {
      part.kind = KeyPart::Kind::kInt;
      part.i = in.ConsumeIntegral<int64_t>();
      return {RawJson::Number(std::to_string(part.i)), part};
    }
    case 2: {
      part.kind = KeyPart::Kind::kBigInt;
      part.u = in.ConsumeIntegralInRange<uint64_t>(uint64_t{1} << 63, UINT64_MAX);
      return {RawJson::Number(std::to_string(part.u)), part};
    }
    case 3: {
      part.kind = KeyPart::Kind::kOtherNumber;
      part.text = std::to_string(in.ConsumeIntegralInRange(-999, 999)) + "." +
                  std::to_string(in.ConsumeIntegralInRange(0, 99999));
      return {RawJson::Number(part.text), part};
    }
    case 4: {
      part.kind = KeyPart::Kind::kBytes;
      part.text = in.ConsumeRandomLengthString(64);
      RawJson v = RawJson::String(part.text);
      // A text that happens to be the marked form is the bytes it stands for.
      if (part.text.starts_with("$SYNC$B64$")) {
        if (auto bytes = ovrin::cipher::Base64Decode(std::string_view(part.text).substr(10)))
          part.text = *bytes;
      }
      return {std::move(v), part};
    }
    default: {
      part.kind = KeyPart::Kind::kBytes;
      part.text = in.ConsumeRandomLengthString(64);
      return {RawJson::String("$SYNC$B64$" + ovrin::cipher::Base64Encode(part.text)), part};
    }
  }
}

std::pair<std::string, std::vector<KeyPart>> Key(FuzzedDataProvider& in, size_t columns) {
  std::vector<RawJson> values;
  std::vector<KeyPart> parts;
  for (size_t i = 0; i < columns; ++i) {
    auto [v, p] = Value(in);
    values.push_back(std::move(v));
    parts.push_back(std::move(p));
  }
  std::vector<const RawJson*> pointers;
  for (const auto& v : values) pointers.push_back(&v);
  auto encoded = ovrin::hub::store::EncodeKey(pointers);
  if (!encoded) return {"", {}};  // too large
  auto decoded = ovrin::hub::store::DecodeKey(*encoded);
  OVRIN_FUZZ_CHECK(decoded.has_value());
  OVRIN_FUZZ_CHECK(*decoded == parts);
  return {*encoded, parts};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t columns = in.ConsumeIntegralInRange<size_t>(1, 3);
  auto [a, pa] = Key(in, columns);
  auto [b, pb] = Key(in, columns);
  if (!a.empty() && !b.empty()) {
    // std::string compares bytes as unsigned, as both back ends do.
    OVRIN_FUZZ_CHECK((a < b) == (pa < pb));
    OVRIN_FUZZ_CHECK((a == b) == (pa == pb));
  }
  // Bytes from outside (a stored key read back) decode or fail, never crash.
  (void)ovrin::hub::store::DecodeKey(in.ConsumeRemainingBytesAsString());
  return 0;
}
