#pragma once

#include <string_view>

namespace ovrin::base {

// True when `name` may be placed into SQL as an identifier: an ASCII letter or underscore
// followed by at most 63 ASCII letters, digits or underscores ("^[A-Za-z_][A-Za-z0-9_]{0,63}$").
// Every table, column, key and trigger name the agent writes into SQL passes this check first.
constexpr bool IsIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// True when `name` is a name MySQL takes for a table or a column, written between backticks (with
// any backtick in it doubled, see db::QuoteIdent): 1 to 64 characters of valid UTF-8 from the
// Basic Multilingual Plane, none of them a control character, the last not a space. Accents,
// spaces, dashes and a leading digit are all allowed ("promoções", "itens venda", "2024_vendas").
constexpr bool IsSQLName(std::string_view name) {
  if (name.empty() || name.back() == ' ') return false;
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++chars) {
    const auto b = static_cast<unsigned char>(name[i]);
    size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;
      len = 1;
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else {
      return false;  // four-byte sequences lie outside the BMP; the rest is not UTF-8
    }
    if (i + len > name.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(name[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp < 0xA0)) return false;
    i += len;
  }
  return chars <= 64;
}

}  // namespace ovrin::base
