#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/session.h"

// Finds the tables of the connected database (every base table with a primary key) and the
// columns that hold raw bytes, from the server's information_schema.
namespace ovrin::schemadiscover {

// A discovered table, with the fixed pending condition, ordering and error column.
struct TableSpec {
  std::string Table;
  std::vector<std::string> PrimaryKeys;  // key order
  std::string WherePending = "sinc_status = 0";
  std::string OrderBy = "sinc_criado_em ASC";
  std::string ErrorColumn = "sinc_erro_msg";
};

// What discovery found, with its warnings ("Ignorada (sem PRIMARY KEY): " + table).
template <class T>
struct Found {
  std::vector<T> items;
  std::vector<std::string> warnings;
};

// Discovery's failure: the error and the warnings gathered before it.
struct Failure {
  Error error;
  std::vector<std::string> warnings;
};

template <class T>
using Discovery = std::expected<Found<T>, Failure>;

// Every base table of DATABASE() with a primary key, in the server's order of TABLE_NAME. Names
// that are not identifiers are left out silently; tables without a key give a warning. Errors:
// "listar tabelas: %w"; a key query failure unchanged; "nenhuma tabela BASE TABLE com chave
// primária no banco local" when none is found.
Discovery<TableSpec> DiscoverTableSpecs(db::Session& session);

// The names of DiscoverTableSpecs, in the same order.
Discovery<std::string> DiscoverInstallTableNames(db::Session& session);

// Names (exact case) of the columns of `table` whose type is a BLOB, BINARY or VARBINARY kind.
// A table that does not exist gives an empty set. Errors: "nome de tabela inválido: %s",
// "listar colunas binárias de %s: %w".
Result<std::set<std::string>> BinaryColumnSet(db::Session& session, const std::string& table);

// The primary-key columns of `table` in key order (identifiers only); may be empty.
Result<std::vector<std::string>> primaryKeyColumns(db::Session& session, const std::string& table);

}  // namespace ovrin::schemadiscover
