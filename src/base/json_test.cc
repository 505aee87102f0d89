/*
 * Compares the JSON writer's output with exact texts and gives the reader one good and one broken
 * text. The number and string tests run tables of named cases, and a failure prints the name of
 * its case. A change in key order, number form or escaping shows up here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ovrin::base {
namespace {

TEST(JsonWriter, ObjectsAreCompactWithKeysInByteOrder) {
  Json v = {{"b", 1}, {"a", {{"z", true}, {"Z", nullptr}}}, {"\xC3\xA9", "x"}, {"B", "y"}};
  // Byte order puts capitals before small letters, and é last because its first byte is 0xC3.
  EXPECT_EQ(WriteJSON(v), R"({"B":"y","a":{"Z":null,"z":true},"b":1,"é":"x"})");
}

// Cases sit on both sides of each limit: 1e20 and 0.000001 stay plain, 1e21 and 1e-7 get an
// exponent. 0.3f appears twice, widened to a double with 17 digits and through FloatNumber with
// one.
TEST(JsonWriter, NumbersUseShortestTextAndExponentOnlyAtTheEnds) {
  struct Case {
    const char* name;
    Json value;
    const char* want;
  } cases[] = {
      {"int64 min", Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"tenth", Json(0.1), "0.1"},
      {"large below 1e21", Json(1e20), "100000000000000000000"},
      {"1e21 gets exponent", Json(1e21), "1e+21"},
      {"1e-6 stays plain", Json(0.000001), "0.000001"},
      {"below 1e-6", Json(1e-7), "1e-7"},
      {"negative small", Json(-1.5e-10), "-1.5e-10"},
      {"whole double", Json(3.0), "3"},
      {"float keeps single precision", FloatNumber(0.1f), "0.1"},
      {"float 1.1", FloatNumber(1.1f), "1.1"},
      {"float max", FloatNumber(3.4028235e38f), "3.4028235e+38"},
      {"float widened naively", Json(double(0.3f)), "0.30000001192092896"},
      {"float shortest", FloatNumber(0.3f), "0.3"},
      {"nan is null", Json(std::numeric_limits<double>::quiet_NaN()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(c.value), c.want) << c.name;
}

// The encoded surrogate gives three U+FFFD, one per byte: 0xA0 may not follow 0xED, and the two
// bytes left over start no sequence either. The literals are split before b because a hex escape
// would take it as a further digit.
TEST(JsonWriter, StringsEscapeControlsAndReplaceBadBytes) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {"quotes and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"controls", std::string("\n\t\r\x01", 4), R"("\n\t\r\u0001")"},
      {"accented kept", "S\xC3\xA3o Paulo", "\"S\xC3\xA3o Paulo\""},
      {"lone byte replaced",
       "a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"truncated sequence", "\xC3", "\"\xEF\xBF\xBD\""},
      {"surrogate encoded in UTF-8", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(Json(c.in)), c.want) << c.name;
}

TEST(JsonReader, ReportsSyntaxErrorsAsValues) {
  EXPECT_TRUE(ParseJSON(R"({"a":[1,2]})").has_value());
  auto bad = ParseJSON("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalid));
}

}  // namespace
}  // namespace ovrin::base
