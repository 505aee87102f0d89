#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "db/session.h"
#include "hub/store/store.h"

// The structure a shop restores, read from a template MySQL database (the maker's schema of the
// management software): its tables with their primary keys, views, functions and triggers as the
// server reports their creation statements, with removal statements for all but the tables.
// DEFINER clauses are left out, so the statements run under the shop's own account. The agent's
// change-tracking triggers are not part of the structure: ovrinprep installs them.
namespace ovrin::hub::admin {

// Reads the structure of the database `session` is connected to: tables by name, functions,
// views (each after the views it names), triggers. Objects whose names fall outside the
// identifier pattern are left out and named in `skipped`. Errors: the server's, "sem permissão
// para ler a definição de %s" when the account cannot see a statement.
[[nodiscard]] Result<std::vector<store::StructureItem>> ReadTemplateDatabase(db::Session& session,
                                                              std::vector<std::string>* skipped);

// What an import took.
struct Imported {
  size_t tables = 0, views = 0, functions = 0, triggers = 0;
  std::vector<std::string> skipped;  // objects left out, as ReadTemplateDatabase names them
};

// Imports the structure of the template database `from` as the structure shop `shop` restores,
// replacing what it had. Errors: "loja %d desconhecida"; "banco modelo: " + the connection's or
// ReadTemplateDatabase's error; the store's.
[[nodiscard]] Result<Imported> ImportTemplate(store::Store& store, int64_t shop, const db::ConnSpec& from);

// `sql` without its "DEFINER=user@host" clause.
std::string StripDefiner(std::string_view sql);

}  // namespace ovrin::hub::admin
