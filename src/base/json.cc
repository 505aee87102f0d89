/*
 * Turns Json values into compact text and guards the reading of JSON text. AppendJSON walks a
 * value recursively and adds to one string owned by the caller, handing strings and doubles to
 * their own appenders; whatever the string held before stays in front. On the way in, ParseJSONAs
 * runs CheckJSONDepth over the raw text before the parser sees it, and JSONSyntaxError turns the
 * parser's byte position into a line and a column.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace ovrin::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  // Start of the bytes not yet copied: s[run, i) needs no escaping and goes out in one append when
  // a byte that does need it turns up, or at the end.
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s.substr(i));
      // A whole sequence joins the run unchanged. With 0 the byte falls through to the switch and
      // is replaced alone, so the scan resumes at the very next byte.
      if (n > 0) {
        i += n;
        continue;
      }
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x80) {
          out += "\xEF\xBF\xBD";  // U+FFFD for a byte outside any valid sequence
        } else {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
    }
    ++i;
    run = i;
  }
  out.append(s.substr(run));
  out += '"';
}

void AppendJSONNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Fixed form is used for zero and from 1e-6 up to 1e21, so the text stays far below 128 bytes;
  // 1e308 in fixed form would need over 300.
  char buf[128];
  const double abs = std::fabs(d);
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto r =
      std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // to_chars writes at least two exponent digits, so a one-digit negative exponent loses its zero:
  // 1e-07 becomes 1e-7, while 1e-10 stays. Positive exponents start at 21 here and have no zero to
  // drop.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendJSON(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      AppendJSONNumber(out, v.get<double>());
      return;
    case Json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      // Raw bytes never travel as such; callers encode them first. Written as text.
      AppendJSONString(
          out, std::string_view(reinterpret_cast<const char*>(v.get_binary().data()), v.get_binary().size()));
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // std::map<std::string, ...> orders keys by unsigned byte comparison.
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, key);
        out += ':';
        AppendJSON(out, value);
      }
      out += '}';
      return;
    }
  }
}

std::string WriteJSON(const Json& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

Json FloatNumber(float f) {
  if (!std::isfinite(f)) return Json(nullptr);
  char buf[64];
  // The float overload gives the fewest digits that identify the float, and reading them as a
  // double keeps those digits: 0.3f goes through "0.3" to the double 0.3, where plain widening
  // would be written 0.30000001192092896.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return Json(d);
}

std::string JSONTooDeep(size_t max_depth) {
  return "JSON aninhado demais (mais de " + std::to_string(max_depth) + " níveis)";
}

Status CheckJSONDepth(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string. After a backslash
        // at the very end, i lands past the size and the loop stops.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        return Fail(JSONTooDeep(max_depth), ErrorKind::kInvalid);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps the unsigned counter from wrapping on a stray closing bracket.
      // Kinds of bracket are not matched here; that is left to the parser.
      --depth;
    }
  }
  return {};
}

std::string JSONSyntaxError(std::string_view text, size_t byte) {
  // The reader counts the byte it stopped at from 1; past the end means the text ended early.
  const size_t stop = std::min(byte > 0 ? byte - 1 : 0, text.size());
  // Both count from 1 and describe the stopping byte itself, since the loop walks just the bytes
  // before it.
  size_t line = 1, column = 1;
  for (size_t i = 0; i < stop; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;  // characters, not bytes
    }
  }
  return "erro de sintaxe JSON na linha " + std::to_string(line) + ", coluna " + std::to_string(column);
}

Result<Json> ParseJSON(std::string_view text) { return ParseJSONAs<Json>(text); }

}  // namespace ovrin::base
