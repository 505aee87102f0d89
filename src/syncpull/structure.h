#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"
#include "config/config.h"
#include "db/session.h"
#include "httpclient/httpclient.h"
#include "syncpull/ddlcheck.h"
#include "syncpull/ui.h"

// The structure of the shop's database as the web holds it, rebuilt locally before the rows:
// tables where missing, functions and views dropped and created again; triggers are handed back
// and applied after the data.
namespace ovrin::syncpull {

// One table as the web describes it.
struct schemaEntry {
  std::string Table;
  std::vector<std::string> PrimaryKeys;
  std::string CreateSQL;
  int64_t RowCount = 0;
};

// One view, function or trigger.
struct ddlEntry {
  std::string Name;
  std::string Table;
  std::string CreateSQL;
  std::string DropSQL;
};

struct schemaPayload {
  std::vector<schemaEntry> Schemas;
  std::vector<ddlEntry> Views, Functions, Triggers;
};

// What the structure step hands to the runner.
struct Structure {
  std::vector<config::TableSpec> tables;  // entries with primary keys, in the web's order
  std::map<std::string, int64_t> totals;  // table to its row count on the web, when above 0
  std::vector<ddlEntry> triggers;         // applied after the data
  size_t refused = 0;                     // tables, functions and views whose statement was refused
  ddlTarget target;                       // what the triggers are checked against
};

// Asks the web service for the structure (one POST, no retry). Errors: "falha HTTP ao listar
// schemas: %w", "HTTP %d ao listar schemas: %s", "resposta inválida de schemas: %w", the "error"
// text of a refusal (or the raw body), "nenhuma tabela retornada pela web".
// What fetchSchemaPayload makes of the service's answer (its status and body).
[[nodiscard]] Result<schemaPayload> decodeSchemaReply(long status, std::string_view body);
[[nodiscard]] Result<schemaPayload> fetchSchemaPayload(httpclient::Client& client,
                                                       const std::string& schema_url,
                                                       const config::Config& cfg, const std::string& origem);

// Fetches the structure and rebuilds it locally, reporting through `ui`, and logs the summary line
// with logx::PullSuccess. Errors: fetchSchemaPayload's, applyTables', applyDDLObjects', "nenhuma
// tabela com primary key retornada pela web".
[[nodiscard]] Result<Structure> setupStructureFromWeb(const std::string& kit, db::Session& session, UI& ui,
                                                      httpclient::Client& client,
                                                      const std::string& schema_url,
                                                      const config::Config& cfg, const std::string& origem);

struct Applied {
  int first = 0;   // tables created; objects applied
  int second = 0;  // tables that already existed; objects skipped (always 0)
  std::vector<std::string> refused;  // names whose statement acceptDDL refused: not run
};
// Runs each table's creation statement once acceptDDL has accepted it; "already exists" counts as
// existing. A refused statement is said ("  [%d/%d] %s | recusado: %s: %q"), logged in the kit's
// error log and listed in `refused`; the others go on. Errors: "schema incompleto para tabela
// %q", "[%s] falha ao criar tabela: %w".
[[nodiscard]] Result<Applied> applyTables(db::Session& session, UI& ui, const std::vector<schemaEntry>& entries,
                                          const ddlTarget& target, const std::string& kit);
// Runs, for each object whose creation statement acceptDDL accepts, the restore's own removal of
// it (when the service sent a removal; outcome ignored) and the creation statement. `kind` is
// "FUNCTION", "VIEW" or "TRIGGER". Refusals as applyTables'. Errors: "%s com DDL incompleto",
// "[%s] %s: %w".
[[nodiscard]] Result<Applied> applyDDLObjects(db::Session& session, UI& ui, const std::string& kind,
                                              const std::vector<ddlEntry>& entries, const ddlTarget& target,
                                              const std::string& kit);
// Applies the triggers after the data, as applyDDLObjects.
[[nodiscard]] Result<Applied> applyTriggersFromWeb(db::Session& session, UI& ui,
                                                   const std::vector<ddlEntry>& triggers, const ddlTarget& target,
                                                   const std::string& kit);

std::vector<config::TableSpec> schemasToTableSpecs(const std::vector<schemaEntry>& entries);
std::map<std::string, int64_t> totalsFromSchemas(const std::vector<schemaEntry>& entries);
// Whether the server said that the object exists already (1050, 1304, 1359 or "already exists"
// in the text).
bool isMySQLAlreadyExistsError(const Error* error);

}  // namespace ovrin::syncpull
