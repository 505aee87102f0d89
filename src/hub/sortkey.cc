#include "hub/sortkey.h"

#include <charconv>
#include <cstdint>

#include "cipher/cipher.h"

namespace ovrin::hub {

namespace {

// Tags order the kinds of value among themselves: null, integers, integers beyond the signed
// range, other numbers, text.
constexpr char kNull = 0x01;
constexpr char kInt = 0x10;
constexpr char kBigInt = 0x11;
constexpr char kOtherNumber = 0x12;
constexpr char kText = 0x20;

void AppendBigEndian(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Variable-length bytes keep their order inside a composite key: each 0x00 becomes 0x00 0xFF and
// the end is 0x00 0x01, below any continuation.
void AppendEscaped(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    out += c;
    if (c == '\0') out += '\xFF';
  }
  out += '\0';
  out += '\x01';
}

}  // namespace

Result<std::string> EncodeKey(const std::vector<const base::RawJson*>& values) {
  using K = base::RawJson::Kind;
  std::string out;
  for (const base::RawJson* v : values) {
    switch (v->kind) {
      case K::kNull:
        out += kNull;
        break;
      case K::kBool:
        // No column of the shop's database reads as a boolean; taken as 0 or 1 it would be the
        // same key as a number.
        return Fail("valor de chave não suportado (booleano)", ErrorKind::kInvalid);
      case K::kNumber: {
        const char* end = v->text.data() + v->text.size();
        int64_t i = 0;
        uint64_t u = 0;
        if (auto r = std::from_chars(v->text.data(), end, i); r.ec == std::errc() && r.ptr == end) {
          out += kInt;
          AppendBigEndian(out, static_cast<uint64_t>(i) ^ (uint64_t{1} << 63));
        } else if (auto r2 = std::from_chars(v->text.data(), end, u); r2.ec == std::errc() && r2.ptr == end) {
          out += kBigInt;
          AppendBigEndian(out, u);
        } else {
          out += kOtherNumber;
          AppendEscaped(out, v->text);
        }
        break;
      }
      case K::kString: {
        out += kText;
        std::string_view text = v->text;
        if (text.starts_with("$SYNC$B64$")) {
          if (auto bytes = cipher::Base64Decode(text.substr(10))) {
            AppendEscaped(out, *bytes);
            break;
          }
        }
        AppendEscaped(out, text);
        break;
      }
      case K::kArray:
      case K::kObject:
        return Fail("valor de chave não suportado (lista ou objeto)", ErrorKind::kInvalid);
    }
  }
  if (out.size() > kMaxKeyBytes) return Fail("chave grande demais (mais de 2048 bytes)", ErrorKind::kInvalid);
  return out;
}

}  // namespace ovrin::hub
