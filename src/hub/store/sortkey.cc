#include "hub/store/sortkey.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "cipher/cipher.h"

namespace ovrin::hub::store {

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

// The bytes AppendEscaped wrote at the front of `in`, which it consumes; nothing when malformed.
std::optional<std::string> TakeEscaped(std::string_view& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\0') {
      out += in[i];
      continue;
    }
    if (i + 1 >= in.size()) return std::nullopt;
    if (in[i + 1] == '\xFF') {
      out += '\0';
      ++i;
    } else if (in[i + 1] == '\x01') {
      in.remove_prefix(i + 2);
      return out;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

uint64_t TakeBigEndian(std::string_view& in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  in.remove_prefix(8);
  return v;
}

}  // namespace

Result<std::vector<KeyPart>> DecodeKey(std::string_view in) {
  auto bad = [] { return Fail("chave armazenada ilegível", ErrorKind::kInvalid); };
  std::vector<KeyPart> out;
  while (!in.empty()) {
    const char tag = in.front();
    in.remove_prefix(1);
    KeyPart part;
    switch (tag) {
      case kNull:
        break;
      case kInt:
      case kBigInt: {
        if (in.size() < 8) return bad();
        const uint64_t v = TakeBigEndian(in);
        if (tag == kInt) {
          part.kind = KeyPart::Kind::kInt;
          part.i = static_cast<int64_t>(v ^ (uint64_t{1} << 63));
        } else {
          // Only values past the signed range are written so.
          if (v <= static_cast<uint64_t>(INT64_MAX)) return bad();
          part.kind = KeyPart::Kind::kBigInt;
          part.u = v;
        }
        break;
      }
      case kOtherNumber:
      case kText: {
        auto bytes = TakeEscaped(in);
        if (!bytes) return bad();
        part.kind = tag == kText ? KeyPart::Kind::kBytes : KeyPart::Kind::kOtherNumber;
        part.text = std::move(*bytes);
        break;
      }
      default:
        return bad();
    }
    out.push_back(std::move(part));
  }
  return out;
}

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

}  // namespace ovrin::hub::store
