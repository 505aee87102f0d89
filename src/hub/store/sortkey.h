#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

// Keys of stored rows as bytes whose byte order is the order of the pull: integers by value, text
// by its bytes (binary values, sent as "$SYNC$B64$" text, by their decoded bytes), composite keys
// column by column. Other numbers (decimals) order by their text. Both back ends compare the
// bytes as they are.
namespace ovrin::hub::store {

// The most bytes a key may take (the MariaDB back end's index limit).
inline constexpr size_t kMaxKeyBytes = 2048;

// The key of a row from its key values, in key order. Errors: "valor de chave não suportado (lista
// ou objeto)", "valor de chave não suportado (booleano)", "chave grande demais (mais de 2048
// bytes)".
[[nodiscard]] Result<std::string> EncodeKey(const std::vector<const base::RawJson*>& values);

// One value of a key as its bytes hold it: a text and the "$SYNC$B64$" form of the same bytes are
// one key, so both come back as bytes. Parts compare as their encodings do.
struct KeyPart {
  enum class Kind { kNull, kInt, kBigInt, kOtherNumber, kBytes };
  Kind kind = Kind::kNull;
  int64_t i = 0;     // kInt
  uint64_t u = 0;    // kBigInt: beyond the signed range
  std::string text;  // kOtherNumber: as written; kBytes: the bytes
  auto operator<=>(const KeyPart&) const = default;
};
// The values of an encoded key, for checks and messages. Error "chave armazenada ilegível" for
// bytes EncodeKey does not make.
[[nodiscard]] Result<std::vector<KeyPart>> DecodeKey(std::string_view bytes);

}  // namespace ovrin::hub::store
