/*
 * Builds the configuration record in two stages. loadRaw takes config.json when it exists, else
 * the PHP bridge, and decodes the result with absent or null members left at their initial values.
 * Load or LoadForSetup then fills defaults, applies bounds and checks what its kind of run needs,
 * relying on those initial values to tell that a setting was not given. The first failure ends the
 * load, so no partly checked record is returned.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ident.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace ovrin::config {

namespace fs = std::filesystem;
using OJ = nlohmann::ordered_json;

namespace {

// ---- Decoding the JSON shape ---------------------------------------------------------------

Error TypeError(std::string_view where, std::string_view expected) {
  // Names the path and the expected kind but not the value found, which could be a password or a
  // token.
  return Error(fmt::format("valor de tipo errado em {}: esperado {}", where, expected), ErrorKind::kInvalid);
}

Status DecodeText(const OJ& v, std::string& out, std::string_view where) {
  // Null returns before the output is touched, so the field keeps its initial value: a null
  // sync_verify_hours stays -1 and later becomes 24.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(where, "texto"));
  // A NUL would silently cut the value where the C libraries read it (a password, a host name).
  if (v.get_ref<const std::string&>().find('\0') != std::string::npos) {
    return Fail(fmt::format("caractere NUL não permitido em {}", where), ErrorKind::kInvalid);
  }
  out = v.get<std::string>();
  return {};
}

Status DecodeInt(const OJ& v, int64_t& out, std::string_view where) {
  if (v.is_null()) return {};
  // The JSON library stores non-negative integers as unsigned and counts them as integers too, so
  // this branch takes only negative ones. The next accepts up to 9223372036854775807 and refuses
  // one more. A fraction such as 5.0 or a quoted "5" is a type error.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return Fail(TypeError(where, "número inteiro"));
}

Status DecodeBool(const OJ& v, bool& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(TypeError(where, "true ou false"));
  out = v.get<bool>();
  return {};
}

Status DecodeTextList(const OJ& v, std::vector<std::string>& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(TypeError(where, "lista de textos"));
  // Filled aside and moved only at the end, so a bad element leaves the output as it was. A null
  // element becomes an empty text, and an error names its position, as in
  // "sync_install_tables[1]".
  std::vector<std::string> list;
  for (size_t i = 0; i < v.size(); ++i) {
    std::string s;
    if (auto st = DecodeText(v[i], s, fmt::format("{}[{}]", where, i)); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

using Setter = std::function<Status(const OJ&, const std::string& where)>;
// Pairs a key with the action that stores its value. The setters refer to fields of the record
// being filled, so a Field must not outlive that record.
struct Field {
  std::string_view key;
  Setter set;
};

// Applies each member of `obj` to the field whose key matches it without regard to case
// (an exact match first); members that match no field are ignored. Later members win.
Status DecodeObject(const OJ& obj, std::string_view where, std::initializer_list<Field> fields) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) return Fail(TypeError(where.empty() ? "raiz" : where, "objeto"));
  // Members are taken in file order. With "Port": 1 and then "port": 2 both reach the same field
  // and 2 stays, but a later null does not erase an earlier value.
  for (const auto& [key, value] : obj.items()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (base::EqualFoldASCII(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    // Errors use the declared key, not the spelling in the file, so "LOCAL_PDO" with "Port" is
    // reported as "local_pdo.port".
    std::string path = where.empty() ? std::string(match->key) : fmt::format("{}.{}", where, match->key);
    if (auto st = match->set(value, path); !st) return st;
  }
  return {};
}

// A null entry decodes to an empty specification here; normalizeTableSpecPK refuses it later if
// the configured list is used.
Status DecodeTableSpec(const OJ& v, TableSpec& t, const std::string& where) {
  return DecodeObject(
      v, where,
      {
          {"table", [&](const OJ& x, const std::string& w) { return DecodeText(x, t.Table, w); }},
          {"primary_key", [&](const OJ& x, const std::string& w) { return DecodeText(x, t.PrimaryKey, w); }},
          {"primary_keys",
           [&](const OJ& x, const std::string& w) { return DecodeTextList(x, t.PrimaryKeys, w); }},
          {"where_pending",
           [&](const OJ& x, const std::string& w) { return DecodeText(x, t.WherePending, w); }},
          {"order_by", [&](const OJ& x, const std::string& w) { return DecodeText(x, t.OrderBy, w); }},
          {"error_column",
           [&](const OJ& x, const std::string& w) { return DecodeText(x, t.ErrorColumn, w); }},
      });
}

Status DecodeTables(const OJ& v, std::vector<TableSpec>& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(TypeError(where, "lista de tabelas"));
  // Sized beforehand, so each entry is decoded in place and the setters' references into it stay
  // valid. The output is replaced only when every entry has decoded.
  std::vector<TableSpec> list(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto st = DecodeTableSpec(v[i], list[i], fmt::format("{}[{}]", where, i)); !st) return st;
  }
  out = std::move(list);
  return {};
}

Status DecodeInto(const OJ& root, Config& c) {
  auto& p = c.LocalPDO;
  auto& a = c.API;
  // The returned setter refers to the record's own field, not to the helper's parameter, so it
  // stays usable after the helper returns, for as long as the record lives.
  auto text = [](std::string& field) {
    return [&field](const OJ& x, const std::string& w) { return DecodeText(x, field, w); };
  };
  auto integer = [](int64_t& field) {
    return [&field](const OJ& x, const std::string& w) { return DecodeInt(x, field, w); };
  };
  return DecodeObject(
      root, "",
      {
          {"cipher_secret_key", text(c.CipherSecretKey)},
          {"local_pdo",
           [&](const OJ& x, const std::string& w) {
             // The path received here is "local_pdo", which becomes the prefix of the paths of the
             // inner members.
             return DecodeObject(x, w,
                                 {{"dsn", text(p.DSN)},
                                  {"user", text(p.User)},
                                  {"password", text(p.Password)},
                                  {"password_encrypted", text(p.PasswordEncrypted)},
                                  {"host", text(p.Host)},
                                  {"port", integer(p.Port)},
                                  {"dbname", text(p.DBName)}});
           }},
          {"api",
           [&](const OJ& x, const std::string& w) {
             return DecodeObject(x, w,
                                 {{"base_url", text(a.BaseURL)},
                                  {"empresa_vok_codigo", integer(a.EmpresaVokCodigo)},
                                  {"empresa_sync_token", text(a.EmpresaSyncToken)},
                                  {"vok_codigo", integer(a.VokCodigo)},
                                  {"sync_token", text(a.SyncToken)},
                                  {"token", text(a.Token)},
                                  {"push_url", text(a.PushURL)}});
           }},
          {"sync_origem", text(c.SyncOrigem)},
          {"sync_all_tables",
           [&](const OJ& x, const std::string& w) { return DecodeBool(x, c.SyncAllTables, w); }},
          {"sync_install_tables",
           [&](const OJ& x, const std::string& w) { return DecodeTextList(x, c.SyncInstallTables, w); }},
          {"sync_interval_minutes", integer(c.SyncIntervalMinutes)},
          {"batch_limit", integer(c.BatchLimit)},
          {"sync_pass_budget_seconds", integer(c.SyncPassBudgetSeconds)},
          {"sync_verify_hours", integer(c.SyncVerifyHours)},
          {"sync_whole_table_max_rows", integer(c.SyncWholeTableMaxRows)},
          {"log_folder_max_mb", integer(c.LogFolderMaxMB)},
          {"tables", [&](const OJ& x, const std::string& w) { return DecodeTables(x, c.Tables, w); }},
      });
}

// ---- Normalisation -------------------------------------------------------------------------

void BuildDSN(LocalPDO& p) {
  // A given connection text wins over the separate parts. Without a host or a database name it
  // stays empty, and the caller's check reports that.
  if (!p.DSN.empty() || p.Host.empty() || p.DBName.empty()) return;
  // A port left out is 0 and becomes 3306: host "db" and dbname "loja" give
  // "mysql:host=db;port=3306;dbname=loja;charset=utf8mb4".
  int64_t port = p.Port < 1 ? 3306 : p.Port;
  p.DSN = fmt::format("mysql:host={};port={};dbname={};charset=utf8mb4", p.Host, port, p.DBName);
}

// Brings one configured table to the form the run uses, or refuses it. The name is trimmed before
// the checks, and the key columns come from PKColumns, whichever of the two settings gave them.
Status normalizeTableSpecPK(TableSpec& t) {
  t.Table = base::TrimCopy(t.Table);
  std::vector<std::string> cols = t.PKColumns();
  if (t.Table.empty() || cols.empty())
    return Fail("informe table e primary_key ou primary_keys", ErrorKind::kInvalid);
  for (const auto& col : cols) {
    if (!base::IsIdentifier(col)) {
      return Fail(fmt::format("identificador SQL inválido na PK: {}", col), ErrorKind::kInvalid);
    }
  }
  if (!base::IsIdentifier(t.Table)) {
    return Fail(fmt::format("identificador SQL inválido: {}", t.Table), ErrorKind::kInvalid);
  }
  // Both forms of the key are rewritten to agree: columns b and a give the list {b, a} and the
  // single key b.
  t.PrimaryKeys = cols;
  t.PrimaryKey = cols.front();
  if (t.WherePending.empty()) t.WherePending = tracking::kDefaultWherePending;
  if (t.OrderBy.empty()) t.OrderBy = tracking::kDefaultOrderBy;
  t.ErrorColumn = base::TrimCopy(t.ErrorColumn);
  // Trimmed first, so a name of spaces only also gets the default, and the default passes the same
  // identifier check.
  if (t.ErrorColumn.empty()) t.ErrorColumn = tracking::kErrorColumn;
  if (!base::IsIdentifier(t.ErrorColumn)) return Fail("error_column inválido", ErrorKind::kInvalid);
  return {};
}

// The keys every program reads, with their defaults and bounds, whichever load it is.
void normalizeShared(Config& c) {
  // Absent, zero and negative all give 100, while 9000 is cut to 5000.
  if (c.BatchLimit < 1) c.BatchLimit = 100;
  if (c.BatchLimit > 5000) c.BatchLimit = 5000;
  if (c.SyncPassBudgetSeconds < 1) c.SyncPassBudgetSeconds = kDefaultPassBudgetSeconds;
  // The default is applied before the bounds: 0 gives 900 seconds, but 5 is taken as given and
  // raised to 10, and 100000 is lowered to 86400.
  c.SyncPassBudgetSeconds = std::clamp<int64_t>(c.SyncPassBudgetSeconds, 10, 86400);
  // Zero is a real choice here, meaning never, so only a negative value is read as absent. The
  // upper bound is 365 days.
  if (c.SyncVerifyHours < 0) c.SyncVerifyHours = kDefaultVerifyHours;
  c.SyncVerifyHours = std::min<int64_t>(c.SyncVerifyHours, 8760);
  // Zero is kept here as well, and 20000000 is cut to 10000000.
  if (c.SyncWholeTableMaxRows < 0) c.SyncWholeTableMaxRows = kDefaultWholeTableMaxRows;
  c.SyncWholeTableMaxRows = std::min<int64_t>(c.SyncWholeTableMaxRows, 10000000);
  if (c.LogFolderMaxMB < 1) c.LogFolderMaxMB = kDefaultLogFolderMaxMB;
  c.LogFolderMaxMB = std::min<int64_t>(c.LogFolderMaxMB, 10240);
}

Status normalizeRun(Config& c) {
  normalizeShared(c);
  if (c.API.EmpresaVokCodigo < 1) c.API.EmpresaVokCodigo = c.API.VokCodigo;
  if (c.API.EmpresaSyncToken.empty()) {
    // The order is the preference: sync_token is tried before token. Blank candidates are passed
    // over, and the chosen one is copied untrimmed.
    for (const std::string* candidate : {&c.API.SyncToken, &c.API.Token}) {
      if (!base::Trim(*candidate).empty()) {
        c.API.EmpresaSyncToken = *candidate;
        break;
      }
    }
  }
  // Must run before the check below, which would otherwise refuse a record that gives host and
  // dbname instead of a connection text.
  BuildDSN(c.LocalPDO);
  if (c.LocalPDO.DSN.empty() || c.API.BaseURL.empty() || c.API.EmpresaSyncToken.empty() ||
      c.API.EmpresaVokCodigo <= 0) {
    return Fail("config incompleta: dsn, api.base_url, empresa_vok_codigo e empresa_sync_token",
                ErrorKind::kInvalid);
  }
  if (c.Tables.empty()) c.SyncAllTables = true;
  // With discovery on, the configured tables are not used, so they are not checked either: an
  // invalid entry does not fail the load.
  if (c.SyncAllTables) return {};
  for (size_t i = 0; i < c.Tables.size(); ++i) {
    if (auto st = normalizeTableSpecPK(c.Tables[i]); !st) {
      // The position counts from zero, so "tables[1]" is the second entry.
      return FailWrap(fmt::format("tables[{}]", i), st.error());
    }
  }
  return {};
}

// Nothing under api is checked, so a kit whose web service settings are still empty can be set up.
Status normalizeSetup(Config& c) {
  normalizeShared(c);
  BuildDSN(c.LocalPDO);
  if (c.LocalPDO.DSN.empty()) {
    return Fail("preencha local_pdo.dsn em config.php ou config.json", ErrorKind::kInvalid);
  }
  // Blank entries are dropped and names trimmed: {" a ", "", "b"} becomes {"a", "b"}. Repeated
  // names are kept.
  std::vector<std::string> tables;
  for (const auto& entry : c.SyncInstallTables) {
    std::string name = base::TrimCopy(entry);
    if (name.empty()) continue;
    if (!base::IsIdentifier(name)) {
      return Fail(fmt::format("sync_install_tables: identificador SQL inválido: {}", name),
                  ErrorKind::kInvalid);
    }
    tables.push_back(std::move(name));
  }
  c.SyncInstallTables = std::move(tables);
  // Tested after the cleaning, so a list of blank entries also turns discovery on.
  if (c.SyncInstallTables.empty()) c.SyncAllTables = true;
  return {};
}

// Reads, converts and decodes in turn, each step adding its own context to the error so that a bad
// encoding can be told from bad JSON.
Result<Config> loadJSON(const std::string& path) {
  auto bytes = platform::ReadFile(path);
  if (!bytes) return FailWrap(fmt::format("não foi possível ler {}", path), bytes.error());
  auto text = decodeConfigJSONBytes(*bytes);
  if (!text) return FailWrap("config.json", text.error());
  auto cfg = decodeConfig(*text);
  if (!cfg) return FailWrap("config.json inválido", cfg.error());
  return cfg;
}

Result<Config> loadRaw(const std::string& kit) {
  // An empty kit means the current folder.
  const std::string folder = platform::CleanPath(kit.empty() ? "." : kit);
  const std::string path = platform::JoinPath(folder, "config.json");
  std::error_code ec;
  fs::file_status st = fs::status(platform::ToPath(path), ec);
  // Once the file exists its result is final: a config.json that cannot be read or decoded gives
  // its error and does not fall through to PHP.
  if (!ec && fs::exists(st)) return loadJSON(path);
  auto php = loadViaPHP(folder);
  // Neither file: say first where config.json was looked for.
  if (!php && php.error().message().starts_with("script merge-config.php não encontrado")) {
    return FailWrap(fmt::format("config.json não encontrado em {}", folder), php.error());
  }
  return php;
}

}  // namespace

Result<std::string> decodeConfigJSONBytes(std::string_view b) {
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) {
    // The two mark bytes must be followed by at least one whole unit, so a file holding only the
    // mark or an odd number of bytes is refused.
    if (b.size() < 4 || b.size() % 2 != 0) return Fail("encoding UTF-16 inválido", ErrorKind::kInvalid);
    std::u16string units;
    units.reserve(b.size() / 2);
    for (size_t i = 2; i < b.size(); i += 2) {
      // The low byte comes first: E7 00 gives U+00E7. The casts matter because plain char may be
      // signed, and E7 would then widen to a negative number and set the high bits.
      units += static_cast<char16_t>(static_cast<unsigned char>(b[i]) |
                                     (static_cast<unsigned char>(b[i + 1]) << 8));
    }
    return base::UTF16ToUTF8(units);
  }
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") return std::string(b.substr(3));
  // Text without a mark passes unchanged; invalid UTF-8 is dealt with in decodeConfig.
  return std::string(b);
}

Result<Config> decodeConfig(std::string_view json_text) {
  // Bytes that are not UTF-8 (a file saved in a legacy code page) read as U+FFFD rather than
  // making the whole file unreadable. A syntax error says where it is, never what stands there:
  // the text around it may be the password or the token.
  auto root = base::ParseJSONAs<OJ>(base::ToValidUTF8(json_text));
  if (!root) return Fail(std::move(root.error()));
  // Starts from the initial values, which stand for every key the text does not hold.
  Config c;
  if (auto st = DecodeInto(*root, c); !st) return Fail(std::move(st.error()));
  return c;
}

Result<Config> Load(const std::string& kit) {
  auto c = loadRaw(kit);
  if (!c) return c;
  if (auto st = normalizeRun(*c); !st) return Fail(std::move(st.error()));
  return c;
}

// The configured tables are not normalised on this route, so a record from here does not replace
// one from Load for a push run.
Result<Config> LoadForSetup(const std::string& kit) {
  auto c = loadRaw(kit);
  if (!c) return c;
  if (auto st = normalizeSetup(*c); !st) return Fail(std::move(st.error()));
  return c;
}

}  // namespace ovrin::config
