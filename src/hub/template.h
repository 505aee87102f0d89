#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "db/session.h"
#include "hub/store.h"

// The structure a shop restores, read from a template MySQL database (the maker's schema of the
// management software): its tables with their primary keys, views, functions and triggers as the
// server reports their creation statements, with removal statements for all but the tables.
// DEFINER clauses are left out, so the statements run under the shop's own account. The agent's
// change-tracking triggers are not part of the structure: ovrinprep installs them.
namespace ovrin::hub {

// Reads the structure of the database `session` is connected to: tables by name, functions,
// views (each after the views it names), triggers. Objects whose names fall outside the
// identifier pattern are left out and named in `skipped`. Errors: the server's, "sem permissão
// para ler a definição de %s" when the account cannot see a statement.
[[nodiscard]] Result<std::vector<StructureItem>> ReadTemplate(db::Session& session,
                                                              std::vector<std::string>* skipped);

// `sql` without its "DEFINER=user@host" clause.
std::string StripDefiner(std::string_view sql);

}  // namespace ovrin::hub
