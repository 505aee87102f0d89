/*
 * Checks cookie and form parsing, the cookie line and the HTML writer against fixed inputs. The
 * first test runs tables of cases and prints the input of a row that fails; the second compares
 * one chain of writer calls with its whole output.
 */
#include "hub/support/forms.h"

#include <gtest/gtest.h>

#include "hub/support/html.h"

namespace ovrin::hub::support {
namespace {

TEST(Forms, CookiesAndFieldsAsBrowsersSendThem) {
  struct Cookie {
    const char* header;
    const char* name;
    const char* value;
  } cookies[] = {
      {"ovrinhub_sessao=abc", "ovrinhub_sessao", "abc"},
      {"a=1;  ovrinhub_sessao = abc ; b=2", "ovrinhub_sessao", "abc"},
      {"x_ovrinhub_sessao=abc", "ovrinhub_sessao", ""},
      {"ovrinhub_sessao", "ovrinhub_sessao", ""},
      {"", "ovrinhub_sessao", ""},
      {"a=1; a=2", "a", "1"},
  };
  for (const auto& c : cookies) EXPECT_EQ(CookieValue(c.header, c.name), c.value) << c.header;

  struct Field {
    const char* form;
    const char* name;
    // Optional, to tell a field without a value ("") from an absent one (nullopt). The "%00" row
    // gives its length because a plain literal would end at the zero byte.
    std::optional<std::string> value;
  } fields[] = {
      {"csrf=abc&token=x%2By+z", "token", "x+y z"},
      {"csrf=abc&token=x", "csrf", "abc"},
      {"tabela=", "tabela", ""},
      {"tabela", "tabela", ""},
      {"a=1", "tabela", std::nullopt},
      {"t%61bela=v", "tabela", "v"},
      {"x=%zz%4", "x", "%zz%4"},
      {"x=%00a", "x", std::string("\0a", 2)},
      {"x=1&x=2", "x", "1"},
  };
  for (const auto& c : fields) EXPECT_EQ(FormField(c.form, c.name), c.value) << c.form;

  EXPECT_EQ(CookieLine("s", "v", 60, false), "s=v; Path=/; Max-Age=60; HttpOnly; SameSite=Strict");
  // An empty value with Max-Age=0 is how a browser is told to drop the cookie.
  EXPECT_EQ(CookieLine("s", "", 0, true), "s=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure");
}

TEST(Html, TextAndAttributesAreEscapedUnlessWrittenRaw) {
  Html h;
  h.Open("a", {{"href", "/x?a=1&b=\"2\""}, {"required", std::nullopt}})
      .Text("<script>alert('x')</script>")
      .Close("a")
      .Element("td", {{"data-rotulo", "Loja"}}, "P&B")
      .Void("br", {})
      .Raw("<b>nosso</b>");
  EXPECT_EQ(h.str(),
            "<a href=\"/x?a=1&amp;b=&quot;2&quot;\" required>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</a>"
            "<td data-rotulo=\"Loja\">P&amp;B</td><br><b>nosso</b>");
}

}  // namespace
}  // namespace ovrin::hub::support
