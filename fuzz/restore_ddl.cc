// The restore's reading of the service's creation statements: the tokenizer never loses its place
// (tokens in order, inside the text), and a statement that acceptDDL accepts is one CREATE with
// nothing after it and none of the words it refuses, whatever the sql_mode and server version.
#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "fuzz/fuzz_util.h"
#include "syncpull/ddlcheck.h"

namespace {

using ovrin::db::SqlToken;

bool Banned(const SqlToken& t) {
  for (const char* w : {"OUTFILE", "DUMPFILE", "LOAD_FILE", "GRANT", "REVOKE", "PREPARE", "SONAME", "GLOBAL"})
    if (t.IsWord(w)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string_view sql(reinterpret_cast<const char*>(data + 1), size - 1);
  ovrin::syncpull::ddlTarget target;
  target.database = "loja";
  target.otherDatabases = {"mysql", "information_schema", "performance_schema", "sys", "outra"};
  target.dialect = ovrin::db::SqlDialect::Of((mode & 4) != 0 ? "ANSI_QUOTES,NO_BACKSLASH_ESCAPES" : "",
                                             (mode & 8) != 0 ? "8.0.36" : "10.11.6-MariaDB");
  auto tokens = ovrin::db::Tokenize(sql, target.dialect);
  if (tokens) {
    size_t last = 0;
    for (size_t i = 0; i < tokens->size(); ++i) {
      const size_t at = (*tokens)[i].offset;
      OVRIN_FUZZ_CHECK(at < sql.size());
      OVRIN_FUZZ_CHECK(i == 0 || at > last);
      last = at;
    }
  }
  const auto kind = static_cast<ovrin::syncpull::ddlKind>(mode & 3);
  auto accepted = ovrin::syncpull::acceptDDL(sql, kind, "x", target);
  if (!accepted) return 0;
  OVRIN_FUZZ_CHECK(tokens.has_value() && !tokens->empty() && (*tokens)[0].IsWord("CREATE"));
  size_t end = tokens->size();
  while (end > 0 && (*tokens)[end - 1].IsSymbol(';')) --end;
  const bool body = kind == ovrin::syncpull::ddlKind::kRoutine || kind == ovrin::syncpull::ddlKind::kTrigger;
  size_t variable_until = 0;
  bool in_variable = false;
  for (size_t i = 0; i < end; ++i) {
    const SqlToken& t = (*tokens)[i];
    OVRIN_FUZZ_CHECK(!Banned(t));
    OVRIN_FUZZ_CHECK(body || !t.IsSymbol(';'));
    // A name followed by a dot qualifies; @a.b and @@a.b are variables (a user variable's name
    // may hold dots).
    if (t.IsName() && i > 0 && ((*tokens)[i - 1].IsSymbol('@') || (*tokens)[i - 1].text == "@@")) {
      in_variable = true;
      variable_until = i;
      while (variable_until + 2 < tokens->size() && (*tokens)[variable_until + 1].IsSymbol('.') &&
             (*tokens)[variable_until + 2].IsName())
        variable_until += 2;
    }
    if (in_variable && i <= variable_until) continue;
    if (t.IsName() && i + 1 < end && (*tokens)[i + 1].IsSymbol('.'))
      OVRIN_FUZZ_CHECK(!ovrin::base::EqualFoldASCII(t.text, "mysql") && !ovrin::base::EqualFoldASCII(t.text, "outra"));
  }
  return 0;
}
