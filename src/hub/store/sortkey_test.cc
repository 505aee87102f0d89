#include "hub/store/sortkey.h"

#include <gtest/gtest.h>

namespace ovrin::hub::store {
namespace {

std::string Key(const char* json_array) {
  auto v = base::ParseRawJSON(json_array);
  EXPECT_TRUE(v.has_value()) << json_array;
  std::vector<const base::RawJson*> values;
  for (const auto& item : v->items) values.push_back(&item);
  auto k = EncodeKey(values);
  EXPECT_TRUE(k.has_value()) << json_array;
  return k.value_or("");
}

TEST(SortKey, ByteOrderIsThePullOrder) {
  // Each key sorts strictly before the next.
  const char* ascending[] = {
      "[-9223372036854775808]",
      "[-2]",
      "[0]",
      "[2]",
      "[10]",
      "[9223372036854775807]",
      "[18446744073709551615]",
      "[\"\"]",
      "[\"A\"]",
      "[\"a\"]",
      "[\"a\\u0000\"]",
      "[\"ab\"]",
      "[\"b\"]",
  };
  for (size_t i = 1; i < std::size(ascending); ++i)
    EXPECT_LT(Key(ascending[i - 1]), Key(ascending[i])) << ascending[i - 1] << " < " << ascending[i];
  // Composite keys column by column: a shorter first text never mixes with the second column.
  EXPECT_LT(Key(R"(["a",9])"), Key(R"(["ab",1])"));
  EXPECT_LT(Key(R"([1,"z"])"), Key(R"([2,"a"])"));
  EXPECT_LT(Key(R"([1,2])"), Key(R"([1,10])"));
  // Binary values by their bytes.
  EXPECT_EQ(Key(R"(["$SYNC$B64$YWJj"])"), Key(R"(["abc"])"));
  EXPECT_LT(Key(R"(["$SYNC$B64$AA=="])"), Key(R"(["$SYNC$B64$AQ=="])"));
}

TEST(SortKey, DecodingGivesTheValuesBackInTheirOrder) {
  using K = KeyPart::Kind;
  auto parts = DecodeKey(Key(R"([null,-5,18446744073709551615,1.50,"a\u0000b","$SYNC$B64$AP8="])"));
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  const std::vector<KeyPart> want = {{K::kNull, 0, 0, ""},
                                     {K::kInt, -5, 0, ""},
                                     {K::kBigInt, 0, 18446744073709551615u, ""},
                                     {K::kOtherNumber, 0, 0, "1.50"},
                                     {K::kBytes, 0, 0, std::string("a\0b", 3)},
                                     {K::kBytes, 0, 0, std::string("\0\xFF", 2)}};
  EXPECT_EQ(*parts, want);
  EXPECT_LT(want[5], want[4]);  // by bytes: 0x00 before "a"
  using namespace std::string_literals;
  // Cut short, a text without its end, an end that is no end, an unknown tag, a big integer within
  // the signed range.
  for (const std::string& bad : {"\x10\x01"s, "\x20" "ab"s, "\x20" "a\0\x02"s, "\x7F"s, "\x11\0\0\0\0\0\0\0\x01"s})
    EXPECT_FALSE(DecodeKey(bad).has_value()) << bad;
}

TEST(SortKey, Refusals) {
  auto list = base::ParseRawJSON("[1]");
  EXPECT_EQ(EncodeKey({&*list}).error().message(), "valor de chave não suportado (lista ou objeto)");
  auto truth = base::ParseRawJSON("true");
  EXPECT_EQ(EncodeKey({&*truth}).error().message(), "valor de chave não suportado (booleano)")
      << "true is not the key 1";
  auto big = base::RawJson::String(std::string(3000, 'x'));
  EXPECT_EQ(EncodeKey({&big}).error().message(), "chave grande demais (mais de 2048 bytes)");
}

}  // namespace
}  // namespace ovrin::hub::store
