/*
 * Decides which tables a run or an installation works on. With SyncAllTables off, the configured
 * list is used minus the agent's own tables; otherwise schemadiscover supplies the list from the
 * database. Both methods return the tables together with their warnings, or the discovery failure.
 */
#include "config/config.h"
#include "base/text.h"
#include "schemadiscover/schemadiscover.h"
#include "tracking/tracking.h"

namespace ovrin::config {

namespace {
// The agent's own tables, named in a configured list, are left out with a warning.
bool IsAgentTable(const std::string& name, std::vector<std::string>& warnings) {
  if (!tracking::IsAgentTable(name)) return false;
  // The test ignores case and outer blanks, but the warning shows the name as it was configured.
  warnings.push_back(base::EqualFoldASCII(base::Trim(name), tracking::kDeletesTable)
                         ? "Ignorada (fila de exclusões do agente, não é tabela da loja): " + name
                         : "Ignorada (tabela do agente, não é tabela da loja): " + name);
  return true;
}
}  // namespace

// With a configured list neither the session nor the catalogue is used. Otherwise a given
// catalogue takes the place of the session for discovery, and null means discovery goes through
// the session.
std::expected<RunTables, TablesFailure> Config::ResolveRunTables(db::Session& session,
                                                                 const schemadiscover::Catalogue* catalogue) const {
  if (!SyncAllTables) {
    RunTables run;
    for (const auto& t : Tables) {
      if (!IsAgentTable(t.Table, run.warnings)) run.tables.push_back(t);
    }
    return run;
  }
  auto found = catalogue != nullptr ? schemadiscover::DiscoverTableSpecs(*catalogue)
                                    : schemadiscover::DiscoverTableSpecs(session);
  if (!found) return std::unexpected(std::move(found.error()));
  return RunTables{std::move(found->items), std::move(found->warnings), std::move(found->left_out)};
}

// Works like ResolveRunTables but on plain names from SyncInstallTables, and has no catalogue to
// reuse.
std::expected<InstallTables, TablesFailure> Config::ResolveInstallTables(db::Session& session) const {
  if (!SyncAllTables) {
    InstallTables install;
    for (const auto& t : SyncInstallTables) {
      if (!IsAgentTable(t, install.warnings)) install.tables.push_back(t);
    }
    return install;
  }
  auto found = schemadiscover::DiscoverInstallTableNames(session);
  if (!found) return std::unexpected(std::move(found.error()));
  return InstallTables{std::move(found->items), std::move(found->warnings), std::move(found->left_out)};
}

}  // namespace ovrin::config
