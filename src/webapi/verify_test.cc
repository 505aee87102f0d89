/*
 * Pins the row text, the key text and the range digest on small rows, then the reading of requests
 * and answers. Rows are parsed from JSON literals and go through the functions that production
 * code calls, so the expected strings are the format both sides must keep. Requests are tried as a
 * table of bodies with the exact error of each; answers are first written and read back, then
 * tried with bodies that break one rule or another.
 */
#include "webapi/verify.h"

#include <gtest/gtest.h>

#include <string>

#include "webapi/protocol.h"

namespace ovrin::webapi {
namespace {

// A text that does not parse marks the test as failed, and a default value is returned so that the
// test goes on without reading an empty result.
base::RawJson Parse(std::string_view text) {
  auto v = base::ParseRawJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : base::RawJson{};
}

TEST(Verify, RowsHashWithoutTheirTrackingAndRangesInAnyOrder) {
  // The copy keeps what the push sent, tracking columns included, members in any order.
  const auto sent = Parse(R"({"v":"P\u00e3o","id":1,"sinc_status":0,"sinc_criado_em":"2026-01-01 00:00:00",)"
                          R"("sinc_erro_msg":null,"n":1.50})");
  EXPECT_EQ(CanonicalRowText(sent), R"({"id":1,"n":1.50,"v":"Pão"})");
  EXPECT_EQ(RowKeyText(sent, {"id"}).value_or("?"), "[1]");
  // The key columns are asked for in the opposite order of the row's members, and the order asked
  // for wins.
  EXPECT_EQ(RowKeyText(Parse(R"({"a":"x","b":2})"), {"b", "a"}).value_or("?"), R"([2,"x"])");
  EXPECT_FALSE(RowKeyText(Parse(R"({"a":null})"), {"a"}).has_value());

  // The same two hashes are added in both orders and must give equal counts and sums.
  RangeDigest one, two;
  const std::string h1 = RowHash("{\"id\":1}"), h2 = RowHash("{\"id\":2}");
  one.Add(h1);
  one.Add(h2);
  two.Add(h2);
  two.Add(h1);
  EXPECT_EQ(one, two);
  EXPECT_EQ(one.Hex().size(), 32u);
  // Also two rows, so the count is the same as above and only the sums can tell the ranges apart.
  RangeDigest other;
  other.Add(h1);
  other.Add(RowHash("{\"id\":3}"));
  EXPECT_NE(one.Hex(), other.Hex());
}

TEST(Verify, RequestRangesAreCheckedBeforeAnyIsRead) {
  struct Case {
    const char* body;
    const char* error;  // empty: read
  } cases[] = {
      {R"({"faixas":[{"de":null,"ate":[5],"linhas":3,"resumo":"0123456789abcdef0123456789abcdef",)"
       R"("ignorar":[[4]],"detalhar":true}]})",
       ""},
      {R"({"faixas":[{"linhas":0}]})", ""},
      {R"({})", "faixas ausentes ou inválidas"},
      {R"({"faixas":[]})", "faixas ausentes ou inválidas"},
      {R"({"faixas":[1]})", "faixa 1 inválida: não é objeto"},
      {R"({"faixas":[{"linhas":-1}]})", "faixa 1 inválida: linhas"},
      {R"({"faixas":[{"linhas":1.5}]})", "faixa 1 inválida: linhas"},
      {R"({"faixas":[{"linhas":1,"de":{"id":1}}]})", "faixa 1 inválida: de"},
      {R"({"faixas":[{"linhas":1,"ate":[[1]]}]})", "faixa 1 inválida: ate"},
      {R"({"faixas":[{"linhas":1,"ate":[]}]})", "faixa 1 inválida: ate"},
      {R"({"faixas":[{"linhas":1,"resumo":"XYZ"}]})", "faixa 1 inválida: resumo"},
      {R"({"faixas":[{"linhas":1,"ignorar":[{"id":1}]}]})", "faixa 1 inválida: ignorar"},
  };
  for (const auto& c : cases) {
    auto ranges = ReadVerifyRanges(Parse(c.body));
    // An empty expected error stands for a body that must be read.
    if (*c.error == '\0') {
      EXPECT_TRUE(ranges.has_value()) << c.body << ": " << ranges.error().message();
    } else {
      ASSERT_FALSE(ranges.has_value()) << c.body;
      EXPECT_EQ(ranges.error().message(), c.error) << c.body;
    }
  }
  // The first body is read again to look at its values, which the loop above does not do.
  auto read = ReadVerifyRanges(Parse(cases[0].body));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)[0].upto.value_or("?"), "[5]");
  // The null written for "de" is an open start, the same as leaving it out.
  EXPECT_FALSE((*read)[0].after.has_value());
  EXPECT_EQ((*read)[0].skip, std::vector<std::string>{"[4]"});
  EXPECT_TRUE((*read)[0].detail);

  std::string many = R"({"faixas":[)";
  // The inclusive bound makes 1001 ranges, one over the limit. Each is valid by itself, so only
  // their number can cause the refusal.
  for (size_t i = 0; i <= kMaxVerifyRanges; ++i) many += std::string(i ? "," : "") + R"({"linhas":0})";
  auto refused = ReadVerifyRanges(Parse(many + "]}"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "faixas demais (1001; no máximo 1000)");
}

TEST(Verify, AnswersReadBackAndLiesAreRefused) {
  // One equal range and one that differs, with a detail pair and more to come: an equal range
  // would be written without its detail, and "mais" needs at least one pair to be read back.
  std::vector<RangeAnswer> answers{{.same = true, .rows = 10},
                                   {.same = false, .rows = 2, .detail = {{"[1]", std::string(32, 'a')}}, .more = true}};
  auto back = ReadVerifyAnswer(VerifyAnswerJSON(answers), 2);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE((*back)[0].same);
  EXPECT_EQ((*back)[0].rows, 10);
  EXPECT_EQ((*back)[1].detail, answers[1].detail);
  EXPECT_TRUE((*back)[1].more);

  // In order: no JSON at all, no object, no range where one is expected, no row count, a string
  // for the flag, an object as a key, and "mais" without detail.
  for (const char* lie : {"", "[]", R"({"faixas":[]})", R"({"faixas":[{"igual":true}]})",
                          R"({"faixas":[{"igual":"sim","linhas":1}]})",
                          R"({"faixas":[{"igual":false,"linhas":1,"detalhe":[[{"id":1},"x"]]}]})",
                          R"({"faixas":[{"igual":false,"linhas":1,"mais":true}]})"}) {
    auto read = ReadVerifyAnswer(lie, 1);
    ASSERT_FALSE(read.has_value()) << lie;
    // Only the start is compared, since the rest may be the JSON parser's own words.
    EXPECT_TRUE(read.error().message().starts_with("resposta de verificação inválida: ")) << read.error().message();
  }
}

}  // namespace
}  // namespace ovrin::webapi
