/*
 * Splits the cookie header and the form text that browsers send, and writes the cookie line that
 * goes back. Both readers cut one part at a time off the front and return the first match.
 * CookieValue returns a view into the header, which must outlive it; FormField builds new text.
 */
#include "hub/support/forms.h"

#include <fmt/format.h>

#include "base/text.h"

namespace ovrin::hub::support {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view part = base::Trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && base::Trim(part.substr(0, eq)) == name)
      return base::Trim(part.substr(eq + 1));
  }
  return {};
}

std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, the byte "+", which is not looked at again and so does not
      // turn into a space.
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<std::string> FormField(std::string_view form, std::string_view name) {
  while (!form.empty()) {
    const size_t amp = form.find('&');
    std::string_view part = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    const size_t eq = part.find('=');
    // Splitting comes before decoding, so an encoded "&" or "=" stays inside its field.
    if (FormDecode(part.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : FormDecode(part.substr(eq + 1));
  }
  return std::nullopt;
}

std::string CookieLine(std::string_view name, std::string_view value, int64_t max_age_s, bool secure) {
  // Name and value go in as they stand, so neither may hold a ";".
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", name, value, max_age_s,
                     secure ? "; Secure" : "");
}

}  // namespace ovrin::hub::support
