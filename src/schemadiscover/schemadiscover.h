#pragma once

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/session.h"
#include "tracking/tracking.h"

// Finds the tables of the connected database (every base table with a primary key) and the
// columns that hold raw bytes, from the server's information_schema.
namespace ovrin::schemadiscover {

// The reason of a table without a primary key.
inline constexpr const char* kNoPrimaryKey = "sem PRIMARY KEY";

// A table of the database that is not copied, with why ("sem PRIMARY KEY", "nome fora do padrão
// de identificador", ...).
struct LeftOut {
  std::string table;
  std::string reason;
  bool operator==(const LeftOut&) const = default;
  // "Ignorada (<reason>): <table>", as warnings and logs say it.
  std::string Line() const;
};

// The warnings that are not the lines of `left_out` (the agent's own tables named in a configured
// list, say): what a caller that says the tables left out its own way still has to say.
std::vector<std::string> OtherWarnings(const std::vector<std::string>& warnings, const std::vector<LeftOut>& left_out);

// What discovery found, with its warnings ("Ignorada (<reason>): " + table, one per table left
// out, in `left_out` as well).
template <class T>
struct Found {
  std::vector<T> items;
  std::vector<std::string> warnings;
  std::vector<LeftOut> left_out{};
};

// Discovery's failure: the error and the warnings gathered before it.
struct Failure {
  Error error;
  std::vector<std::string> warnings;
};

template <class T>
using Discovery = std::expected<Found<T>, Failure>;

// One column of a table as the catalogue describes it.
struct Column {
  std::string name;
  std::string type;        // DATA_TYPE in lower case
  bool bytes = false;      // a BLOB, BINARY or VARBINARY kind
  bool on_update = false;  // declared ON UPDATE CURRENT_TIMESTAMP: bumped by any update that
                           // does not assign it
  bool invisible = false;  // left out of SELECT * (the tracking columns, where the server can)
  std::string charset;     // CHARACTER_SET_NAME in lower case; empty for columns that are not text
  std::string column_type{};  // COLUMN_TYPE in lower case ("float(10,2) unsigned")
};

// The largest value a FLOAT(M,D) or DOUBLE(M,D) column declares (10^(M-D) - 10^-D), as the text
// that writes it ("99999999.99") and as a number; none for other columns.
struct DeclaredRange {
  std::string max_text;
  double max = 0;
  bool is_float = false;  // FLOAT: single precision
};
std::optional<DeclaredRange> DeclaredRangeOf(const Column& column);

// "*" followed by the invisible columns of `columns`: every column of the table, as SELECT *
// gave them before the tracking columns were made invisible.
std::string SelectAll(const std::vector<Column>& columns);

// What information_schema says of every table of DATABASE(), read with one query per kind of
// fact rather than per table: the base tables in the server's order of TABLE_NAME, their
// primary keys and, when asked for, their columns. A push pass reads it once.
class Catalogue {
 public:
  // Errors: "listar tabelas: %w"; the key query's failure unchanged; "listar colunas: %w".
  [[nodiscard]] static Result<Catalogue> Read(db::Session& session, bool with_columns = true);

  // Base tables, names as the server gives them.
  const std::vector<std::string>& BaseTables() const { return tables_; }
  // The primary-key columns of `table` in key order, exactly as the server names them; empty
  // when it has none.
  std::vector<std::string> PrimaryKey(std::string_view table) const;
  // The columns of `table` in their order; empty when it does not exist (or the columns were not
  // read). A name is matched exactly, else without regard to case.
  std::vector<Column> Columns(std::string_view table) const;

  // The catalogue as JSON, and back: a pass keeps what it read between passes for as long as the
  // server says that no schema changed (SchemaStamp). FromJSON's error: "catálogo guardado
  // inválido".
  base::Json ToJSON() const;
  [[nodiscard]] static Result<Catalogue> FromJSON(const base::Json& j);

 private:
  template <class V>
  static const V* Find(const std::map<std::string, V, std::less<>>& m, std::string_view table);
  std::vector<std::string> tables_;
  std::map<std::string, std::vector<std::string>, std::less<>> keys_;
  std::map<std::string, std::vector<Column>, std::less<>> columns_;
};

// The server's own counts of the statements that change tables, columns, keys and triggers
// (CREATE, ALTER, DROP and RENAME TABLE, CREATE and DROP INDEX, CREATE and DROP TRIGGER, CREATE,
// ALTER and DROP DATABASE; run from a client, a procedure, an event or a prepared statement
// alike), from SHOW GLOBAL STATUS, with how long the server has been up. Two stamps of one server
// life with the same counts say that no such statement ran in between, on any of its databases;
// what the catalogue says then still holds.
struct SchemaStamp {
  int64_t uptime_s = 0;
  std::map<std::string, int64_t> counts;  // Com_* by name

  // Whether the schema may have changed since `before` was read: a count differs or is missing,
  // or the server started again (its uptime went back).
  bool ChangedSince(const SchemaStamp& before) const;

  base::Json ToJSON() const;
  // Error: "marca de esquema guardada inválida".
  [[nodiscard]] static Result<SchemaStamp> FromJSON(const base::Json& j);
};

// One statement. Errors: the server's (an account that may not read the status, say).
[[nodiscard]] Result<SchemaStamp> ReadSchemaStamp(db::Session& session);

// Every base table of DATABASE() with a primary key, in the server's order of TABLE_NAME. Names
// that are not identifiers are left out with a warning ("Ignorada (nome fora do padrão de
// identificador): %s"); tables without a key give a warning, and so do
// tables with a key column whose name is not an identifier ("Ignorada (coluna da PRIMARY KEY
// fora do padrão de identificador: %s): %s"): such a key cannot be used whole, and marking rows
// by part of their key would mark rows that were never sent. Errors:
// "listar tabelas: %w"; a key query failure unchanged; "nenhuma tabela BASE TABLE com chave
// primária no banco local" when none is found.
// A discovered table has its key in PrimaryKeys (PrimaryKey the first column), the default
// pending condition and ordering, and "sinc_erro_msg" for errors.
[[nodiscard]] Discovery<tracking::TableSpec> DiscoverTableSpecs(db::Session& session);
// The same from a catalogue already read.
[[nodiscard]] Discovery<tracking::TableSpec> DiscoverTableSpecs(const Catalogue& catalogue);

// The names of DiscoverTableSpecs, in the same order.
[[nodiscard]] Discovery<std::string> DiscoverInstallTableNames(db::Session& session);

// Names (exact case) of the columns of `table` whose type is a BLOB, BINARY or VARBINARY kind.
// A table that does not exist gives an empty set. Errors: "nome de tabela inválido: %s",
// "listar colunas binárias de %s: %w".
[[nodiscard]] Result<std::set<std::string>> BinaryColumnSet(db::Session& session, const std::string& table);

// The primary-key columns of `table` in key order, exactly as the server names them (they may
// not be identifiers); empty when the table has no primary key.
[[nodiscard]] Result<std::vector<std::string>> primaryKeyColumns(db::Session& session,
                                                                 const std::string& table);

// The columns of `table` in their order; empty when the table does not exist. Errors as for
// BinaryColumnSet.
[[nodiscard]] Result<std::vector<Column>> TableColumns(db::Session& session, const std::string& table);

// The columns of `table` from `catalogue` when given, else asked of the server (TableColumns).
[[nodiscard]] Result<std::vector<Column>> TableColumns(db::Session& session, const std::string& table,
                                                       const Catalogue* catalogue);

// The key columns `names` of a table with `columns`, each with the kind a deleted key travels as
// (names compared without regard to case). Empty, with the reason in `why`, when `names` is
// empty, a column is missing or not an identifier, or its kind cannot travel exactly.
std::vector<tracking::KeyColumn> KeyColumns(const std::vector<Column>& columns,
                                            const std::vector<std::string>& names, std::string& why);

// The byte-column set of a column list.
std::set<std::string> ByteColumns(const std::vector<Column>& columns);
// The names of the columns declared ON UPDATE CURRENT_TIMESTAMP.
std::vector<std::string> OnUpdateColumns(const std::vector<Column>& columns);

// Whether `columns` (in any order, names compared as the server does, without regard to case)
// are exactly the columns of the primary key or of a unique key of `table` whose columns are all
// NOT NULL, so that their values name one row and one row only.
[[nodiscard]] Result<bool> IsRowKey(db::Session& session, const std::string& table,
                                    const std::vector<std::string>& columns);

}  // namespace ovrin::schemadiscover
