#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// SQL text split into tokens as a MySQL or MariaDB server reads it, so that a statement that came
// from outside can be judged by what the server would run, not by how it looks: comments are
// dropped, executable comments ("/*! ... */", "/*!NNNNN ... */", "/*M! ... */") are read as the
// code they are, quoted strings and identifiers are single tokens with their contents unescaped.
namespace ovrin::db {

struct SqlToken {
  enum class Kind {
    kWord,         // an unquoted keyword or identifier: letters, digits, '_', '$', bytes >= 0x80
    kNumber,       // an unquoted run of digits
    kIdentifier,   // a `quoted` identifier (or "quoted" under ANSI_QUOTES); text unquoted
    kString,       // a 'quoted' (or "quoted") string; text unescaped as far as quotes go
    kSymbol,       // punctuation: one character, or "@@" and ":="
  };
  Kind kind = Kind::kSymbol;
  std::string text;
  size_t offset = 0;  // where the token starts in the statement

  bool IsWord(std::string_view w) const;  // an unquoted word equal to `w`, ignoring ASCII case
  bool IsSymbol(char c) const { return kind == Kind::kSymbol && text.size() == 1 && text[0] == c; }
  // An identifier in either form (unquoted word or `quoted`).
  bool IsName() const { return kind == Kind::kWord || kind == Kind::kIdentifier; }
};

// What changes how the server splits a statement: the session's sql_mode and the server version
// that decides which versioned executable comments run.
struct SqlDialect {
  bool backslash_escapes = true;  // false under NO_BACKSLASH_ESCAPES
  bool ansi_quotes = false;       // "..." is an identifier under ANSI_QUOTES
  uint32_t server_version = 0;    // as in "/*!50704": major * 10000 + minor * 100 + patch
  bool mariadb = false;           // MariaDB skips "/*!50700" to "/*!99999", MySQL 5.7's own

  // The dialect of a session from its @@sql_mode and VERSION() texts ("10.11.6-MariaDB-0+deb12u1").
  static SqlDialect Of(std::string_view sql_mode, std::string_view version);
};

// The tokens of `sql`. Errors (the server could read the text otherwise than this reader does, so
// nothing of it is to be trusted): "texto entre aspas sem fim", "identificador entre crases sem
// fim", "comentário sem fim", "comentário executável para outra versão do servidor" (a versioned
// one the server would skip, or a version this reader cannot tell), "comentário dentro de um
// comentário executável", "byte nulo no comando".
[[nodiscard]] Result<std::vector<SqlToken>> Tokenize(std::string_view sql, const SqlDialect& dialect = {});

}  // namespace ovrin::db
