/*
 * Pins how a chain of wrapped errors looks from outside: messages join outermost first, the kind
 * is the innermost one's, and its code stays reachable through inner().
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace ovrin {
namespace {

TEST(Error, WrappingReadsPrefixColonInnerAndKeepsTheInnerKind) {
  Error inner("connection refused", ErrorKind::kRefused, 111);
  Error outer = Error::Wrap("listar tabelas", Error::Wrap("consulta", inner));
  EXPECT_EQ(outer.message(), "listar tabelas: consulta: connection refused");
  EXPECT_TRUE(outer.Is(ErrorKind::kRefused));
  EXPECT_EQ(outer.kind(), ErrorKind::kRefused);
  ASSERT_NE(outer.inner(), nullptr);
  ASSERT_NE(outer.inner()->inner(), nullptr);
  EXPECT_EQ(outer.inner()->inner()->code(), 111);
  // WrapRaw adds no separator, so the prefix brings its own colon and space.
  EXPECT_EQ(Error::WrapRaw("Erro MySQL: ", inner).message(), "Erro MySQL: connection refused");
}

}  // namespace
}  // namespace ovrin
