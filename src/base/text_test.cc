/*
 * Checks the text helpers and the identifier check through tables of inputs and expected results.
 * The UTF-8 and UTF-16 cases mix well-formed text with broken bytes and lone surrogates, the log
 * cases look at escaping and clipping, and the last test covers identifier names. The tests share
 * no state, so they can run in any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/ident.h"

namespace ovrin::base {
namespace {

TEST(Utf8, ValidityFollowsTheStandard) {
  // Each bad case breaks one rule: C0 AF spells "/" in two bytes, ED A0 80 encodes U+D800, F4 90
  // 80 80 would be U+110000, and E3 announces three bytes but is followed by a plain "o".
  struct Case {
    const char* name;
    std::string in;
    bool valid;
  } cases[] = {
      {"ascii", "abc", true},
      {"two bytes", "\xC3\xA7", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"overlong", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "\xE2\x82", false},
      {"latin-1", "S\xE3o", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.name;
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
  std::string s = "ab\xC3\xA7";  // "abç": 4 bytes
  EXPECT_EQ(TruncateUTF8(s, 3), "ab");
  EXPECT_EQ(TruncateUTF8(s, 4), s);
  // Two three-byte characters: a limit of 5 falls inside the second one, so only the first 3 bytes
  // stay.
  EXPECT_EQ(TruncateUTF8("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC");
  EXPECT_EQ(TruncateUTF8("a\xFF\xFF", 2), "a\xFF");  // stray bytes count as one each
}

TEST(Utf16, ConversionKeepsEveryCharacterAndReplacesBrokenOnes) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    // Kept apart from `utf8` because broken input does not survive the round trip: the single byte
    // FF becomes U+FFFD, which comes back as the three bytes EF BF BD.
    std::string back;  // UTF16ToUTF8(utf16)
  } cases[] = {
      {"", u"", ""},
      {"loja", u"loja", "loja"},
      {"a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x8D\x9E", u"a\u00E7\u20AC\U0001F35E", "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x8D\x9E"},
      {"x\xFFy\xC3", u"x\uFFFDy\uFFFD", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UTF8ToUTF16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(UTF16ToUTF8(c.utf16), c.back) << c.utf8;
  }
  // Unpaired surrogates, alone, at the end or reversed.
  EXPECT_EQ(UTF16ToUTF8(std::u16string{u'a', char16_t(0xD83C)}), "a\xEF\xBF\xBD");
  // Both halves of a pair are here but in the wrong order, so they must not be joined: each one
  // gives its own U+FFFD.
  EXPECT_EQ(UTF16ToUTF8(std::u16string{char16_t(0xDF5E), char16_t(0xD83C)}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(LogText, OutsideTextsCannotStartLinesOrReachTheTerminal) {
  struct Case {
    const char* name;
    std::string in;
    std::string shown;       // EscapeControls
    std::string keep_lines;  // EscapeControls with line breaks kept
  } cases[] = {
      {"plain", "Tabela \xC3\xA7 ok", "Tabela \xC3\xA7 ok", "Tabela \xC3\xA7 ok"},
      {"forged line", "t\n[2026-01-01 00:00:00] falso", "t\\n[2026-01-01 00:00:00] falso",
       "t\n[2026-01-01 00:00:00] falso"},
      {"terminal codes", "\x1b[31mvermelho\x1b[0m\r", "\\x1b[31mvermelho\\x1b[0m\\r",
       "\\x1b[31mvermelho\\x1b[0m\\r"},
      {"tab and DEL", "a\tb\x7f", "a\\tb\\x7f", "a\tb\\x7f"},
      {"C1 control", "a\xC2\x9B" "2J", "a\\u009b2J", "a\\u009b2J"},
      {"stray byte", "S\xE3o", "S\\xe3o", "S\\xe3o"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.shown) << c.name;
    EXPECT_EQ(EscapeControls(c.in, true), c.keep_lines) << c.name;
  }
  struct Clip {
    std::string in, shown;
  } clips[] = {
      {"erro\r\n\r\n", "erro"},
      {"linha 1\nlinha 2\n", "linha 1\\nlinha 2"},
      {"\r\n", ""},
      {"a\r\nb", "a\\r\\nb"},
  };
  for (const auto& c : clips) EXPECT_EQ(ClipForLog(c.in), c.shown) << c.in;
  // The limit counts bytes before escaping: "x", the line feed and 4094 "y" make 4096, although
  // the shown part is one byte longer because the line feed becomes two characters.
  const std::string huge = "x\n" + std::string(100000, 'y');
  EXPECT_EQ(ClipForLog(huge), "x\\n" + std::string(4094, 'y') + "… (cortado; 100002 bytes ao todo)");
}

TEST(Identifier, PatternAcceptsOneTo64Characters) {
  // The cases of 64 and 65 letters sit on either side of the length limit.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"pedidos", true},
      {"_2024_vendas", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"1abc", false},
      {"a b", false},
      {"a-b", false},
      {"a`b", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIdentifier(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace ovrin::base
