/*
 * Reads table, key and column facts from information_schema and turns them into table specs, key
 * descriptions and column sets. Catalogue::Read takes in the whole database with two or three
 * queries, and discovery and the Catalogue lookups then work on that copy in memory, while the
 * functions that take a session and a table name ask about one table at a time. Both ways build
 * their columns with ReadColumn, so they describe a column alike. A catalogue and a SchemaStamp
 * can each be turned into JSON and back, and ChangedSince on a newer stamp tells whether a kept
 * catalogue still holds.
 */
#include "schemadiscover/schemadiscover.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <charconv>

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
// The order within a table matters: Catalogue::Read appends the rows as they come, so
// ORDINAL_POSITION here is what puts a composite key in key order.
constexpr std::string_view kAllKeysQuery =
    "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() "
    "AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY TABLE_NAME, ORDINAL_POSITION";
// After TABLE_NAME the fields stand in the same order as in kColumnsQuery. ReadColumn reads both
// by position, so a field added or moved in one must be added or moved in the other. Views are not
// filtered out here, unlike in kTablesQuery.
constexpr std::string_view kAllColumnsQuery =
    "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, EXTRA, CHARACTER_SET_NAME, COLUMN_TYPE FROM "
    "information_schema.COLUMNS WHERE "
    "TABLE_SCHEMA = "
    "DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION";
constexpr std::string_view kColumnsQuery =
    "SELECT COLUMN_NAME, DATA_TYPE, EXTRA, CHARACTER_SET_NAME, COLUMN_TYPE FROM information_schema.COLUMNS\n\t\t "
    "WHERE TABLE_SCHEMA = "
    "DATABASE() AND TABLE_NAME = ?\n\t\t ORDER BY ORDINAL_POSITION";
// IsRowKey needs the rows of one index next to each other, which the ordering by INDEX_NAME gives.
// The primary key is among them, as an index named PRIMARY.
constexpr std::string_view kUniqueKeysQuery =
    "SELECT INDEX_NAME, COLUMN_NAME, NULLABLE FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
    "DATABASE() AND TABLE_NAME = ? AND NON_UNIQUE = 0 ORDER BY INDEX_NAME, SEQ_IN_INDEX";

// The statements that change what the catalogue or the trigger list says (see SchemaStamp).
constexpr size_t kSchemaCounts = 13;
// Uptime and thirteen Com_ counters: kSchemaCounts is the number of the latter and has to follow
// any change to this list, or ReadSchemaStamp would empty every stamp. GLOBAL makes the counts
// cover all connections, not just this session.
constexpr std::string_view kSchemaStampQuery =
    "SHOW GLOBAL STATUS WHERE Variable_name IN ('Uptime', 'Com_create_table', 'Com_alter_table', "
    "'Com_drop_table', 'Com_rename_table', 'Com_create_index', 'Com_drop_index', 'Com_create_trigger', "
    "'Com_drop_trigger', 'Com_create_db', 'Com_alter_db', 'Com_drop_db', 'Com_create_view', 'Com_drop_view')";

// Compared with a type already in lower case, so entries must be in lower case too.
constexpr std::array<std::string_view, 6> kByteTypes = {"tinyblob", "blob",   "mediumblob",
                                                        "longblob", "binary", "varbinary"};

// Catalogue values are read as text whatever the protocol delivered.
std::string AsText(const db::Value& v) {
  // Any kind not listed becomes empty text. That is how a NULL CHARACTER_SET_NAME turns into the
  // empty charset of a column that is not text.
  switch (v.kind) {
    case db::Value::Kind::kBytes:
      return v.bytes;
    case db::Value::Kind::kInt:
      return std::to_string(v.i);
    case db::Value::Kind::kUInt:
      return std::to_string(v.u);
    default:
      return "";
  }
}

// A column from a catalogue row: name, DATA_TYPE and EXTRA from `first` on.
Column ReadColumn(const std::vector<db::Value>& row, size_t first) {
  // `first` is 1 for rows of kAllColumnsQuery, which begin with the table name, and 0 for rows of
  // kColumnsQuery. The row must hold at least three fields from there on.
  Column c;
  c.name = AsText(row[first]);
  c.type = base::ToLowerASCII(base::Trim(AsText(row[first + 1])));
  c.bytes = std::find(kByteTypes.begin(), kByteTypes.end(), c.type) != kByteTypes.end();
  const std::string extra = base::ToLowerASCII(AsText(row[first + 2]));
  // EXTRA can carry several notes in one text, so each is searched for rather than compared whole.
  c.on_update = extra.find("on update") != std::string::npos;
  c.invisible = extra.find("invisible") != std::string::npos;
  // The last two fields are optional: a shorter row leaves them empty.
  if (row.size() > first + 3) c.charset = base::ToLowerASCII(AsText(row[first + 3]));
  if (row.size() > first + 4) c.column_type = base::ToLowerASCII(base::Trim(AsText(row[first + 4])));
  return c;
}

}  // namespace

std::string LeftOut::Line() const { return fmt::format("Ignorada ({}): {}", reason, table); }

// A warning is recognised by its exact text, so this works for warnings made with LeftOut::Line,
// as DiscoverTableSpecs makes them. The remaining ones keep their order and any repeats.
std::vector<std::string> OtherWarnings(const std::vector<std::string>& warnings, const std::vector<LeftOut>& left_out) {
  std::set<std::string> lines;
  for (const auto& l : left_out) lines.insert(l.Line());
  std::vector<std::string> out;
  for (const auto& w : warnings) {
    if (!lines.contains(w)) out.push_back(w);
  }
  return out;
}

// Without invisible columns the result is just "*". Visible columns are never named, since "*"
// already gives them and they would come twice.
std::string SelectAll(const std::vector<Column>& columns) {
  std::string out = "*";
  for (const auto& c : columns) {
    if (c.invisible) out += ", " + db::QuoteIdent(c.name);
  }
  return out;
}

Result<std::vector<std::string>> primaryKeyColumns(db::Session& session, const std::string& table) {
  const db::Param params[] = {db::Param::Text(table)};
  auto rs = session.Query(kKeyQuery, params);
  if (!rs) return Fail(std::move(rs.error()));
  std::vector<std::string> cols;
  for (const auto& row : rs->rows) cols.push_back(AsText(row[0]));
  return cols;
}

// A table without a primary key gets no entry in keys_, and PrimaryKey answers that with an empty
// list. Because the column query takes views too, Columns can answer for a name that BaseTables
// does not list.
Result<Catalogue> Catalogue::Read(db::Session& session, bool with_columns) {
  Catalogue c;
  auto rs = session.Query(kTablesQuery);
  if (!rs) return FailWrap("listar tabelas", rs.error());
  for (const auto& row : rs->rows) c.tables_.push_back(AsText(row[0]));
  auto keys = session.Query(kAllKeysQuery);
  if (!keys) return Fail(std::move(keys.error()));
  for (const auto& row : keys->rows) c.keys_[AsText(row[0])].push_back(AsText(row[1]));
  // From here on columns_ stays empty, so Columns gives an empty list for every table of such a
  // catalogue.
  if (!with_columns) return c;
  auto cols = session.Query(kAllColumnsQuery);
  if (!cols) return FailWrap("listar colunas", cols.error());
  for (const auto& row : cols->rows) c.columns_[AsText(row[0])].push_back(ReadColumn(row, 1));
  return c;
}

// The exact match goes first because a server with case-sensitive names may hold two tables that
// differ only in case. Failing that, the first name in map order that matches without regard to
// case wins. The pointer leads into the map, so callers copy what they return.
template <class V>
const V* Catalogue::Find(const std::map<std::string, V, std::less<>>& m, std::string_view table) {
  if (auto it = m.find(table); it != m.end()) return &it->second;
  for (const auto& [name, v] : m) {
    if (base::EqualFoldASCII(name, table)) return &v;
  }
  return nullptr;
}

std::vector<std::string> Catalogue::PrimaryKey(std::string_view table) const {
  const auto* k = Find(keys_, table);
  return k != nullptr ? *k : std::vector<std::string>{};
}

std::vector<Column> Catalogue::Columns(std::string_view table) const {
  const auto* c = Find(columns_, table);
  return c != nullptr ? *c : std::vector<Column>{};
}

std::optional<DeclaredRange> DeclaredRangeOf(const Column& column) {
  if (column.type != "float" && column.type != "double") return std::nullopt;
  // "float(10,2)", "double(16,4) unsigned zerofill": the precision and the scale as written.
  const std::string_view t = column.column_type;
  // Each search starts where the previous one ended, and a search from npos finds nothing, so one
  // missing mark makes the later ones npos too. For "float(10,2)" the positions are 5, 8 and 10,
  // which cut out "10" and "2"; a plain "double" has no parenthesis and gives no range.
  const size_t open = t.find('('), comma = t.find(',', open), close = t.find(')', comma);
  if (open == std::string_view::npos || comma == std::string_view::npos || close == std::string_view::npos)
    return std::nullopt;
  int m = 0, d = 0;
  auto number = [](std::string_view s, int& out) {
    // The whole piece must be a number: empty text, or anything left after the digits, is refused.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  // Checking d <= m first keeps m - d from being negative when it becomes a string length below.
  if (!number(t.substr(open + 1, comma - open - 1), m) || !number(t.substr(comma + 1, close - comma - 1), d) ||
      m < 1 || m > 255 || d < 0 || d > m) {
    return std::nullopt;
  }
  DeclaredRange r;
  r.is_float = column.type == "float";
  // (5,0) gives "99999" without a point, (5,2) gives "999.99", and (4,4) has no digit left before
  // the point and gives "0.9999".
  r.max_text = (m > d ? std::string(static_cast<size_t>(m - d), '9') : "0") +
               (d > 0 ? "." + std::string(static_cast<size_t>(d), '9') : "");
  // Parsing the text gives the double nearest to it, with no rounding built up by arithmetic. At
  // most 255 nines stay well below the largest double, so this cannot overflow.
  std::from_chars(r.max_text.data(), r.max_text.data() + r.max_text.size(), r.max);
  return r;
}

// A column is written as an array of seven values known only by position. FromJSON reads the same
// positions and checks the count, so a new field of Column has to be added in both.
base::Json Catalogue::ToJSON() const {
  base::Json keys = base::Json::object(), columns = base::Json::object();
  for (const auto& [table, k] : keys_) keys[table] = k;
  for (const auto& [table, list] : columns_) {
    base::Json& out = columns[table] = base::Json::array();
    for (const auto& c : list) {
      out.push_back(base::Json::array({c.name, c.type, c.bytes, c.on_update, c.invisible, c.charset, c.column_type}));
    }
  }
  return base::Json{{"tabelas", tables_}, {"chaves", std::move(keys)}, {"colunas", std::move(columns)}};
}

// All or nothing: the first value of the wrong shape refuses the whole text, and a half-filled
// catalogue is never returned.
Result<Catalogue> Catalogue::FromJSON(const base::Json& j) {
  const Error bad("catálogo guardado inválido", ErrorKind::kInvalid);
  auto texts = [](const base::Json& a, std::vector<std::string>& out) {
    if (!a.is_array()) return false;
    for (const auto& v : a) {
      if (!v.is_string()) return false;
      out.push_back(v.get<std::string>());
    }
    return true;
  };
  // Presence is checked before any j[...] below, since j is const and a missing key could not be
  // created by reading it.
  if (!j.is_object() || !j.contains("tabelas") || !j.contains("chaves") || !j.contains("colunas")) return Fail(bad);
  const base::Json& keys = j["chaves"];
  const base::Json& columns = j["colunas"];
  Catalogue c;
  if (!texts(j["tabelas"], c.tables_) || !keys.is_object() || !columns.is_object()) return Fail(bad);
  for (const auto& [table, k] : keys.items()) {
    if (!texts(k, c.keys_[table])) return Fail(bad);
  }
  for (const auto& [table, list] : columns.items()) {
    if (!list.is_array()) return Fail(bad);
    auto& out = c.columns_[table];
    for (const auto& v : list) {
      // Every type is checked before the get calls, which then cannot meet a value of another
      // type.
      if (!v.is_array() || v.size() != 7 || !v[0].is_string() || !v[1].is_string() || !v[2].is_boolean() ||
          !v[3].is_boolean() || !v[4].is_boolean() || !v[5].is_string() || !v[6].is_string()) {
        return Fail(bad);
      }
      out.push_back({v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<bool>(), v[3].get<bool>(),
                     v[4].get<bool>(), v[5].get<std::string>(), v[6].get<std::string>()});
    }
  }
  return c;
}

// A stamp without counts is always a change, even against itself. The uptime is needed because the
// counters start again from zero with the server and could reach the same values: from 1000 s to
// 10 s is a change with equal counts, from 1000 s to 1060 s is not.
bool SchemaStamp::ChangedSince(const SchemaStamp& before) const {
  return counts.empty() || counts != before.counts || uptime_s < before.uptime_s;
}

base::Json SchemaStamp::ToJSON() const { return base::Json{{"uptime", uptime_s}, {"contagens", counts}}; }

Result<SchemaStamp> SchemaStamp::FromJSON(const base::Json& j) {
  const Error bad("marca de esquema guardada inválida", ErrorKind::kInvalid);
  if (!j.is_object() || !j.contains("uptime") || !j["uptime"].is_number_integer() || !j.contains("contagens") ||
      !j["contagens"].is_object()) {
    return Fail(bad);
  }
  SchemaStamp s;
  s.uptime_s = j["uptime"].get<int64_t>();
  // An empty object is accepted; whatever stamp is compared with it later, ChangedSince reports a
  // change.
  for (const auto& [name, n] : j["contagens"].items()) {
    if (!n.is_number_integer()) return Fail(bad);
    s.counts[name] = n.get<int64_t>();
  }
  return s;
}

Result<SchemaStamp> ReadSchemaStamp(db::Session& session) {
  auto rs = session.Query(kSchemaStampQuery);
  if (!rs) return Fail(std::move(rs.error()));
  SchemaStamp s;
  for (const auto& row : rs->rows) {
    if (row.size() < 2) continue;
    // Names are kept in lower case, so that stamps compare equal however the server writes them.
    const std::string name = base::ToLowerASCII(AsText(row[0]));
    int64_t n = 0;
    const std::string value = AsText(row[1]);
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // A counter whose value is not a whole number is passed over, which leaves the total short and
    // empties the counts at the end.
    if (ec != std::errc() || end != value.data() + value.size()) continue;
    if (name == "uptime") {
      s.uptime_s = n;
    } else {
      s.counts[name] = n;
    }
  }
  // A server that names fewer counts than asked for cannot vouch for what it does not count.
  if (s.counts.size() != kSchemaCounts) s.counts.clear();
  return s;
}

// Specs are built from tables and keys alone, so the column query is spared. A failed read carries
// no warnings, as no table has been looked at yet.
Discovery<tracking::TableSpec> DiscoverTableSpecs(db::Session& session) {
  auto catalogue = Catalogue::Read(session, /*with_columns=*/false);
  if (!catalogue) return std::unexpected(Failure{std::move(catalogue.error()), {}});
  return DiscoverTableSpecs(*catalogue);
}

Discovery<tracking::TableSpec> DiscoverTableSpecs(const Catalogue& catalogue) {
  Found<tracking::TableSpec> found;
  for (const auto& table : catalogue.BaseTables()) {
    std::string name = base::TrimCopy(table);
    // Fills both lists together, so each table left out has its line in the warnings. It holds
    // `name` by reference and must not be called once the name has been moved into the spec.
    auto leave = [&](std::string reason) {
      found.left_out.push_back({name, std::move(reason)});
      found.warnings.push_back(found.left_out.back().Line());
    };
    // A blank name is passed over without a warning, and so are the agent's own tables below.
    if (name.empty()) continue;
    if (!base::IsSQLName(name)) {
      leave("nome fora do padrão de identificador");
      continue;
    }
    // The agent's own tables are never the shop's.
    if (tracking::IsAgentTable(name)) continue;
    // Looked up by the name as the server gave it, not the trimmed one, because that is how the
    // catalogue stores it.
    auto keys = catalogue.PrimaryKey(table);
    if (keys.empty()) {
      leave(kNoPrimaryKey);
      continue;
    }
    auto bad = std::find_if(keys.begin(), keys.end(), [](const std::string& k) { return !base::IsSQLName(k); });
    if (bad != keys.end()) {
      leave(fmt::format("coluna da PRIMARY KEY fora do padrão de identificador: {}", *bad));
      continue;
    }
    tracking::TableSpec spec;
    spec.Table = std::move(name);
    // The first column must be copied before the next line moves the list away.
    spec.PrimaryKey = keys.front();
    spec.PrimaryKeys = std::move(keys);
    spec.WherePending = tracking::kDefaultWherePending;
    spec.OrderBy = tracking::kDefaultOrderBy;
    spec.ErrorColumn = tracking::kErrorColumn;
    found.items.push_back(std::move(spec));
  }
  // Failure has no left_out, so here the reasons reach the caller only as warning lines.
  if (found.items.empty()) {
    return std::unexpected(Failure{Error("nenhuma tabela BASE TABLE com chave primária no banco local"),
                                   std::move(found.warnings)});
  }
  return found;
}

// Uses the same checks as the specs, so it also fails when no table with a usable key is found.
Discovery<std::string> DiscoverInstallTableNames(db::Session& session) {
  auto specs = DiscoverTableSpecs(session);
  if (!specs) return std::unexpected(std::move(specs.error()));
  Found<std::string> names;
  names.warnings = std::move(specs->warnings);
  names.left_out = std::move(specs->left_out);
  for (auto& s : specs->items) names.items.push_back(std::move(s.Table));
  return names;
}

Result<std::vector<Column>> TableColumns(db::Session& session, const std::string& table) {
  if (!base::IsSQLName(table)) {
    return Fail(fmt::format("nome de tabela inválido: {}", table), ErrorKind::kInvalid);
  }
  const db::Param params[] = {db::Param::Text(table)};
  auto rs = session.Query(kColumnsQuery, params);
  if (!rs) return FailWrap(fmt::format("listar colunas binárias de {}", table), rs.error());
  std::vector<Column> columns;
  for (const auto& row : rs->rows) columns.push_back(ReadColumn(row, 0));
  return columns;
}

Result<std::vector<Column>> TableColumns(db::Session& session, const std::string& table,
                                         const Catalogue* catalogue) {
  // With a catalogue the name is not checked and no error can arise: an unknown table, or a
  // catalogue read without columns, gives an empty list.
  if (catalogue != nullptr) return catalogue->Columns(table);
  return TableColumns(session, table);
}

// One unusable column empties the whole key, even if earlier ones were fine. `why` is written only
// on failure, so the caller has to test the result and not the text.
std::vector<tracking::KeyColumn> KeyColumns(const std::vector<Column>& columns,
                                            const std::vector<std::string>& names, std::string& why) {
  if (names.empty()) {
    why = "a tabela não tem PRIMARY KEY";
    return {};
  }
  std::vector<tracking::KeyColumn> key;
  for (const auto& name : names) {
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const Column& c) { return base::EqualFoldASCII(c.name, name); });
    if (it == columns.end() || !base::IsSQLName(name)) {
      why = fmt::format("a coluna de chave {} não existe na tabela", name);
      return {};
    }
    const tracking::KeyKind kind = tracking::KeyKindOf(it->type);
    if (kind == tracking::KeyKind::kNone) {
      why = fmt::format("a coluna de chave {} é do tipo {}, cujo valor não viaja exato", name, it->type);
      return {};
    }
    // The name is kept as the caller wrote it, which may differ in case from the column's own.
    key.push_back({name, kind});
  }
  return key;
}

std::set<std::string> ByteColumns(const std::vector<Column>& columns) {
  std::set<std::string> set;
  for (const auto& c : columns) {
    std::string name = base::TrimCopy(c.name);
    // A byte column whose trimmed name fails the check is dropped without a message.
    if (c.bytes && base::IsSQLName(name)) set.insert(std::move(name));
  }
  return set;
}

std::vector<std::string> OnUpdateColumns(const std::vector<Column>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    if (c.on_update) out.push_back(c.name);
  }
  return out;
}

Result<std::set<std::string>> BinaryColumnSet(db::Session& session, const std::string& table) {
  auto columns = TableColumns(session, table);
  if (!columns) return Fail(std::move(columns.error()));
  return ByteColumns(*columns);
}

Result<bool> IsRowKey(db::Session& session, const std::string& table,
                      const std::vector<std::string>& columns) {
  const db::Param params[] = {db::Param::Text(table)};
  auto rs = session.Query(kUniqueKeysQuery, params);
  if (!rs) return Fail(std::move(rs.error()));
  std::set<std::string> wanted;
  for (const auto& c : columns) wanted.insert(base::ToLowerASCII(c));
  // A repeated column makes the set smaller than the list: {"id", "id"} gives 1 against 2 and is
  // no key.
  if (wanted.size() != columns.size()) return false;
  // Rows come grouped by index, in key order.
  for (size_t i = 0; i < rs->rows.size();) {
    const std::string index = AsText(rs->rows[i][0]);
    std::set<std::string> have;
    bool nullable = false;
    // Only this inner loop moves `i`. Its first step always runs, as `index` was taken from that
    // very row, so the outer loop is sure to end.
    for (; i < rs->rows.size() && AsText(rs->rows[i][0]) == index; ++i) {
      have.insert(base::ToLowerASCII(AsText(rs->rows[i][1])));
      nullable = nullable || base::EqualFoldASCII(base::Trim(AsText(rs->rows[i][2])), "YES");
    }
    // The sets must be equal: with a key on id alone, {id, loja} is refused although its values
    // would still name one row. A nullable column rules an index out because a unique index lets
    // several rows hold NULL.
    if (!nullable && have == wanted) return true;
  }
  return false;
}

}  // namespace ovrin::schemadiscover
