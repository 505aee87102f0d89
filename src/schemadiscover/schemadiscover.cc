#include "schemadiscover/schemadiscover.h"

#include <array>
#include <fmt/format.h>

#include "base/ident.h"
#include "base/text.h"

namespace ovrin::schemadiscover {

namespace {

constexpr std::string_view kTablesQuery =
    "SELECT TABLE_NAME FROM information_schema.TABLES\n\t\t WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_TYPE = 'BASE TABLE'\n\t\t ORDER BY TABLE_NAME";
constexpr std::string_view kKeyQuery =
    "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE\n\t\t WHERE TABLE_SCHEMA = "
    "DATABASE() AND TABLE_NAME = ? AND CONSTRAINT_NAME = 'PRIMARY'\n\t\t ORDER BY ORDINAL_POSITION";
constexpr std::string_view kColumnsQuery =
    "SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS\n\t\t WHERE TABLE_SCHEMA = "
    "DATABASE() AND TABLE_NAME = ?\n\t\t ORDER BY ORDINAL_POSITION";

constexpr std::array<std::string_view, 6> kByteTypes = {"tinyblob", "blob",   "mediumblob",
                                                        "longblob", "binary", "varbinary"};

// Catalogue values are read as text whatever the protocol delivered.
std::string AsText(const db::Value& v) {
  switch (v.kind) {
    case db::Value::Kind::kBytes: return v.bytes;
    case db::Value::Kind::kInt: return std::to_string(v.i);
    case db::Value::Kind::kUInt: return std::to_string(v.u);
    default: return "";
  }
}

}  // namespace

Result<std::vector<std::string>> primaryKeyColumns(db::Session& session, const std::string& table) {
  const db::Param params[] = {db::Param::Text(table)};
  auto rs = session.Query(kKeyQuery, params);
  if (!rs) return Fail(std::move(rs.error()));
  std::vector<std::string> cols;
  for (const auto& row : rs->rows) {
    std::string name = base::TrimCopy(AsText(row[0]));
    if (base::IsIdentifier(name)) cols.push_back(std::move(name));
  }
  return cols;
}

Discovery<TableSpec> DiscoverTableSpecs(db::Session& session) {
  Found<TableSpec> found;
  auto rs = session.Query(kTablesQuery);
  if (!rs) return std::unexpected(Failure{Error::Wrap("listar tabelas", rs.error()), {}});
  for (const auto& row : rs->rows) {
    std::string name = base::TrimCopy(AsText(row[0]));
    if (!base::IsIdentifier(name)) continue;
    auto keys = primaryKeyColumns(session, name);
    if (!keys) return std::unexpected(Failure{keys.error(), std::move(found.warnings)});
    if (keys->empty()) {
      found.warnings.push_back("Ignorada (sem PRIMARY KEY): " + name);
      continue;
    }
    TableSpec spec;
    spec.Table = std::move(name);
    spec.PrimaryKeys = std::move(*keys);
    found.items.push_back(std::move(spec));
  }
  if (found.items.empty()) {
    return std::unexpected(
        Failure{Error("nenhuma tabela BASE TABLE com chave primária no banco local"),
                std::move(found.warnings)});
  }
  return found;
}

Discovery<std::string> DiscoverInstallTableNames(db::Session& session) {
  auto specs = DiscoverTableSpecs(session);
  if (!specs) return std::unexpected(std::move(specs.error()));
  Found<std::string> names;
  names.warnings = std::move(specs->warnings);
  for (auto& s : specs->items) names.items.push_back(std::move(s.Table));
  return names;
}

Result<std::set<std::string>> BinaryColumnSet(db::Session& session, const std::string& table) {
  if (!base::IsIdentifier(table)) {
    return Fail(fmt::format("nome de tabela inválido: {}", table), ErrorKind::kInvalid);
  }
  const db::Param params[] = {db::Param::Text(table)};
  auto rs = session.Query(kColumnsQuery, params);
  if (!rs) return FailWrap(fmt::format("listar colunas binárias de {}", table), rs.error());
  std::set<std::string> set;
  for (const auto& row : rs->rows) {
    std::string name = base::TrimCopy(AsText(row[0]));
    std::string type = base::ToLowerASCII(base::Trim(AsText(row[1])));
    if (name.empty() || !base::IsIdentifier(name)) continue;
    for (auto t : kByteTypes) {
      if (type == t) {
        set.insert(name);
        break;
      }
    }
  }
  return set;
}

}  // namespace ovrin::schemadiscover
