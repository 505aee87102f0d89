#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Small text helpers shared by every package. ASCII-only case rules: the system's keys,
// identifiers and address endings are ASCII.
namespace ovrin::base {

// Removes leading and trailing spaces, tabs, carriage returns, line feeds, vertical tabs and
// form feeds (Unicode white space outside ASCII is left alone).
std::string_view Trim(std::string_view s);
std::string TrimCopy(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
bool HasSuffixFold(std::string_view s, std::string_view suffix);
// Removes every trailing `c`.
std::string_view TrimRightChar(std::string_view s, char c);
// Replaces every occurrence of `from` (non-empty) with `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Length of the well-formed UTF-8 character that starts `s`, or 0 when `s` is empty or does not
// start with one.
size_t Utf8SequenceLength(std::string_view s);

// Appends the UTF-8 form of the code point `cp`.
void AppendUTF8(std::string& out, uint32_t cp);
// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool ValidUTF8(std::string_view s);
// `s` with every byte that starts no valid UTF-8 character replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// `s` as UTF-16; each byte that starts no valid UTF-8 character becomes U+FFFD.
std::u16string UTF8ToUTF16(std::string_view s);
// `s` as UTF-8; each unpaired surrogate becomes U+FFFD.
std::string UTF16ToUTF8(std::u16string_view s);
// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a UTF-8
// character. Bytes that are not part of a valid sequence count as one character each.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);

// `s` with control characters shown as escapes, so that a text from outside can neither start a
// line of its own in a log nor send codes to a terminal: line feed, carriage return and tab as
// "\n", "\r", "\t", other C0 and C1 controls and DEL as "\xNN" or "\uNNNN", and bytes that
// start no valid UTF-8 character as "\xNN". With `keep_line_breaks`, line feeds and tabs stay
// (for the system's own multi-line texts).
std::string EscapeControls(std::string_view s, bool keep_line_breaks = false);

// How much of an outside text (a web answer, a server's message) a log line or the console shows.
inline constexpr size_t kLogClipBytes = 4096;
// An outside text for a log line: `s` without the line breaks (CR, LF) that end it, then
// EscapeControls, cut when `s` has more than `max_bytes`
// bytes after its first bytes up to a whole UTF-8 character, then "… (cortado; N bytes ao todo)",
// so that a huge answer never floods the logs.
std::string ClipForLog(std::string_view s, size_t max_bytes = kLogClipBytes);

}  // namespace ovrin::base
