/*
 * Asks the web service for a database structure, decodes the JSON answer and recreates tables,
 * functions and views through a local database session. An HTTP reply passes through status, JSON
 * and shape checks into a payload of schema and DDL entries, and each SQL statement in it must be
 * accepted against the target read from the local database before it runs. A refused statement is
 * reported, recorded by name and skipped, while an incomplete entry or a failed creation ends the
 * run with an error. Triggers are only carried along in the result, because they have to be
 * applied after the data import.
 */
#include "syncpull/structure.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "logx/logx.h"
#include "webapi/bodies.h"

namespace ovrin::syncpull {

namespace {

using base::RawJson;

// A name from the web as a log line or the console shows it.
std::string Shown(const std::string& name) { return base::ClipForLog(name, 256); }

// A missing member and one of another type both read as empty text, so the decoder does not reject
// them; the apply loops later stop on an empty name or statement.
std::string Text(const RawJson* v) {
  return v != nullptr && v->kind == RawJson::Kind::kString ? v->text : "";
}

// Anything that is not a parsable number gives 0. The value goes through a double, so a fraction
// is cut (12.7 becomes 12) and very large integers can lose their last digits.
int64_t Integer(const RawJson* v) {
  if (v == nullptr || v->kind != RawJson::Kind::kNumber) return 0;
  double d = 0;
  const char* end = v->text.data() + v->text.size();
  if (std::from_chars(v->text.data(), end, d).ec != std::errc()) return 0;
  // The bound lies just under the int64_t maximum of about 9.22e18; casting a double beyond that
  // range would be undefined behaviour.
  if (d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<int64_t>(d);
}

Result<std::vector<ddlEntry>> DDLList(const RawJson& root, const char* key) {
  std::vector<ddlEntry> out;
  const RawJson* list = root.Find(key);
  // An absent or null list counts as empty, so the service may leave out views, functions or
  // triggers altogether.
  if (list == nullptr || list->kind == RawJson::Kind::kNull) return out;
  if (list->kind != RawJson::Kind::kArray)
    return Fail(fmt::format("\"{}\" não é uma lista", key), ErrorKind::kInvalid);
  for (const auto& item : list->items) {
    if (!item.is_object())
      return Fail(fmt::format("item de \"{}\" não é um objeto", key), ErrorKind::kInvalid);
    out.push_back({Text(item.Find("name")), Text(item.Find("table")), Text(item.Find("create_sql")),
                   Text(item.Find("drop_sql"))});
  }
  return out;
}

// The schema answer; a member of a wrong type makes the whole answer undecodable.
Result<std::pair<bool, schemaPayload>> DecodeSchemaAnswer(const RawJson& root, std::string& error_text) {
  if (!root.is_object()) return Fail("a resposta não é um objeto JSON", ErrorKind::kInvalid);
  schemaPayload p;
  // A missing "ok" gets past this check but comes back as false in the returned pair, so the
  // caller treats the answer as a failure.
  const RawJson* ok = root.Find("ok");
  if (ok != nullptr && ok->kind != RawJson::Kind::kBool)
    return Fail("\"ok\" não é booleano", ErrorKind::kInvalid);
  // Filled before the lists are read and handed out separately, since the caller needs it when
  // "ok" is false.
  error_text = Text(root.Find("error"));
  if (const RawJson* list = root.Find("schemas"); list != nullptr && list->kind != RawJson::Kind::kNull) {
    if (list->kind != RawJson::Kind::kArray) return Fail("\"schemas\" não é uma lista", ErrorKind::kInvalid);
    for (const auto& item : list->items) {
      if (!item.is_object()) return Fail("item de \"schemas\" não é um objeto", ErrorKind::kInvalid);
      schemaEntry e;
      e.Table = Text(item.Find("table"));
      // Keys that are absent or not a list leave PrimaryKeys empty without an error;
      // schemasToTableSpecs later skips such a table.
      if (const RawJson* keys = item.Find("primary_keys");
          keys != nullptr && keys->kind == RawJson::Kind::kArray) {
        for (const auto& k : keys->items)
          e.PrimaryKeys.push_back(k.kind == RawJson::Kind::kString ? k.text : "");
      }
      e.CreateSQL = Text(item.Find("create_sql"));
      e.RowCount = Integer(item.Find("row_count"));
      p.Schemas.push_back(std::move(e));
    }
  }
  // The three lists share one shape, so each key is paired with the payload member it fills; the
  // first malformed list fails the whole decode.
  for (auto [key, target] : {std::pair{"views", &p.Views}, std::pair{"functions", &p.Functions},
                             std::pair{"triggers", &p.Triggers}}) {
    auto list = DDLList(root, key);
    if (!list) return Fail(std::move(list.error()));
    *target = std::move(*list);
  }
  return std::pair{ok != nullptr && ok->boolean, std::move(p)};
}

}  // namespace

Result<schemaPayload> fetchSchemaPayload(httpclient::Client& client, const std::string& schema_url,
                                         const config::Config& cfg, const std::string& origem) {
  // A transport failure is wrapped here, while an HTTP error status still counts as a reply and is
  // judged by decodeSchemaReply.
  auto reply = client.PostEncoded(schema_url, webapi::SchemaBody(webapi::Credentials::Of(cfg.API), origem));
  if (!reply) return FailWrap("falha HTTP ao listar schemas", reply.error());
  return decodeSchemaReply(reply->status, reply->body);
}

// Checks run from the outside in: status, JSON syntax, shape, the "ok" flag, then at least one
// table. The status comes first because an error page need not be JSON, and its clipped body is
// then the most useful message.
Result<schemaPayload> decodeSchemaReply(long status, std::string_view body) {
  if (status < 200 || status > 299) {
    return Fail(fmt::format("HTTP {} ao listar schemas: {}", status, base::ClipForLog(base::Trim(body))));
  }
  auto root = base::ParseRawJSON(body);
  if (!root) return FailWrap("resposta inválida de schemas", root.error());
  std::string error_text;
  auto decoded = DecodeSchemaAnswer(*root, error_text);
  if (!decoded) return FailWrap("resposta inválida de schemas", decoded.error());
  if (!decoded->first) {
    std::string text = base::TrimCopy(error_text);
    // With "ok" false and a blank error text, the clipped raw body becomes the message, so the
    // failure is never reported empty.
    return Fail(base::ClipForLog(text.empty() ? body : std::string_view(text)));
  }
  if (decoded->second.Schemas.empty()) return Fail("nenhuma tabela retornada pela web");
  return std::move(decoded->second);
}

// Null means no error and gives false. The lowered message and the code are joined into one text,
// so a match on either is enough: code 1050 is found even when the message is worded in another
// language.
bool isMySQLAlreadyExistsError(const Error* error) {
  if (error == nullptr) return false;
  const std::string text = base::ToLowerASCII(error->message()) + " " + std::to_string(error->code());
  for (const char* needle : {"1050", "1304", "1359", "already exists"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

namespace {

// A statement of the web that the restore will not run: said on the progress and in the error log.
void refuse(const std::string& kit, UI& ui, size_t i, size_t n, const std::string& what, const std::string& sql,
            const Error& why) {
  ui.Linef("  [{}/{}] {} | recusado: {}: {}", i, n, what, why.message(), statementStart(sql));
  logx::PullError(kit, fmt::format("[{}] comando da web recusado: {}: {}", what, why.message(), statementStart(sql)));
}

// Any kind other than VIEW or TRIGGER, such as the FUNCTION passed by setupStructureFromWeb, is
// treated as a routine.
ddlKind kindOf(const std::string& kind) {
  return kind == "VIEW" ? ddlKind::kView : kind == "TRIGGER" ? ddlKind::kTrigger : ddlKind::kRoutine;
}

}  // namespace

// In the result, first counts created tables and second those that already existed, which are left
// as they are. An error return discards these counts but does not undo tables created earlier in
// the loop.
Result<Applied> applyTables(db::Session& session, UI& ui, const std::vector<schemaEntry>& entries,
                            const ddlTarget& target, const std::string& kit) {
  Applied out;
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string name = base::TrimCopy(entries[i].Table);
    const std::string sql = base::TrimCopy(entries[i].CreateSQL);
    // A blank name or statement aborts the whole run instead of being skipped like a refusal. The
    // name is quoted as JSON so that blanks or control characters in it stay visible.
    if (name.empty() || sql.empty()) {
      std::string quoted;
      base::AppendJSONString(quoted, entries[i].Table);
      return Fail(fmt::format("schema incompleto para tabela {}", quoted), ErrorKind::kInvalid);
    }
    if (auto accepted = acceptDDL(sql, ddlKind::kTable, name, target); !accepted) {
      refuse(kit, ui, i + 1, n, Shown(name), sql, accepted.error());
      // The trimmed name is stored, and setupStructureFromWeb trims again when it compares, so " a
      // " and "a" match.
      out.refused.push_back(name);
      continue;
    }
    auto r = session.Exec(sql);
    if (r) {
      ui.Linef("  [{}/{}] {} | criada.", i + 1, n, Shown(name));
      ++out.first;
    } else if (isMySQLAlreadyExistsError(&r.error())) {
      ui.Linef("  [{}/{}] {} | ja existe, pulando.", i + 1, n, Shown(name));
      ++out.second;
    } else {
      return FailWrap(fmt::format("[{}] falha ao criar tabela", Shown(name)), r.error());
    }
  }
  return out;
}

// Unlike applyTables, an object that already exists is not tolerated: any failed creation ends the
// run. Only first is counted here, and second is left untouched.
Result<Applied> applyDDLObjects(db::Session& session, UI& ui, const std::string& kind,
                                const std::vector<ddlEntry>& entries, const ddlTarget& target,
                                const std::string& kit) {
  Applied out;
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string name = base::TrimCopy(entries[i].Name);
    const std::string sql = base::TrimCopy(entries[i].CreateSQL);
    if (name.empty() || sql.empty())
      return Fail(fmt::format("{} com DDL incompleto", kind), ErrorKind::kInvalid);
    auto accepted = acceptDDL(sql, kindOf(kind), name, target);
    if (!accepted) {
      refuse(kit, ui, i + 1, n, kind + " " + Shown(name), sql, accepted.error());
      out.refused.push_back(name);
      continue;
    }
    // The removal is the restore's own, of the object the statement creates; the service only
    // says whether one is wanted.
    if (!base::Trim(entries[i].DropSQL).empty()) (void)session.Exec(dropStatementFor(*accepted, name, target));
    if (auto r = session.Exec(sql); !r) return FailWrap(fmt::format("[{}] {}", kind, Shown(name)), r.error());
    ui.Linef("  [{}/{}] {} {} | OK.", i + 1, n, kind, Shown(name));
    ++out.first;
  }
  return out;
}

Result<Applied> applyTriggersFromWeb(db::Session& session, UI& ui, const std::vector<ddlEntry>& triggers,
                                     const ddlTarget& target, const std::string& kit) {
  if (triggers.empty()) {
    ui.Line("\nNenhum trigger na web para aplicar.");
    return Applied{};
  }
  ui.Linef("\nAplicando {} trigger(s) (após importação dos dados)...", triggers.size());
  return applyDDLObjects(session, ui, "TRIGGER", triggers, target, kit);
}

// Tables without a primary key get no spec, although they may have been created. For keys a and b,
// PrimaryKey is a and PrimaryKeys holds both in order.
std::vector<config::TableSpec> schemasToTableSpecs(const std::vector<schemaEntry>& entries) {
  std::vector<config::TableSpec> out;
  for (const auto& e : entries) {
    if (e.PrimaryKeys.empty()) continue;
    config::TableSpec t;
    t.Table = base::TrimCopy(e.Table);
    t.PrimaryKey = e.PrimaryKeys.front();
    t.PrimaryKeys = e.PrimaryKeys;
    out.push_back(std::move(t));
  }
  return out;
}

// Only positive counts are stored, so a missing entry means zero or unknown. If a table name
// repeats, the last positive count wins.
std::map<std::string, int64_t> totalsFromSchemas(const std::vector<schemaEntry>& entries) {
  std::map<std::string, int64_t> out;
  for (const auto& e : entries) {
    if (e.RowCount > 0) out[base::TrimCopy(e.Table)] = e.RowCount;
  }
  return out;
}

Result<Structure> setupStructureFromWeb(const std::string& kit, db::Session& session, UI& ui,
                                        httpclient::Client& client, const std::string& schema_url,
                                        const config::Config& cfg, const std::string& origem) {
  ui.Line("Obtendo estrutura do banco na web (tabelas, views, functions, triggers)...");
  auto payload = fetchSchemaPayload(client, schema_url, cfg, origem);
  if (!payload) return Fail(std::move(payload.error()));
  ui.Linef("Objetos na web: {} tabela(s), {} view(s), {} function(s), {} trigger(s)", payload->Schemas.size(),
           payload->Views.size(), payload->Functions.size(), payload->Triggers.size());
  // Read before any statement is applied, because acceptDDL checks every one against it.
  auto target = readDDLTarget(session);
  if (!target) return FailWrap("falha ao ler o banco local", target.error());
  ui.Linef("\nVerificando/criando {} tabela(s)...", payload->Schemas.size());
  auto tables = applyTables(session, ui, payload->Schemas, *target, kit);
  if (!tables) return Fail(std::move(tables.error()));
  ui.Linef("\nAplicando {} function(s)...", payload->Functions.size());
  auto functions = applyDDLObjects(session, ui, "FUNCTION", payload->Functions, *target, kit);
  if (!functions) return Fail(std::move(functions.error()));
  // Views come after tables and functions because a view can use both.
  ui.Linef("\nAplicando {} view(s)...", payload->Views.size());
  auto views = applyDDLObjects(session, ui, "VIEW", payload->Views, *target, kit);
  if (!views) return Fail(std::move(views.error()));
  logx::PullSuccess(
      kit, "(schema)",
      fmt::format("Estrutura: tabelas {} criada(s)/{} existiam; functions {}/{}; views {}/{}; triggers "
                  "{} pendente(s) após dados.",
                  tables->first, tables->second, functions->first, functions->second, views->first,
                  views->second, payload->Triggers.size()));
  Structure out;
  // A refused table is neither created nor filled.
  std::erase_if(payload->Schemas, [&](const schemaEntry& e) {
    return std::find(tables->refused.begin(), tables->refused.end(), base::TrimCopy(e.Table)) != tables->refused.end();
  });
  // Refused triggers are not part of this count, as triggers have not been tried yet.
  out.refused = tables->refused.size() + functions->refused.size() + views->refused.size();
  // The target moves out only after its last use here, and travels with the triggers because
  // applyTriggersFromWeb needs both.
  out.target = std::move(*target);
  out.tables = schemasToTableSpecs(payload->Schemas);
  // Reached when every remaining table lacks a primary key or all were refused; what was already
  // created stays in the database.
  if (out.tables.empty()) return Fail("nenhuma tabela com primary key retornada pela web");
  out.totals = totalsFromSchemas(payload->Schemas);
  out.triggers = std::move(payload->Triggers);
  return out;
}

}  // namespace ovrin::syncpull
