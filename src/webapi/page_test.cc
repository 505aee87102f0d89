/*
 * Checks decodePage from the outside: what a good answer becomes, down to cell numbering and bound
 * values, and which message each bad answer gives.
 */
#include "webapi/page.h"

#include <gtest/gtest.h>

namespace ovrin::webapi {
namespace {

// The second row is shorter and in another order than the first, so its names miss the match by
// position and must still get their first numbers.
TEST(Page, ReadsRowsCellByCellAndTheRestAsJSON) {
  auto p = decodePage(R"({"ok":true,"rows":[{"id":1,"v":"a","b":"$SYNC$B64$AP8=","x":[1,{"y":2}],"n":null},)"
                      R"({"v":"b","id":18446744073709551617}],"has_more":true,)"
                      R"("next_cursor":{"pos":123456789012345678901234567890.5,"k":[1]},"total_rows":2})");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_TRUE(p->ok);
  EXPECT_TRUE(p->has_more);
  EXPECT_EQ(p->total_rows, 2.0);
  EXPECT_EQ(base::WriteRawJSON(p->next_cursor, false), R"({"pos":123456789012345678901234567890.5,"k":[1]})");
  const PageRows& r = p->rows;
  ASSERT_EQ(r.size(), 2u);
  // Row ends are running totals over the page: five cells, then two more make 7.
  EXPECT_EQ(r.RowEnd(0), 5u);
  EXPECT_EQ(r.RowEnd(1), 7u);
  EXPECT_EQ(r.names, (std::vector<std::string>{"id", "v", "b", "x", "n"}));
  std::vector<uint32_t> name_of;
  for (size_t c = 0; c < r.cells(); ++c) name_of.push_back(r.NameOf(c));
  // The last two are v and id of the second row.
  EXPECT_EQ(name_of, (std::vector<uint32_t>{0, 1, 2, 3, 4, 1, 0}));
  EXPECT_EQ(r.KindOf(3), PageRows::Kind::kList);
  EXPECT_EQ(r.Bind(0, false), db::Param::Int(1));
  EXPECT_EQ(r.Bind(1, false), db::Param::Text("a"));
  EXPECT_EQ(r.Bind(1, true), db::Param::Bytes("a")) << "text in a byte column";
  // AP8= decodes to the bytes 00 and FF. The explicit length is needed because a plain literal
  // would end at the zero byte.
  EXPECT_EQ(r.Bind(2, false), db::Param::Bytes(std::string("\0\xff", 2)));
  EXPECT_EQ(r.Bind(4, false), db::Param::Null());
  // The value is 2^64 + 1, one of the numbers too large for a 64-bit integer, so its digits are
  // bound as text.
  EXPECT_EQ(r.Bind(6, false), db::Param::Text("18446744073709551617"));

  // A null "rows" is accepted and gives a page without rows.
  auto empty = decodePage(R"({"ok":false,"error":"pausado","rows":null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->ok);
  EXPECT_EQ(empty->error, "pausado");
  EXPECT_TRUE(empty->rows.empty());
}

TEST(Page, RefusedAnswers) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"([{"ok":true}])", "a resposta não é um objeto JSON"},
      {R"("ok")", "a resposta não é um objeto JSON"},
      {R"({"ok":"sim"})", "\"ok\" de tipo errado"},
      {R"({"ok":true,"rows":{"id":1}})", "\"rows\" de tipo errado"},
      {R"({"ok":true,"rows":[{"id":1},2]})", "\"rows\" de tipo errado"},
      {R"({"ok":true,"rows":[[1]]})", "\"rows\" de tipo errado"},
      {R"({"ok":true,"next_cursor":5})", "\"next_cursor\" de tipo errado"},
      {R"({"ok":true,"total_rows":"5"})", "\"total_rows\" de tipo errado"},
      {"{\"ok\":true,\n\"rows\":[{\"id\":1,}]}", "erro de sintaxe JSON na linha 2, coluna 17"},
      {"{\"ok\":true,\"rows\":[{\"v\":\"\xff\"}]}", "erro de sintaxe JSON na linha 1, coluna 26"},
      {"", "erro de sintaxe JSON na linha 1, coluna 1"},
  };
  for (const auto& c : cases) {
    auto p = decodePage(c.body);
    ASSERT_FALSE(p.has_value()) << c.body;
    EXPECT_EQ(p.error().message(), c.error) << c.body;
  }
  // The brackets sit in a cell whose content is dropped, already three levels deep, which shows
  // that skipped values are held to the nesting limit too.
  const std::string deep_cell = R"({"rows":[{"x":)" + std::string(600, '[') + std::string(600, ']') + "}]}";
  EXPECT_EQ(decodePage(deep_cell).error().message(), "JSON aninhado demais (mais de 512 níveis)");
}

}  // namespace
}  // namespace ovrin::webapi
