/*
 * Decides from its tokens whether a CREATE statement may be run on the restore's database.
 * readDDLTarget asks the session for the database, the SQL dialect, the case rule and the other
 * schemas; acceptDDL tokenizes under that dialect and runs a Checker, whose Head settles what is
 * created and under which name before Body scans the statement for banned words and other
 * databases. The accepted kind of object then serves dropStatementFor. The target should come from
 * a session with the same sql_mode as the one that runs the statement, because that mode changes
 * how the server reads quotes.
 */
#include "syncpull/ddlcheck.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace ovrin::syncpull {

namespace {

using db::SqlToken;

// Words that make a statement do what the restore is not for, wherever they stand. Reserved
// words of the server, or names no column of a shop's software carries unquoted.
struct Banned {
  // Compared with word tokens only, so the same letters inside a string or a quoted name do not
  // match.
  const char* word;
  // Returned as the error text, in Portuguese like the other refusals.
  const char* reason;
};
constexpr Banned kBannedWords[] = {
    {"OUTFILE", "grava arquivo no servidor (INTO OUTFILE)"},
    {"DUMPFILE", "grava arquivo no servidor (INTO DUMPFILE)"},
    {"LOAD_FILE", "lê arquivo do servidor (LOAD_FILE)"},
    {"SONAME", "carrega biblioteca no servidor (SONAME)"},
    {"GRANT", "concede privilégios (GRANT)"},
    {"REVOKE", "muda privilégios (REVOKE)"},
    {"PREPARE", "SQL dinâmico (PREPARE)"},
    {"EXECUTE", "SQL dinâmico (EXECUTE)"},
    {"GLOBAL", "muda variável global do servidor (GLOBAL)"},
    {"PERSIST", "muda variável global do servidor (PERSIST)"},
    {"PERSIST_ONLY", "muda variável global do servidor (PERSIST_ONLY)"},
    {"SHUTDOWN", "administração do servidor (SHUTDOWN)"},
    {"INSTALL", "administração do servidor (INSTALL)"},
    {"UNINSTALL", "administração do servidor (UNINSTALL)"},
};

// Storage engines that keep a table's data inside the server's own data folder.
constexpr const char* kLocalEngines[] = {"InnoDB", "MyISAM", "Aria",   "MEMORY",     "HEAP",
                                         "ARCHIVE", "CSV",   "BLACKHOLE", "MRG_MyISAM", "MERGE"};

// `fold` is the target's names_fold: with it set, "Loja" and "loja" are the same database,
// otherwise the case must agree.
bool NameEquals(std::string_view a, std::string_view b, bool fold) {
  return fold ? base::EqualFoldASCII(a, b) : a == b;
}

std::string Backticked(std::string_view name) { return db::QuoteIdent(name); }

// Checks one statement, once. It keeps references to the tokens and the target and a view of the
// name, so these must outlive it. Head has to run before Body, since it sets end_ and body_start_,
// which Body relies on.
class Checker {
 public:
  Checker(const std::vector<SqlToken>& tokens, ddlKind kind, std::string_view name, const ddlTarget& target)
      : t_(tokens), kind_(kind), name_(name), target_(target) {}

  Result<acceptedDDL> Run() {
    // A lone semicolon is not empty here; Head cuts it off and then fails for want of CREATE.
    if (t_.empty()) return Fail("comando vazio", ErrorKind::kInvalid);
    auto head = Head();
    if (!head) return Fail(std::move(head.error()));
    if (auto st = Body(); !st) return Fail(std::move(st.error()));
    return head;
  }

 private:
  // Gives null from end_ on, so a look ahead such as Word(i + 2, ...) needs no bounds check of its
  // own. While end_ is still 0, before Head, nothing is found at all.
  const SqlToken* At(size_t i) const { return i < end_ ? &t_[i] : nullptr; }
  bool Word(size_t i, std::string_view w) const { return At(i) != nullptr && At(i)->IsWord(w); }
  bool Symbol(size_t i, char c) const { return At(i) != nullptr && At(i)->IsSymbol(c); }

  bool IsOtherDatabase(std::string_view name) const {
    // Case is ignored here whatever the server's rule, so `MySQL` is refused just as `mysql` is.
    return std::any_of(target_.otherDatabases.begin(), target_.otherDatabases.end(),
                       [&](const std::string& db) { return base::EqualFoldASCII(db, name); });
  }

  static const char* Wanted(ddlKind kind) {
    switch (kind) {
      case ddlKind::kTable: return "CREATE TABLE";
      case ddlKind::kView: return "CREATE VIEW";
      case ddlKind::kRoutine: return "CREATE FUNCTION ou CREATE PROCEDURE";
      case ddlKind::kTrigger: return "CREATE TRIGGER";
    }
    return "";
  }

  // CREATE [OR REPLACE] [ALGORITHM = x] [DEFINER = account] [SQL SECURITY x] [AGGREGATE] kind
  // [IF NOT EXISTS] [database.]name
  Result<acceptedDDL> Head() {
    // A trailing semicolon ends the one statement; nothing may follow it.
    end_ = t_.size();
    while (end_ > 0 && t_[end_ - 1].IsSymbol(';')) --end_;
    const std::string not_kind = fmt::format("não é um {}", Wanted(kind_));
    size_t i = 0;
    if (!Word(i, "CREATE")) return Fail(not_kind, ErrorKind::kInvalid);
    ++i;
    // Each round takes one option, in whatever order they come. The first token that starts none
    // of them ends the loop and must then be the kind of object itself.
    while (true) {
      if (Word(i, "OR") && Word(i + 1, "REPLACE")) {
        if (kind_ == ddlKind::kTable)
          return Fail("CREATE OR REPLACE TABLE apagaria a tabela da loja", ErrorKind::kInvalid);
        i += 2;
      } else if (Word(i, "ALGORITHM") && Symbol(i + 1, '=') && At(i + 2) != nullptr) {
        i += 3;
      } else if (Word(i, "DEFINER") && Symbol(i + 1, '=')) {
        i += 2;
        // Takes CURRENT_USER with or without its parentheses, a name alone, or a name with a host.
        // For root@localhost, i passes root first and then moves by two, over the @ and the host.
        if (Word(i, "CURRENT_USER") || Word(i, "CURRENT_ROLE")) {
          ++i;
          if (Symbol(i, '(') && Symbol(i + 1, ')')) i += 2;
        } else {
          if (At(i) == nullptr || At(i)->kind == SqlToken::Kind::kSymbol) return Fail(not_kind, ErrorKind::kInvalid);
          ++i;
          if (Symbol(i, '@')) {
            if (At(i + 1) == nullptr || At(i + 1)->kind == SqlToken::Kind::kSymbol)
              return Fail(not_kind, ErrorKind::kInvalid);
            i += 2;
          }
        }
      } else if (Word(i, "SQL") && Word(i + 1, "SECURITY") && At(i + 2) != nullptr) {
        i += 3;
      } else if (Word(i, "AGGREGATE") && kind_ == ddlKind::kRoutine) {
        ++i;
      } else {
        break;
      }
    }
    acceptedDDL out;
    const bool kind_ok = (kind_ == ddlKind::kTable && Word(i, "TABLE")) ||
                         (kind_ == ddlKind::kView && Word(i, "VIEW")) ||
                         (kind_ == ddlKind::kRoutine && (Word(i, "FUNCTION") || Word(i, "PROCEDURE"))) ||
                         (kind_ == ddlKind::kTrigger && Word(i, "TRIGGER"));
    if (!kind_ok) return Fail(not_kind, ErrorKind::kInvalid);
    // For a routine this records which of the two words was used, as DROP needs FUNCTION or
    // PROCEDURE and the requested kind does not tell them apart.
    for (const char* object : {"TABLE", "VIEW", "FUNCTION", "PROCEDURE", "TRIGGER"})
      if (Word(i, object)) out.object = object;
    ++i;
    if (Word(i, "IF") && Word(i + 1, "NOT") && Word(i + 2, "EXISTS")) i += 3;
    if (At(i) == nullptr || !At(i)->IsName()) return Fail(not_kind, ErrorKind::kInvalid);
    std::string created = At(i)->text;
    // A qualified name must start with the target database. With target loja, loja.vendas leaves
    // `created` as vendas and i on that last part, so the name check and body_start_ work as for a
    // plain name.
    if (Symbol(i + 1, '.')) {
      if (At(i + 2) == nullptr || !At(i + 2)->IsName()) return Fail(not_kind, ErrorKind::kInvalid);
      if (IsOtherDatabase(created) || !NameEquals(created, target_.database, target_.names_fold))
        return Fail(fmt::format("cria o objeto em outro banco ({})", Backticked(created)), ErrorKind::kInvalid);
      created = At(i + 2)->text;
      i += 2;
    }
    // Routine, trigger and view names never differ by case alone; table names only where the
    // server keeps their case, and then the service names them as they are.
    if (!base::EqualFoldASCII(created, name_))
      return Fail(fmt::format("cria {}, não {}", Backticked(created), Backticked(name_)), ErrorKind::kInvalid);
    // The token after the name: in CREATE TABLE t (...) the name is token 2, so the body starts at
    // 3, the opening parenthesis.
    body_start_ = i + 1;
    return out;
  }

  // The largest size_t, meaning that no variable has been met yet.
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Scans from token 0, so the banned words and the name rules hold for the head as well; only the
  // counting of blocks waits for body_start_. `depth` is the number of BEGIN and CASE still open.
  Status Body() {
    int depth = 0;
    size_t variable_until = kNone;  // the last token of a variable's dotted name
    for (size_t i = 0; i < end_; ++i) {
      const SqlToken& tok = t_[i];
      // Trailing semicolons were cut off by Head, so one found here has something after it. In
      // BEGIN SET a = 1; END it stands at depth 1 and separates statements of the body; at depth
      // 0, or in a table or view, it would start a second command.
      if (tok.IsSymbol(';')) {
        if (kind_ == ddlKind::kTable || kind_ == ddlKind::kView || depth == 0)
          return Fail("há um segundo comando após o primeiro", ErrorKind::kInvalid);
        continue;
      }
      if (tok.IsName() && AfterVariableMark(i)) variable_until = VariableEnd(i);
      // Up to variable_until the dots belong to a variable. In @@session.sql_mode the variable
      // ends two tokens after session, so session is not taken for a database.
      if (tok.IsName() && Symbol(i + 1, '.') && (i > variable_until || variable_until == kNone)) {
        if (auto st = Qualifier(i); !st) return st;
      }
      // Tokens that are not words skip the banned list below, so the identifier form of this call
      // is caught here. The parenthesis is required, which lets a column of that name through.
      if (tok.kind == SqlToken::Kind::kIdentifier && base::EqualFoldASCII(tok.text, "LOAD_FILE") &&
          Symbol(i + 1, '('))
        return Fail("lê arquivo do servidor (LOAD_FILE)", ErrorKind::kInvalid);
      if (tok.kind != SqlToken::Kind::kWord) continue;
      for (const auto& b : kBannedWords)
        if (tok.IsWord(b.word)) return Fail(b.reason, ErrorKind::kInvalid);
      if (tok.IsWord("LOAD") && (Word(i + 1, "DATA") || Word(i + 1, "XML")))
        return Fail("lê arquivo (LOAD DATA)", ErrorKind::kInvalid);
      if (tok.IsWord("CREATE") || tok.IsWord("ALTER") || tok.IsWord("DROP") || tok.IsWord("RENAME")) {
        for (const char* what : {"USER", "ROLE"})
          if (Word(i + 1, what))
            return Fail(fmt::format("mexe em contas do servidor ({} {})", base::ToLowerASCII(tok.text), what),
                        ErrorKind::kInvalid);
        for (const char* what : {"DATABASE", "SCHEMA", "SERVER"})
          if (Word(i + 1, what))
            return Fail(fmt::format("mexe em outro banco ({} {})", base::ToLowerASCII(tok.text), what),
                        ErrorKind::kInvalid);
      }
      if (tok.IsWord("SET") && (Word(i + 1, "PASSWORD") || Word(i + 1, "ROLE") ||
                                (Word(i + 1, "DEFAULT") && Word(i + 2, "ROLE"))))
        return Fail("mexe em contas do servidor (SET PASSWORD/ROLE)", ErrorKind::kInvalid);
      if (kind_ == ddlKind::kTable) {
        if (auto st = TableWord(i); !st) return st;
      }
      // Block words are counted only in the bodies of routines and triggers, the two kinds where a
      // semicolon may be legitimate.
      if (i < body_start_ || (kind_ != ddlKind::kRoutine && kind_ != ddlKind::kTrigger)) continue;
      if (tok.IsWord("BEGIN")) {
        ++depth;
      } else if (tok.IsWord("CASE")) {
        // A CASE expression closes with END and a CASE statement with END CASE; both add one level
        // here and lose it below.
        ++depth;
      } else if (tok.IsWord("END")) {
        // IF, LOOP, WHILE and REPEAT were not counted when they opened, so their END must leave
        // depth alone; counting it would make the next semicolon look like the end of the body.
        if (Word(i + 1, "IF") || Word(i + 1, "LOOP") || Word(i + 1, "WHILE") || Word(i + 1, "REPEAT")) {
          ++i;
        } else {
          // The second word is stepped over, or it would count as a new CASE. BEGIN CASE ... END
          // CASE; END runs through depths 1, 2, 1, 0.
          if (Word(i + 1, "CASE")) ++i;  // END CASE closes a CASE statement
          if (--depth < 0) return Fail("BEGIN e END desencontrados", ErrorKind::kInvalid);
        }
      }
    }
    return {};
  }

  // @x.y and @@session.x are variables, not names.
  bool AfterVariableMark(size_t i) const {
    return i > 0 && t_[i - 1].kind == SqlToken::Kind::kSymbol && (t_[i - 1].text == "@" || t_[i - 1].text == "@@");
  }

  // @a.b and @@a.b are variables (a user variable's name may hold dots), not qualified names:
  // the last token of the one whose name starts at i.
  size_t VariableEnd(size_t i) const {
    while (Symbol(i + 1, '.') && At(i + 2) != nullptr && At(i + 2)->IsName()) i += 2;
    return i;
  }

  // A name followed by a dot qualifies what follows: it is never another database, and a name
  // of three parts starts with the target database.
  Status Qualifier(size_t i) const {
    // Applies in any position before a dot, so a table alias that bears another schema's name, as
    // in sys.id, is refused too.
    if (IsOtherDatabase(t_[i].text))
      return Fail(fmt::format("nomeia outro banco ({})", Backticked(t_[i].text)), ErrorKind::kInvalid);
    // Two parts may be table.column as well as database.table, so only a name of three parts shows
    // that its first is a database. In loja.vendas.id the comparison happens at loja; at vendas
    // the token before is a dot and `starts` is false.
    const bool starts = i == 0 || !t_[i - 1].IsSymbol('.');
    const bool three = At(i + 2) != nullptr && At(i + 2)->IsName() && Symbol(i + 3, '.');
    if (starts && three && !NameEquals(t_[i].text, target_.database, target_.names_fold))
      return Fail(fmt::format("nomeia outro banco ({})", Backticked(t_[i].text)), ErrorKind::kInvalid);
    return {};
  }

  // Body calls this for word tokens alone, so a quoted column called `select` does not get here.
  Status TableWord(size_t i) const {
    const SqlToken& tok = t_[i];
    if (tok.IsWord("SELECT")) return Fail("CREATE TABLE com SELECT", ErrorKind::kInvalid);
    if (tok.IsWord("DIRECTORY")) return Fail("grava arquivos fora do banco (DATA/INDEX DIRECTORY)", ErrorKind::kInvalid);
    if (tok.IsWord("CONNECTION")) return Fail("tabela em outro servidor (CONNECTION)", ErrorKind::kInvalid);
    // The position test lets a table that is itself named engine pass. The equals sign is
    // optional, so ENGINE=InnoDB and ENGINE InnoDB are read alike.
    if (tok.IsWord("ENGINE") && i >= body_start_) {
      size_t v = i + 1;
      if (Symbol(v, '=')) ++v;
      const SqlToken* engine = At(v);
      if (engine == nullptr || engine->kind == SqlToken::Kind::kSymbol)
        return Fail("ENGINE sem nome", ErrorKind::kInvalid);
      // A list of what is allowed, not of what is banned: an engine missing from it, such as
      // FEDERATED, is refused.
      const bool local = std::any_of(std::begin(kLocalEngines), std::end(kLocalEngines),
                                     [&](const char* e) { return base::EqualFoldASCII(engine->text, e); });
      if (!local)
        return Fail(fmt::format("motor de armazenamento fora do banco (ENGINE={})", base::ClipForLog(engine->text, 64)),
                    ErrorKind::kInvalid);
    }
    return {};
  }

  const std::vector<SqlToken>& t_;
  ddlKind kind_;
  std::string_view name_;
  const ddlTarget& target_;
  // One past the last token that counts, trailing semicolons left out.
  size_t end_ = 0;
  size_t body_start_ = 0;
};

}  // namespace

Result<ddlTarget> readDDLTarget(db::Session& session) {
  auto r = session.Query("SELECT DATABASE(), @@SESSION.sql_mode, VERSION(), @@lower_case_table_names");
  if (!r) return Fail(std::move(r.error()));
  // DATABASE() is NULL while no database is selected, and without its name neither the qualifier
  // checks nor the DROP could be made.
  if (r->rows.empty() || r->rows[0].size() < 4 || r->rows[0][0].is_null())
    return Fail("sessão sem banco selecionado", ErrorKind::kDatabase);
  ddlTarget t;
  const auto& row = r->rows[0];
  t.database = row[0].bytes;
  t.dialect = db::SqlDialect::Of(row[1].bytes, row[2].bytes);
  auto fold = row[3].ToInt64();
  // The server variable is 0 where the case of table names counts, and 1 or 2 where it is ignored.
  // A value that cannot be read as a number is taken as ignoring it.
  t.names_fold = !fold || *fold != 0;
  auto schemas = session.Query("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA");
  if (!schemas) return Fail(std::move(schemas.error()));
  // Listed by hand because SCHEMATA shows an account only the schemas it has some privilege on. A
  // name that the query returns again is merely there twice, which a lookup does not mind.
  t.otherDatabases = {"mysql", "information_schema", "performance_schema", "sys"};
  for (const auto& s : schemas->rows)
    if (!s.empty() && s[0].bytes != t.database) t.otherDatabases.push_back(s[0].bytes);
  // The target itself is never "another" database, whatever its case.
  std::erase_if(t.otherDatabases, [&](const std::string& d) { return d == t.database; });
  return t;
}

Result<acceptedDDL> acceptDDL(std::string_view sql, ddlKind kind, std::string_view name, const ddlTarget& target) {
  auto tokens = db::Tokenize(sql, target.dialect);
  if (!tokens) return Fail(std::move(tokens.error()));
  return Checker(*tokens, kind, name, target).Run();
}

// `object` goes in unquoted because it is a keyword, one of the five that Head picks from its own
// list; both names are quoted.
std::string dropStatementFor(const acceptedDDL& accepted, std::string_view name, const ddlTarget& target) {
  // Qualified, so that DROP FUNCTION never reaches a loadable function of the same name.
  return fmt::format("DROP {} IF EXISTS {}.{}", accepted.object, db::QuoteIdent(target.database),
                     db::QuoteIdent(name));
}

std::string statementStart(std::string_view sql) {
  constexpr size_t kShown = 120;
  std::string clipped(base::TruncateUTF8(base::Trim(sql), kShown));
  // The sizes differ only when something was cut, so a text that fits gets no ellipsis.
  if (clipped.size() < base::Trim(sql).size()) clipped += "…";
  std::string out;
  // Written as a JSON string, so line breaks and quotes in the statement come out escaped and the
  // result stays on one line.
  base::AppendJSONString(out, clipped);
  return out;
}

}  // namespace ovrin::syncpull
