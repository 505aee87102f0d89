/*
 * Splits a SQL statement into tokens in one pass from left to right. Tokenize builds a Lexer for
 * the one call, and Run loops over the bytes at pos_, handing the longer constructs to helpers
 * that move pos_ past them and push what they yield to tokens_. For an executable comment only the
 * opening is consumed and in_executable_ is set, so the same loop then reads the body like any
 * other code until the closing mark. The dialect settles how quotes, backslashes and version
 * numbers are read, so it has to describe the session before the call.
 */
#include "db/sqltokens.h"

#include <charconv>

#include "base/text.h"

namespace ovrin::db {

namespace {

// Bytes from 0x80 up join a word without being decoded, so a UTF-8 name stays whole. They arrive
// as unsigned char because a signed one would be negative and never reach 0x80.
bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The server's white space; any other control character is a symbol of its own.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// What ends the dashes of a "-- " comment: white space or a control character.
bool IsSpaceOrControl(unsigned char c) { return c <= ' ' || c == 0x7f; }

// Keeps a view of the statement and a reference to the dialect, so both must outlive it; the
// tokens own copies of their text. Good for one Run, which moves tokens_ out and leaves pos_ at
// the end.
class Lexer {
 public:
  Lexer(std::string_view sql, const SqlDialect& dialect) : sql_(sql), dialect_(dialect) {}

  Result<std::vector<SqlToken>> Run() {
    // Checked before the loop, which also lets At return 0 for "past the end" without it being
    // mistaken for a byte of the statement.
    if (sql_.find('\0') != std::string_view::npos) return Fail("byte nulo no comando", ErrorKind::kInvalid);
    while (pos_ < sql_.size()) {
      const unsigned char c = static_cast<unsigned char>(sql_[pos_]);
      if (IsSpace(c)) {
        ++pos_;
      } else if (c == '#') {
        SkipLine();
      } else if (c == '-' && At(1) == '-' && (pos_ + 2 >= sql_.size() || IsSpaceOrControl(At(2)))) {
        SkipLine();
      } else if (c == '/' && At(1) == '*') {
        if (auto st = Comment(); !st) return Fail(std::move(st.error()));
      } else if (c == '*' && At(1) == '/' && in_executable_) {
        // Outside an executable comment the same two characters fall through to the last branch
        // and become two symbols.
        in_executable_ = false;
        pos_ += 2;
      } else if (c == '\'' || (c == '"' && !dialect_.ansi_quotes)) {
        if (auto st = Quoted(SqlToken::Kind::kString, static_cast<char>(c), dialect_.backslash_escapes,
                             "texto entre aspas sem fim");
            !st)
          return Fail(std::move(st.error()));
      } else if (c == '`' || c == '"') {
        // Backslash is an ordinary character in an identifier, whatever the sql_mode. A double
        // quote gets here only under ansi_quotes, since the branch above takes it otherwise.
        if (auto st = Quoted(SqlToken::Kind::kIdentifier, static_cast<char>(c), false,
                             c == '`' ? "identificador entre crases sem fim" : "identificador entre aspas sem fim");
            !st)
          return Fail(std::move(st.error()));
      } else if (IsWordByte(c)) {
        Word();
      } else if ((c == '@' && At(1) == '@') || (c == ':' && At(1) == '=')) {
        // Has to come before the one-character branch, which would split "@@" into two symbols.
        Push(SqlToken::Kind::kSymbol, std::string(sql_.substr(pos_, 2)), pos_);
        pos_ += 2;
      } else {
        Push(SqlToken::Kind::kSymbol, std::string(1, static_cast<char>(c)), pos_);
        ++pos_;
      }
    }
    if (in_executable_) return Fail("comentário sem fim", ErrorKind::kInvalid);
    return std::move(tokens_);
  }

 private:
  unsigned char At(size_t ahead) const {
    return pos_ + ahead < sql_.size() ? static_cast<unsigned char>(sql_[pos_ + ahead]) : 0;
  }

  void Push(SqlToken::Kind kind, std::string text, size_t offset) {
    tokens_.push_back(SqlToken{kind, std::move(text), offset});
  }

  void SkipLine() {
    const size_t end = sql_.find('\n', pos_);
    pos_ = end == std::string_view::npos ? sql_.size() : end + 1;
  }

  // A comment at pos_ ("/*"): skipped, or entered as code when it is an executable one that this
  // server runs. Anything the server might read differently is refused.
  Status Comment() {
    size_t p = pos_ + 2;
    bool executable = false;
    size_t digits_wanted_min = 5, digits_wanted_max = 5;
    if (p < sql_.size() && sql_[p] == '!') {
      executable = true;
      ++p;
    } else if (p + 1 < sql_.size() && sql_[p] == 'M' && sql_[p + 1] == '!') {
      executable = true;
      p += 2;
      digits_wanted_max = 6;
    }
    if (!executable) {
      if (in_executable_) return Fail("comentário dentro de um comentário executável", ErrorKind::kInvalid);
      const size_t end = sql_.find("*/", p);
      if (end == std::string_view::npos) return Fail("comentário sem fim", ErrorKind::kInvalid);
      pos_ = end + 2;
      return {};
    }
    // in_executable_ is one flag and not a depth, so an inner comment's end could not be told from
    // the outer one's.
    if (in_executable_) return Fail("comentário dentro de um comentário executável", ErrorKind::kInvalid);
    size_t digits = 0;
    while (p + digits < sql_.size() && IsDigit(sql_[p + digits])) ++digits;
    // Without digits the body counts as code on every version.
    if (digits != 0) {
      uint32_t version = 0;
      // Nine digits still fit a uint32_t; a longer run is refused below for its length anyway.
      std::from_chars(sql_.data() + p, sql_.data() + p + std::min<size_t>(digits, 9), version);
      // On MariaDB 10.11.6 (101106), 50001 passes, 50705 falls in the skipped range and 109999 is
      // above the server. Under a default dialect server_version is 0, so every version above 0 is
      // refused.
      const bool skipped = version > dialect_.server_version ||
                           (dialect_.mariadb && digits == 5 && version >= 50700 && version <= 99999);
      if (digits < digits_wanted_min || digits > digits_wanted_max || skipped)
        return Fail("comentário executável para outra versão do servidor", ErrorKind::kInvalid);
    }
    in_executable_ = true;
    // Past the digits, or the version would come out as a number token.
    pos_ = p + digits;
    return {};
  }

  // Reads from the opening quote at pos_ to its match and moves pos_ only on success. A doubled
  // quote stands for one, so 'it''s' gives it's.
  Status Quoted(SqlToken::Kind kind, char quote, bool backslash, const char* unterminated) {
    const size_t start = pos_;
    std::string text;
    size_t p = pos_ + 1;
    while (true) {
      if (p >= sql_.size()) return Fail(unterminated, ErrorKind::kInvalid);
      const char c = sql_[p];
      if (backslash && c == '\\') {
        if (p + 1 >= sql_.size()) return Fail(unterminated, ErrorKind::kInvalid);
        // The byte after the backslash is kept as it is: \n yields the letter n, not a line feed.
        // What counts here is that \' does not end the string.
        text += sql_[p + 1];
        p += 2;
      } else if (c == quote) {
        if (p + 1 < sql_.size() && sql_[p + 1] == quote) {
          text += quote;
          p += 2;
        } else {
          ++p;
          break;
        }
      } else {
        text += c;
        ++p;
      }
    }
    Push(kind, std::move(text), start);
    pos_ = p;
    return {};
  }

  // One byte that is not a digit makes the whole run a word: 42 is a number, 4e2 a word, and 1.5
  // becomes three tokens. Run calls it only on a word byte, so the text is never empty.
  void Word() {
    const size_t start = pos_;
    bool digits_only = true;
    while (pos_ < sql_.size() && IsWordByte(static_cast<unsigned char>(sql_[pos_]))) {
      digits_only = digits_only && IsDigit(sql_[pos_]);
      ++pos_;
    }
    Push(digits_only ? SqlToken::Kind::kNumber : SqlToken::Kind::kWord,
         std::string(sql_.substr(start, pos_ - start)), start);
  }

  std::string_view sql_;
  const SqlDialect& dialect_;
  size_t pos_ = 0;
  bool in_executable_ = false;
  std::vector<SqlToken> tokens_;
};

}  // namespace

bool SqlToken::IsWord(std::string_view w) const {
  return kind == Kind::kWord && base::EqualFoldASCII(text, w);
}

SqlDialect SqlDialect::Of(std::string_view sql_mode, std::string_view version) {
  SqlDialect d;
  for (std::string_view rest = sql_mode; !rest.empty();) {
    const size_t comma = rest.find(',');
    // For the last mode comma is npos, and substr then takes all that is left. Modes not named
    // below have no effect.
    const std::string_view mode = base::Trim(rest.substr(0, comma));
    if (base::EqualFoldASCII(mode, "NO_BACKSLASH_ESCAPES")) d.backslash_escapes = false;
    if (base::EqualFoldASCII(mode, "ANSI_QUOTES") || base::EqualFoldASCII(mode, "ANSI")) d.ansi_quotes = true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  uint32_t parts[3] = {0, 0, 0};
  const char* p = version.data();
  const char* end = version.data() + version.size();
  for (int i = 0; i < 3 && p < end; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    // A part above 99 would spill into the next higher part of the number below, so it and the
    // parts after it stay 0.
    if (ec != std::errc() || parts[i] > 99) {
      parts[i] = 0;
      break;
    }
    p = next;
    if (p >= end || *p != '.') break;
    ++p;
  }
  // 10.11.6 gives 100000 + 1100 + 6 = 101106, and 8.0.36 gives 80036. A text with no leading
  // number gives 0.
  d.server_version = parts[0] * 10000 + parts[1] * 100 + parts[2];
  d.mariadb = version.find("MariaDB") != std::string_view::npos;
  return d;
}

Result<std::vector<SqlToken>> Tokenize(std::string_view sql, const SqlDialect& dialect) {
  return Lexer(sql, dialect).Run();
}

}  // namespace ovrin::db
