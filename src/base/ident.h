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

}  // namespace ovrin::base
