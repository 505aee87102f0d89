#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/rawjson.h"
#include "db/session.h"

// The marked text form in which raw bytes travel in JSON: "$SYNC$B64$" + standard base64.
namespace ovrin::syncbinary {

inline constexpr std::string_view kMarker = "$SYNC$B64$";

// Empty or valid UTF-8 bytes unchanged; anything else as marker + base64.
std::string EncodeBytes(std::string_view bytes);

// For a byte column, non-empty bytes always as marker + base64 (empty stays empty); for any
// other column, EncodeBytes.
std::string EncodeCell(std::string_view bytes, bool byte_column);

// The value to bind for a cell received as JSON: marker text with valid base64 becomes the bytes
// (whatever the column); in a byte column, other text becomes its UTF-8 bytes; numbers, booleans
// and null are bound as they are; anything else as text.
db::Param DecodeCell(const base::Json& value, bool byte_column);

// A number as written in JSON, for binding: a whole number within 64 bits as an integer, any other
// number as its exact text, which the server converts to the column's type without the loss a
// double would bring.
db::Param DecodeNumber(std::string_view text);

// The same for a cell read with its numbers as written (the restore): whole numbers within 64 bits
// are bound as integers; every other number as its exact text, which the server converts to the
// column's type without the loss a double would bring. Error "valor JSON não suportado (lista ou
// objeto)" for an array or an object.
[[nodiscard]] Result<db::Param> DecodeRawCell(const base::RawJson& value, bool byte_column);
// The same, taking the text of a string cell instead of copying it.
[[nodiscard]] Result<db::Param> DecodeRawCell(base::RawJson&& value, bool byte_column);

}  // namespace ovrin::syncbinary
