/*
 * Byte-level text helpers: ASCII trimming and caseless comparison, UTF-8 checking and repair,
 * conversion to and from UTF-16, and escaping and clipping for logs. Utf8SequenceLength decides
 * what counts as valid UTF-8; the functions that check, repair, convert or cut a text step through
 * it by that answer, taking 0 as one bad byte. Functions that return a string_view point into the
 * caller's bytes, which must outlive the view.
 */
#include "base/text.h"

#include <fmt/format.h>

namespace ovrin::base {

namespace {
// Unlike std::isspace, this accepts negative char values and ignores the locale, so a byte of an
// accented letter does not count as space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t n;
  // Range allowed for the second byte, narrowed after four lead bytes: 0xE0 and 0xF0 shut out
  // overlong forms, 0xED shuts out surrogates (0xED 0xA0 0x80 would be U+D800), and 0xF4 shuts out
  // values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, 0xC0 and 0xC1 (which could start just overlong forms) and 0xF5 upwards
    // begin no sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid too, which also makes the reads below
  // stay in range.
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string TrimCopy(std::string_view s) { return std::string(Trim(s)); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// Bytes outside A to Z must match exactly: "SELECT" equals "select", but "É" differs from "é".
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool HasSuffixFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view TrimRightChar(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    // An empty `from` would match at pos again and again without moving on, so it leaves the text
    // unchanged.
    if (hit == std::string_view::npos || from.empty()) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // The search goes on in the source after the match, so inserted text is not searched again:
    // "aaa" with "aa" replaced by "a" gives "aa".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    // Fast path over ASCII runs.
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    size_t n = Utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      // One U+FFFD for each bad byte, not for each run of them. It takes three bytes, so the
      // result can be longer than the input.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::u16string UTF8ToUTF16(std::string_view s) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      out += u'\uFFFD';
      s.remove_prefix(1);
      continue;
    }
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
    uint32_t cp = n == 1   ? b(0)
                  : n == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                  : n == 3
                      ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                      : ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // Less 0x10000, the value fits in 20 bits, ten for each half: U+1F600 leaves 0xF600, which
    // gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string UTF16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t u = s[i];
    // A high half counts when a low half stands right behind it; the two become one code point,
    // and the extra ++i steps over the low half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00u));
      ++i;
      continue;
    }
    // Paired halves were handled above, so a surrogate here stands alone and has no valid UTF-8
    // form.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUTF8(out, u);
  }
  return out;
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t n = Utf8SequenceLength(s.substr(pos));
    if (n == 0) n = 1;
    // Stops before the sequence that would cross the limit, so the result may fall short of
    // max_bytes: "São" cut to 2 bytes gives "S", since ã needs bytes 2 and 3.
    if (pos + n > max_bytes) break;
    pos += n;
  }
  return s.substr(0, pos);
}

std::string EscapeControls(std::string_view s, bool keep_line_breaks) {
  // ASCII that shows as itself.
  auto plain = [&](unsigned char c) {
    if (c >= 0x20 && c < 0x7F) return true;
    return keep_line_breaks && (c == '\n' || c == '\t');
  };
  size_t i = 0;
  while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size() && ValidUTF8(s)) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 16);
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Line feed and tab get here when keep_line_breaks is false; a carriage return is escaped
    // either way.
    if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      // Shows the value of the bad byte, 0xFF as \xff, where ToValidUTF8 would put U+FFFD.
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));  // a C1 control
      i += 2;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string ClipForLog(std::string_view s, size_t max_bytes) {
  // Line breaks that end the text are dropped, as the logger drops them from its own lines, not
  // shown escaped.
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  if (s.size() <= max_bytes) return EscapeControls(s);
  // The cut comes before the escaping, so max_bytes limits source bytes and no escape is split;
  // the escaped text with its note may be longer. The size in the note leaves out the line breaks
  // dropped above.
  std::string out = EscapeControls(TruncateUTF8(s, max_bytes));
  out += "… (cortado; " + std::to_string(s.size()) + " bytes ao todo)";
  return out;
}

// Picks the length from the value alone: U+00E9 is below 0x800 and becomes 0xC3 0xA9. Callers must
// pass a code point up to U+10FFFF that is no surrogate, as UTF16ToUTF8 does by replacing lone
// halves first.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace ovrin::base
