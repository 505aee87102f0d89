#pragma once

#include <new>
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

// How deep arrays and objects may nest in JSON the agent reads. Nothing it reads needs more than
// a few levels; deeper text is refused before it is parsed (it would cost the reader's stack and
// many times its size in memory).
inline constexpr size_t kMaxJSONDepth = 512;

// "JSON aninhado demais (mais de %d níveis)".
std::string JSONTooDeep(size_t max_depth = kMaxJSONDepth);

// Checks that `text` nests arrays and objects at most `max_depth` deep (strings are skipped).
// Error: JSONTooDeep(max_depth).
[[nodiscard]] Status CheckJSONDepth(std::string_view text, size_t max_depth = kMaxJSONDepth);

// The text of a syntax error at 1-based byte `byte` of `text`: "erro de sintaxe JSON na linha %d,
// coluna %d". It says where, never what stands there: the text may hold a password or a token.
std::string JSONSyntaxError(std::string_view text, size_t byte);

// Parses `text` as one JSON value, of type J (base::Json or nlohmann::ordered_json). Errors:
// CheckJSONDepth's, JSONSyntaxError's, "JSON grande demais para a memória". Never throws.
template <class J>
[[nodiscard]] Result<J> ParseJSONAs(std::string_view text) {
  if (auto st = CheckJSONDepth(text); !st) return std::unexpected(std::move(st.error()));
  try {
    return J::parse(text);
  } catch (const typename J::parse_error& e) {
    return std::unexpected(Error(JSONSyntaxError(text, e.byte), ErrorKind::kInvalid));
  } catch (const typename J::exception& e) {
    return std::unexpected(Error("JSON inválido", ErrorKind::kInvalid));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error("JSON grande demais para a memória", ErrorKind::kResource));
  }
}

// ParseJSONAs<Json>.
[[nodiscard]] Result<Json> ParseJSON(std::string_view text);

}  // namespace ovrin::base
