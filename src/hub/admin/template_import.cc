#include "hub/admin/template_import.h"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "base/ident.h"
#include "base/text.h"
#include "tracking/tracking.h"

namespace ovrin::hub::admin {

using store::StructureItem;

using store::StructureItem;

namespace {

using db::Param;

// Skips one quoted or bare part of a user@host at `i`; returns where it ends.
size_t SkipAccountPart(std::string_view s, size_t i) {
  if (i < s.size() && (s[i] == '`' || s[i] == '\'' || s[i] == '"')) {
    const char q = s[i++];
    while (i < s.size()) {
      if (s[i] == q) {
        if (i + 1 < s.size() && s[i + 1] == q) {
          i += 2;  // a doubled quote inside
          continue;
        }
        return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != '@' && s[i] != ' ' && s[i] != '\n' && s[i] != '\t') ++i;
  return i;
}

// Whether a trigger is one of the agent's change-tracking triggers for `table`.
bool IsTrackingTrigger(const std::string& name, const std::string& table) {
  for (const std::string& ours : tracking::AgentTriggerNames(table)) {
    if (base::EqualFoldASCII(name, ours)) return true;
  }
  return false;
}

Result<std::string> Definition(db::Session& s, const std::string& sql, size_t column,
                               const std::string& name) {
  auto r = s.Query(sql);
  if (!r) return Fail(std::move(r.error()));
  if (r->rows.empty() || r->rows[0].size() <= column || r->rows[0][column].is_null())
    return Fail(fmt::format("sem permissão para ler a definição de {}", name), ErrorKind::kDatabase);
  return r->rows[0][column].bytes;
}

}  // namespace

std::string StripDefiner(std::string_view sql) {
  // The clause stands before the kind of object: CREATE [OR REPLACE] [ALGORITHM=...] [DEFINER=...]
  // [SQL SECURITY ...] VIEW|FUNCTION|PROCEDURE|TRIGGER|EVENT; the body after it is left alone.
  const std::string lower = base::ToLowerASCII(sql);
  size_t head_end = lower.size();
  for (const char* kind : {" view ", " function ", " procedure ", " trigger ", " event "})
    head_end = std::min(head_end, lower.find(kind));
  const size_t at = lower.substr(0, head_end).find("definer=");
  if (at == std::string::npos) return std::string(sql);
  size_t end = SkipAccountPart(sql, at + 8);
  if (end < sql.size() && sql[end] == '@') end = SkipAccountPart(sql, end + 1);
  while (end < sql.size() && sql[end] == ' ') ++end;
  return std::string(sql.substr(0, at)) + std::string(sql.substr(end));
}

Result<std::vector<StructureItem>> ReadTemplateDatabase(db::Session& s, std::vector<std::string>* skipped) {
  std::vector<StructureItem> tables, functions, views, triggers;
  auto skip = [&](const std::string& what) {
    if (skipped != nullptr) skipped->push_back(what);
  };

  auto list = s.Query(
      "SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
      "ORDER BY TABLE_NAME");
  if (!list) return Fail(std::move(list.error()));
  for (const auto& row : list->rows) {
    const std::string& name = row[0].bytes;
    const bool view = row[1].bytes == "VIEW";
    if (!base::IsSQLName(name)) {
      skip(fmt::format("{} {} (nome fora do padrão)", view ? "view" : "tabela", name));
      continue;
    }
    // The agent's own tables belong to each shop's agent, not to the shop's structure.
    if (!view && tracking::IsAgentTable(name)) continue;
    if (view) {
      auto sql = Definition(s, "SHOW CREATE VIEW " + db::QuoteIdent(name), 1, name);
      if (!sql) return Fail(std::move(sql.error()));
      views.push_back(
          {"view", name, "", StripDefiner(*sql), "DROP VIEW IF EXISTS " + db::QuoteIdent(name), {}});
      continue;
    }
    auto sql = Definition(s, "SHOW CREATE TABLE " + db::QuoteIdent(name), 1, name);
    if (!sql) return Fail(std::move(sql.error()));
    // The counter of the template's own rows means nothing to a shop.
    static const std::regex kCounter(" AUTO_INCREMENT=[0-9]+");
    const Param p[] = {Param::Text(name)};
    auto keys = s.Query(
        "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = ? AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION",
        p);
    if (!keys) return Fail(std::move(keys.error()));
    StructureItem t{"table", name, name, std::regex_replace(*sql, kCounter, ""), "", {}};
    for (const auto& k : keys->rows) t.primary_keys.push_back(k[0].bytes);
    tables.push_back(std::move(t));
  }

  auto routines = s.Query(
      "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() "
      "AND ROUTINE_TYPE = 'FUNCTION' ORDER BY ROUTINE_NAME");
  if (!routines) return Fail(std::move(routines.error()));
  for (const auto& row : routines->rows) {
    const std::string& name = row[0].bytes;
    if (!base::IsSQLName(name)) {
      skip(fmt::format("function {} (nome fora do padrão)", name));
      continue;
    }
    auto sql = Definition(s, "SHOW CREATE FUNCTION " + db::QuoteIdent(name), 2, name);
    if (!sql) return Fail(std::move(sql.error()));
    functions.push_back(
        {"function", name, "", StripDefiner(*sql), "DROP FUNCTION IF EXISTS " + db::QuoteIdent(name), {}});
  }

  auto trig = s.Query(
      "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
      "DATABASE() "
      "ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER");
  if (!trig) return Fail(std::move(trig.error()));
  for (const auto& row : trig->rows) {
    const std::string& name = row[0].bytes;
    const std::string& table = row[1].bytes;
    if (IsTrackingTrigger(name, table)) continue;
    if (!base::IsSQLName(name)) {
      skip(fmt::format("trigger {} (nome fora do padrão)", name));
      continue;
    }
    auto sql = Definition(s, "SHOW CREATE TRIGGER " + db::QuoteIdent(name), 2, name);
    if (!sql) return Fail(std::move(sql.error()));
    triggers.push_back(
        {"trigger", name, table, StripDefiner(*sql), "DROP TRIGGER IF EXISTS " + db::QuoteIdent(name), {}});
  }

  // A view that names another comes after it.
  std::vector<StructureItem> ordered_views;
  while (!views.empty()) {
    auto ready = std::find_if(views.begin(), views.end(), [&](const StructureItem& v) {
      return std::none_of(views.begin(), views.end(), [&](const StructureItem& other) {
        return &other != &v && v.create_sql.find(db::QuoteIdent(other.name)) != std::string::npos;
      });
    });
    if (ready == views.end()) ready = views.begin();  // a cycle the server would refuse anyway
    ordered_views.push_back(std::move(*ready));
    views.erase(ready);
  }

  std::vector<StructureItem> out = std::move(tables);
  for (auto* part : {&functions, &ordered_views, &triggers})
    out.insert(out.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  return out;
}

Result<Imported> ImportTemplate(store::Store& store, int64_t shop, const db::ConnSpec& from) {
  auto known = store.FindShop(shop);
  if (!known) return Fail(std::move(known.error()));
  if (!*known) return Fail(fmt::format("loja {} desconhecida", shop), ErrorKind::kNotFound);
  auto session = db::Session::Open(from);
  if (!session) return FailWrap("banco modelo", session.error());
  Imported out;
  auto items = ReadTemplateDatabase(*session, &out.skipped);
  if (!items) return FailWrap("banco modelo", items.error());
  if (auto st = store.SetStructure(shop, *items); !st) return Fail(std::move(st.error()));
  for (const auto& it : *items) {
    ++(it.kind == "table" ? out.tables : it.kind == "view" ? out.views : it.kind == "function" ? out.functions
                                                                                               : out.triggers);
  }
  return out;
}

}  // namespace ovrin::hub::admin
