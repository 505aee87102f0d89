#include "config/config.h"
#include "schemadiscover/schemadiscover.h"

namespace ovrin::config {

std::expected<RunTables, TablesFailure> Config::ResolveRunTables(db::Session& session) const {
  if (!SyncAllTables) return RunTables{Tables, {}};
  auto found = schemadiscover::DiscoverTableSpecs(session);
  if (!found) {
    return std::unexpected(TablesFailure{std::move(found.error().error),
                                         std::move(found.error().warnings)});
  }
  RunTables out;
  out.warnings = std::move(found->warnings);
  for (auto& d : found->items) {
    TableSpec t;
    t.Table = d.Table;
    t.PrimaryKeys = d.PrimaryKeys;
    t.PrimaryKey = d.PrimaryKeys.front();
    t.WherePending = d.WherePending;
    t.OrderBy = d.OrderBy;
    t.ErrorColumn = d.ErrorColumn;
    out.tables.push_back(std::move(t));
  }
  return out;
}

std::expected<InstallTables, TablesFailure> Config::ResolveInstallTables(db::Session& session) const {
  if (!SyncAllTables) return InstallTables{SyncInstallTables, {}};
  auto found = schemadiscover::DiscoverInstallTableNames(session);
  if (!found) {
    return std::unexpected(TablesFailure{std::move(found.error().error),
                                         std::move(found.error().warnings)});
  }
  return InstallTables{std::move(found->items), std::move(found->warnings)};
}

}  // namespace ovrin::config
