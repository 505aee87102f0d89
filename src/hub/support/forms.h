#pragma once

#include <optional>
#include <string>
#include <string_view>

// What a browser sends the support pages: cookies, forms and queries.
namespace ovrin::hub::support {

// The value of cookie `name` in a Cookie header ("a=1; b=2"), trimmed; empty when absent.
std::string_view CookieValue(std::string_view header, std::string_view name);

// `s` decoded as a form encodes it: "+" a space, "%XX" a byte; a "%" without two hexadecimal
// digits stays as it is.
std::string FormDecode(std::string_view s);

// The value of field `name` of a form body or query ("a=1&b=2"), decoded; the first of several;
// a field without "=" is empty; nothing when absent.
std::optional<std::string> FormField(std::string_view form, std::string_view name);

// A Set-Cookie value: HttpOnly, SameSite=Strict, for the whole site, `Secure` over HTTPS.
std::string CookieLine(std::string_view name, std::string_view value, int64_t max_age_s, bool secure);

}  // namespace ovrin::hub::support
