/*
 * Checks the tokenizer by writing each result as one line of text and comparing it with the
 * expected line. Shown runs Tokenize and gives either the tokens or the error, so accepted and
 * refused statements share one table. The first test reads its table as a MariaDB 10.11.6 server;
 * the second changes the sql_mode and shows the same bytes splitting differently.
 */
#include "db/sqltokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::db {
namespace {

// The tokens of `sql` as "kind:text" words, or the error text.
std::string Shown(std::string_view sql, const SqlDialect& d = {}) {
  auto tokens = Tokenize(sql, d);
  if (!tokens) return "erro: " + tokens.error().message();
  std::string out;
  for (const auto& t : *tokens) {
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case SqlToken::Kind::kWord: out += "w:"; break;
      case SqlToken::Kind::kNumber: out += "n:"; break;
      case SqlToken::Kind::kIdentifier: out += "i:"; break;
      case SqlToken::Kind::kString: out += "s:"; break;
      // The mark is followed by the symbol itself, so ":=" shows as "p::=".
      case SqlToken::Kind::kSymbol: out += "p:"; break;
    }
    out += t.text;
  }
  return out;
}

TEST(SqlTokens, ReadsAsTheServerReads) {
  // Built from texts in the form a server reports, so Of is tested along with Tokenize. The
  // resulting 101106 decides which versioned comments in the table are accepted.
  SqlDialect server = SqlDialect::Of("STRICT_TRANS_TABLES", "10.11.6-MariaDB-0+deb12u1");
  EXPECT_EQ(server.server_version, 101106u);
  EXPECT_TRUE(server.mariadb);
  // 50705 is below 80036 and the server is not MariaDB, so the body is read as code; the table
  // below has the same number refused.
  EXPECT_EQ(Shown("x /*!50705 y */", SqlDialect::Of("", "8.0.36")), "w:x w:y") << "MySQL 8 runs it";
  struct Case {
    const char* sql;
    const char* tokens;
  } cases[] = {
      {"SELECT `a``b`.x FROM t", "w:SELECT i:a`b p:. w:x w:FROM w:t"},
      {"'it''s' \"dq\" 'a\\'b;'", "s:it's s:dq s:a'b;"},
      {"a -- comment ; DROP\nb # another ; DROP\nc /* ; DROP */ d", "w:a w:b w:c w:d"},
      {"a--b", "w:a p:- p:- w:b"},  // "--" needs a blank after it to start a comment
      {"x /*! ; DROP */ y", "w:x p:; w:DROP w:y"},
      {"x /*!50001 VIEW */ /*M!100100 OR */ y", "w:x w:VIEW w:OR w:y"},
      {"/*! '*/' */", "s:*/"},  // a string inside runs on past a "*/"
      {"@@global.x := @y", "p:@@ w:global p:. w:x p::= p:@ w:y"},
      {"n 42 4e2 $v \xC3\xA7", "w:n n:42 w:4e2 w:$v w:\xC3\xA7"},
      {"'never", "erro: texto entre aspas sem fim"},
      {"`never", "erro: identificador entre crases sem fim"},
      {"x /* never", "erro: comentário sem fim"},
      {"x /*! never", "erro: comentário sem fim"},
      {"x /*!99999 DROP */", "erro: comentário executável para outra versão do servidor"},
      {"x /*!50705 DROP */", "erro: comentário executável para outra versão do servidor"},  // MariaDB skips it
      {"x /*M!109999 DROP */", "erro: comentário executável para outra versão do servidor"},
      {"x /*!500 y */", "erro: comentário executável para outra versão do servidor"},
      {"x /*! a /* b */ c */", "erro: comentário dentro de um comentário executável"},
      {std::string_view("a\0b", 3).data(), "w:a"},  // a C string stops at the byte
  };
  // The statement is printed on a failure, which tells the cases apart.
  for (const auto& c : cases) EXPECT_EQ(Shown(c.sql, server), c.tokens) << c.sql;
  // Stands outside the table because a const char* cannot carry the zero byte; the explicit length
  // keeps it. The byte is refused even inside quotes, as the check runs before any token is read.
  EXPECT_EQ(Shown(std::string_view("'a\0b'", 5)), "erro: byte nulo no comando");
}

TEST(SqlTokens, SqlModeChangesQuotes) {
  // Without backslash escapes, 'a\' ends at the second quote: what follows is code.
  EXPECT_EQ(Shown("'a\\' ; x", SqlDialect::Of("NO_BACKSLASH_ESCAPES", "10.11.6")), "s:a\\ p:; w:x");
  // ANSI alone has to switch the quotes, without ANSI_QUOTES being listed.
  EXPECT_EQ(Shown("\"mysql\".\"user\"", SqlDialect::Of("ANSI", "10.11.6")), "i:mysql p:. i:user");
  EXPECT_EQ(Shown("\"mysql\".\"user\""), "s:mysql p:. s:user");
}

}  // namespace
}  // namespace ovrin::db
