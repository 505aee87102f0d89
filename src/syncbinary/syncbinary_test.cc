/*
 * Checks the encoder and DecodeCell against tables of expected results, then chains them to
 * confirm that the bytes survive. Each failure prints the case name or the column flag, since many
 * checks share one loop.
 */
#include "syncbinary/syncbinary.h"

#include <gtest/gtest.h>

namespace ovrin::syncbinary {
namespace {

// In the invalid UTF-8 case, FF FE splits into the six-bit groups 63, 63 and 56, which gives "//4"
// plus one pad character.
TEST(EncodeCell, MarksBytesThatCannotTravelAsText) {
  struct Case {
    const char* name;
    std::string bytes;
    bool byte_column;
    std::string want;
  } cases[] = {
      {"text column", "abc", false, "abc"},
      {"byte column", "abc", true, "$SYNC$B64$YWJj"},
      {"empty byte column", "", true, ""},
      {"invalid UTF-8 in text column", "\xFF\xFE", false, "$SYNC$B64$//4="},
      {"accented text", "p\xC3\xA3o", false, "p\xC3\xA3o"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeCell(c.bytes, c.byte_column), c.want) << c.name;
}

// The expected values fix the parameter kind as well as the content: "abc" is Bytes in a byte
// column, yet a marker followed by bad base64 stays Text there.
TEST(DecodeCell, UndoesTheMarkAndBindsOtherValuesAsTheyCome) {
  using P = db::Param;
  struct Case {
    const char* name;
    base::Json value;
    bool byte_column;
    P want;
  } cases[] = {
      {"marked into text column", "$SYNC$B64$YWJj", false, P::Bytes("abc")},
      {"marker alone", "$SYNC$B64$", true, P::Bytes("")},
      {"bad base64 stays text", "$SYNC$B64$YWJ", true, P::Text("$SYNC$B64$YWJ")},
      {"other case not a marker", "$sync$b64$YWJj", false, P::Text("$sync$b64$YWJj")},
      {"plain text into byte column", "abc", true, P::Bytes("abc")},
      {"empty text into byte column", "", true, P::Bytes("")},
      {"number into byte column", 42, true, P::Int(42)},
      {"boolean", true, true, P::Int(1)},
      {"null", nullptr, true, P::Null()},
      {"float", 1.5, false, P::Double(1.5)},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCell(c.value, c.byte_column), c.want) << c.name;
}

TEST(DecodeCell, RoundTripsWhatEncodingProduced) {
  // The explicit length 3 keeps the leading NUL from ending the string at once.
  for (std::string bytes : {std::string("abc"), std::string("\x00\x01\xFF", 3), std::string()}) {
    for (bool byte_column : {false, true}) {
      db::Param p = DecodeCell(base::Json(EncodeCell(bytes, byte_column)), byte_column);
      // Compares only the content, because the kind varies: "abc" returns as Text with the flag
      // false and as Bytes with it true.
      EXPECT_EQ(p.s, bytes) << byte_column;
    }
  }
}

}  // namespace
}  // namespace ovrin::syncbinary
