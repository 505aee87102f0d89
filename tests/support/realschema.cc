/*
 * Turns SQL dump files into statements that a session can run one at a time. RealSchemaScript
 * finds the folder through RealSchemaDir, reads a file and rewrites it with regexes; the text can
 * then go to RunScript, which has SplitScript cut it and stops at the first error. The cutting is
 * done here because DELIMITER is a command of the mysql client that the server does not know.
 */
#include "tests/support/realschema.h"

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/paths.h"

namespace ovrin::testing {

std::vector<std::string> SplitScript(std::string_view script) {
  std::vector<std::string> out;
  std::string delimiter = ";";
  std::string current;
  // Trims leading blanks only; a piece that is all blank is dropped, so "a;;b" gives two
  // statements.
  auto flush = [&] {
    const size_t start = current.find_first_not_of(" \t\r\n");
    if (start != std::string::npos) out.push_back(current.substr(start));
    current.clear();
  };
  size_t i = 0;
  const size_t n = script.size();
  bool line_start = true;
  while (i < n) {
    if (line_start) {
      size_t j = i;
      while (j < n && (script[j] == ' ' || script[j] == '\t')) ++j;
      // Recognized only at the start of a line, after optional blanks, and in all upper or all
      // lower case. "DELIMITER $$" makes "$$" the delimiter, and the line itself goes into no
      // statement.
      if (script.substr(j, 10) == "DELIMITER " || script.substr(j, 10) == "delimiter ") {
        size_t end = script.find('\n', j);
        if (end == std::string_view::npos) end = n;
        std::string_view d = script.substr(j + 10, end - j - 10);
        while (!d.empty() && (d.back() == '\r' || d.back() == ' ')) d.remove_suffix(1);
        // Text gathered under the old delimiter ends here, even if that delimiter did not close
        // it.
        flush();
        delimiter = std::string(d);
        i = end;
        continue;
      }
    }
    const char c = script[i];
    line_start = c == '\n';
    // Quoted text is copied whole, so a delimiter inside it does not split. A backslash skips the
    // next character except within backticks, and a doubled quote as in 'it''s' reads as two
    // adjacent strings. An unclosed quote runs to the end of the script.
    if (c == '\'' || c == '"' || c == '`') {
      size_t j = i + 1;
      while (j < n && script[j] != c) j += (script[j] == '\\' && c != '`') ? 2 : 1;
      current.append(script.substr(i, std::min(j + 1, n) - i));
      i = j + 1;
      continue;
    }
    // "--" opens a comment only before a space or newline, so 5--3 stays an expression. The
    // newline is left for the next pass, which sets line_start again.
    if (c == '#' || (c == '-' && script.substr(i, 3) == "-- ") || (c == '-' && script.substr(i, 3) == "--\n")) {
      size_t end = script.find('\n', i);
      if (end == std::string_view::npos) end = n;
      current.append(script.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '/' && script.substr(i, 2) == "/*") {
      size_t end = script.find("*/", i + 2);
      end = end == std::string_view::npos ? n : end + 2;
      current.append(script.substr(i, end - i));
      i = end;
      continue;
    }
    if (script.substr(i, delimiter.size()) == delimiter) {
      flush();
      i += delimiter.size();
      continue;
    }
    current += c;
    ++i;
  }
  flush();
  return out;
}

Status RunScript(db::Session& session, std::string_view script) {
  for (const auto& sql : SplitScript(script)) {
    if (auto r = session.Exec(sql); !r) {
      return FailWrap(fmt::format("script: {}", sql.substr(0, 120)), r.error());
    }
  }
  return {};
}

Result<std::string> RealSchemaDir() {
  std::vector<std::string> candidates;
  if (const char* v = std::getenv("OVRIN_REALSCHEMA_DIR"); v != nullptr && *v != '\0') candidates.push_back(v);
  candidates.push_back(std::string(OVRIN_SOURCE_DIR) + "/../shared/realschema");
  // Where this workplace keeps them, for a clone made elsewhere.
  candidates.push_back("/work/shared/realschema");
  // The first folder with a readable README.md wins, so a variable pointing to a folder without
  // one falls through to the other candidates.
  for (const auto& dir : candidates) {
    if (platform::ReadFile(dir + "/README.md")) return dir;
  }
  return Fail(fmt::format("esquemas reais não encontrados (defina OVRIN_REALSCHEMA_DIR): {}", candidates.back()));
}

Result<std::string> RealSchemaScript(const std::string& file) {
  auto dir = RealSchemaDir();
  if (!dir) return Fail(std::move(dir.error()));
  auto text = platform::ReadFile(*dir + "/" + file);
  if (!text) return FailWrap("ler " + file, text.error());
  // The match stops before the closing newline, which leaves it to open the match of the next
  // line; that way DROP SCHEMA, CREATE SCHEMA and USE on consecutive lines all go.
  std::string s = std::regex_replace(*text, std::regex(R"(\n(DROP SCHEMA|CREATE SCHEMA|USE) [^\n]*)"), "\n");
  s = std::regex_replace(s, std::regex(R"(/\*!80003 SRID 0 \*/)"), "");
  s = std::regex_replace(s, std::regex(R"(/\*!50705 ([^*]*)\*/)"), "$1");
  s = std::regex_replace(s, std::regex(R"(\bsakila\.)"), "");
  return s;
}

}  // namespace ovrin::testing
