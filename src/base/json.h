#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

// The JSON that the agent writes and the guarded reading of JSON that it receives.
namespace ovrin::base {

using Json = nlohmann::json;

// Compact UTF-8 text of `v`: members of every object in ascending byte order of their keys,
// integers exact over the whole signed and unsigned 64-bit range, floating values as the shortest
// text that reads back to the same value, written without an exponent unless the magnitude is
// below 1e-6 or at least 1e21 (then as 1e-7, 1e+21). Text that is not valid UTF-8 never fails a
// write: each bad byte becomes U+FFFD. NaN and infinities, which JSON cannot hold, become null.
std::string WriteJSON(const Json& v);
void AppendJSON(std::string& out, const Json& v);
// Appends `s` as a JSON string literal (with the quotes).
void AppendJSONString(std::string& out, std::string_view s);
// Appends the number text described above for a double.
void AppendJSONNumber(std::string& out, double d);

// The JSON number for a single-precision value (a MySQL FLOAT): it is written with the shortest
// text that reads back to the same float, not to the same double.
Json FloatNumber(float f);

// Parses `text` as one JSON value. Errors carry the reader's own text.
Result<Json> ParseJSON(std::string_view text);

}  // namespace ovrin::base
