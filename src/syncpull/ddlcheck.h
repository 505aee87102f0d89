#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/session.h"
#include "db/sqltokens.h"

// The restore runs the creation statements that the web service sends, and nothing else: each one
// is read with the SQL tokenizer and accepted only when it creates the one object its entry
// names, in the restore's own database, and does nothing besides (no second statement, no file
// read or written, no account or privilege, no other database, no dynamic SQL).
namespace ovrin::syncpull {

// Which list of the structure answer a statement came from.
enum class ddlKind { kTable, kView, kRoutine, kTrigger };

// Where the restore's statements run.
struct ddlTarget {
  std::string database;                     // the restore's database, DATABASE() of its session
  bool names_fold = false;                  // the server compares database names ignoring case
  std::vector<std::string> otherDatabases;  // every other schema the session sees, and the system ones
  db::SqlDialect dialect;                   // the session's sql_mode and the server's version
};

// Reads the target of `session`: its database, the other schemas it can see, its sql_mode and the
// server's version. Errors: the server's, or "sessão sem banco selecionado".
[[nodiscard]] Result<ddlTarget> readDDLTarget(db::Session& session);

// What an accepted statement creates: "TABLE", "VIEW", "FUNCTION", "PROCEDURE" or "TRIGGER".
struct acceptedDDL {
  std::string object;
};

// Accepts `sql` when it is one CREATE of the kind `kind` allows (a table; a view; a function or a
// procedure; a trigger) of the object `name` (unqualified or qualified with the target database),
// with nothing the restore is not for. Errors: the reason of the refusal, in Portuguese, or the
// tokenizer's error.
[[nodiscard]] Result<acceptedDDL> acceptDDL(std::string_view sql, ddlKind kind, std::string_view name,
                                            const ddlTarget& target);

// The DROP ... IF EXISTS that removes the accepted object `name` of the target database.
std::string dropStatementFor(const acceptedDDL& accepted, std::string_view name, const ddlTarget& target);

// The start of a refused statement as a log line shows it: escaped, clipped, between quotes.
std::string statementStart(std::string_view sql);

}  // namespace ovrin::syncpull
