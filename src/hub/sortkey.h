#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

// Keys of stored rows as bytes whose byte order is the order of the pull: integers by value, text
// by its bytes (binary values, sent as "$SYNC$B64$" text, by their decoded bytes), composite keys
// column by column. Other numbers (decimals) order by their text. Both back ends compare the
// bytes as they are.
namespace ovrin::hub {

// The most bytes a key may take (the MariaDB back end's index limit).
inline constexpr size_t kMaxKeyBytes = 2048;

// The key of a row from its key values, in key order. Errors: "valor de chave não suportado (lista
// ou objeto)", "valor de chave não suportado (booleano)", "chave grande demais (mais de 2048
// bytes)".
[[nodiscard]] Result<std::string> EncodeKey(const std::vector<const base::RawJson*>& values);

}  // namespace ovrin::hub
