#include "config/config.h"
#include "schemadiscover/schemadiscover.h"

namespace ovrin::config {

std::expected<RunTables, TablesFailure> Config::ResolveRunTables(db::Session& session) const {
  if (!SyncAllTables) return RunTables{Tables, {}};
  auto found = schemadiscover::DiscoverTableSpecs(session);
  if (!found) return std::unexpected(std::move(found.error()));
  return RunTables{std::move(found->items), std::move(found->warnings)};
}

std::expected<InstallTables, TablesFailure> Config::ResolveInstallTables(db::Session& session) const {
  if (!SyncAllTables) return InstallTables{SyncInstallTables, {}};
  auto found = schemadiscover::DiscoverInstallTableNames(session);
  if (!found) return std::unexpected(std::move(found.error()));
  return InstallTables{std::move(found->items), std::move(found->warnings)};
}

}  // namespace ovrin::config
