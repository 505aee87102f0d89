#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/session.h"

// The databases of two real applications, kept outside the project (shared/realschema: Sakila
// 1.5 and Open Source Point of Sale 3.3), loaded into a test database as their README says.
namespace ovrin::testing {

// The statements of an SQL script as the mysql client splits them: by ";" or the delimiter a
// "DELIMITER" line sets, outside quotes and comments. Comments stay in their statement; blank
// statements are left out.
std::vector<std::string> SplitScript(std::string_view script);

// Runs every statement of `script` on `session`. Errors: the first failing statement's, with the
// statement's start.
[[nodiscard]] Status RunScript(db::Session& session, std::string_view script);

// The folder of the real schemas: OVRIN_REALSCHEMA_DIR, else shared/realschema beside the
// project's folder. Errors when it holds no README.md (the test then fails, never skips).
[[nodiscard]] Result<std::string> RealSchemaDir();

// The script of `file` (e.g. "sakila-schema.sql") made loadable into the session's database: the
// DROP/CREATE SCHEMA and USE lines dropped, the "sakila." qualifiers removed, MySQL 5.7's
// versioned comments opened and "/*!80003 SRID 0 */" removed.
[[nodiscard]] Result<std::string> RealSchemaScript(const std::string& file);

}  // namespace ovrin::testing
