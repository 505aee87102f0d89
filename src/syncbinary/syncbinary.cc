/*
 * Converts column bytes to text that JSON can carry, and turns received JSON cells back into
 * parameters to bind. Encoding adds kMarker plus base64 where plain text will not do, and decoding
 * looks for that prefix before it considers the column kind. DecodeCell takes a parsed base::Json
 * and leaves non-string values to Scalar, while DecodeRawCell takes a base::RawJson and passes the
 * number's text to DecodeNumber. The functions share no state beyond the kMarker constant.
 */
#include "syncbinary/syncbinary.h"

#include <charconv>

#include "base/text.h"
#include "cipher/cipher.h"

namespace ovrin::syncbinary {

std::string EncodeBytes(std::string_view bytes) {
  if (bytes.empty() || base::ValidUTF8(bytes)) return std::string(bytes);
  return std::string(kMarker) + cipher::Base64Encode(bytes);
}

std::string EncodeCell(std::string_view bytes, bool byte_column) {
  if (!byte_column) return EncodeBytes(bytes);
  // Empty bytes go out without a marker; DecodeCell in a byte column still turns "" into empty
  // Bytes.
  if (bytes.empty()) return "";
  return std::string(kMarker) + cipher::Base64Encode(bytes);
}

namespace {

db::Param Scalar(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return db::Param::Null();
    case base::Json::value_t::boolean:
      return db::Param::Int(v.get<bool>() ? 1 : 0);
    case base::Json::value_t::number_integer:
      return db::Param::Int(v.get<int64_t>());
    case base::Json::value_t::number_unsigned:
      return db::Param::UInt(v.get<uint64_t>());
    case base::Json::value_t::number_float:
      return db::Param::Double(v.get<double>());
    case base::Json::value_t::string:
      return db::Param::Text(v.get<std::string>());
    case base::Json::value_t::binary: {
      const auto& b = v.get_binary();
      return db::Param::Bytes(std::string(b.begin(), b.end()));
    }
    default:
      return db::Param::Text(base::WriteJSON(v));  // arrays and objects as their JSON text
  }
}

}  // namespace

db::Param DecodeCell(const base::Json& value, bool byte_column) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() >= kMarker.size() && std::string_view(s).substr(0, kMarker.size()) == kMarker) {
      if (auto bytes = cipher::Base64Decode(std::string_view(s).substr(kMarker.size()))) {
        return db::Param::Bytes(std::move(*bytes));
      }
      // Marked text whose base64 fails to decode is bound whole, marker included, as Text, even in
      // a byte column.
      return db::Param::Text(s);
    }
    if (byte_column) return db::Param::Bytes(s);
  }
  return Scalar(value);
}

db::Param DecodeNumber(std::string_view t) {
  const char* end = t.data() + t.size();
  int64_t i = 0;
  // The r.ptr == end test demands that the whole text was consumed: "1.5" parses as 1 but stops at
  // the point, so it ends up as Text.
  if (auto r = std::from_chars(t.data(), end, i); r.ec == std::errc() && r.ptr == end) return db::Param::Int(i);
  uint64_t u = 0;
  // Reached by integers above the int64_t range: 9223372036854775808 becomes UInt, while
  // 18446744073709551616 overflows here too and stays text.
  if (auto r = std::from_chars(t.data(), end, u); r.ec == std::errc() && r.ptr == end) return db::Param::UInt(u);
  return db::Param::Text(std::string(t));
}

Result<db::Param> DecodeRawCell(const base::RawJson& value, bool byte_column) {
  using K = base::RawJson::Kind;
  switch (value.kind) {
    case K::kNull:
      return db::Param::Null();
    case K::kBool:
      return db::Param::Int(value.boolean ? 1 : 0);
    case K::kNumber:
      return DecodeNumber(value.text);
    case K::kString: {
      std::string_view s = value.text;
      // substr clamps the count, so a string shorter than the marker just compares unequal.
      if (s.substr(0, kMarker.size()) == kMarker) {
        if (auto bytes = cipher::Base64Decode(s.substr(kMarker.size())))
          return db::Param::Bytes(std::move(*bytes));
        return db::Param::Text(value.text);
      }
      if (byte_column) return db::Param::Bytes(value.text);
      return db::Param::Text(value.text);
    }
    case K::kArray:
    case K::kObject:
      break;
  }
  return Fail("valor JSON não suportado (lista ou objeto)", ErrorKind::kInvalid);
}

Result<db::Param> DecodeRawCell(base::RawJson&& value, bool byte_column) {
  // Only unmarked strings can give up their buffer; marked ones need decoding and go to the const
  // overload below.
  if (value.kind == base::RawJson::Kind::kString && !std::string_view(value.text).starts_with(kMarker)) {
    if (byte_column) return db::Param::Bytes(std::move(value.text));
    return db::Param::Text(std::move(value.text));
  }
  return DecodeRawCell(static_cast<const base::RawJson&>(value), byte_column);
}

}  // namespace ovrin::syncbinary
