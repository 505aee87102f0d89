/*
 * Sends texts through ParseRawJSON and WriteRawJSON to see that numbers survive digit for digit,
 * and checks that broken or too deeply nested texts come back as errors.
 */
#include "base/rawjson.h"

#include <gtest/gtest.h>

namespace ovrin::base {
namespace {

// 18446744073709551617 is 2^64 + 1, beyond any 64-bit integer, and 3.50 would lose its last zero
// on a trip through a double.
TEST(RawJson, NumbersComeBackExactly) {
  struct Case {
    const char* in;
    const char* sorted_out;
  } cases[] = {
      {R"({"id":18446744073709551617,"d":123456789012345678901234567890.123456789})",
       R"({"d":123456789012345678901234567890.123456789,"id":18446744073709551617})"},
      {R"({"b":[1,-2,3.50,1e300,{"z":null,"a":true}],"a":"t\u00e3o"})",
       R"({"a":"tão","b":[1,-2,3.50,1e300,{"a":true,"z":null}]})"},
      {R"([])", R"([])"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
  };
  for (const auto& c : cases) {
    auto v = ParseRawJSON(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().message();
    EXPECT_EQ(WriteRawJSON(*v, true), c.sorted_out) << c.in;
  }
  auto v = ParseRawJSON(R"({"k":1,"k":2,"s":"x"})");
  EXPECT_EQ(v->Find("k")->text, "2") << "the last of equal names wins";
  EXPECT_EQ(v->Find("nada"), nullptr);
  EXPECT_EQ(WriteRawJSON(*v, false), R"({"k":1,"k":2,"s":"x"})");
}

TEST(RawJson, RefusedTexts) {
  EXPECT_EQ(ParseRawJSON("{\"a\":\n 1,}").error().message(), "erro de sintaxe JSON na linha 2, coluna 4");
  // The 513th bracket ends the reading, so the depth is reported and not the missing end.
  EXPECT_EQ(ParseRawJSON(std::string(100000, '[')).error().message(),
            "JSON aninhado demais (mais de 512 níveis)");
  EXPECT_FALSE(ParseRawJSON("").has_value());
  // A UTF-16 escape is whole or refused, in texts and in names alike.
  for (const char* lone : {R"(["\udc00"])", R"(["\ud800x"])", R"({"\udfff":1})", R"(["a\ud800"])"})
    EXPECT_FALSE(ParseRawJSON(lone).has_value()) << lone;
  auto pair = ParseRawJSON(R"(["\ud83d\ude00"])");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->items[0].text, "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace ovrin::base
