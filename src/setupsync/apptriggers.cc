/*
 * Reads the application's own triggers on a table from information_schema and puts its UPDATE
 * triggers back in a guarded form. AppTriggers supplies the definitions, PlanGuard picks what must
 * be recreated, saves the originals and tries out the definers, and ApplyGuard does the drops and
 * creates. PlanGuard must run before the table is locked, because it creates and fills another
 * table, which MySQL refuses under LOCK TABLES. ApplyGuard then works from the plan alone.
 */
#include "setupsync/apptriggers.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace ovrin::setupsync {

namespace {

// Returns the first column of the first row as text, or an empty string when the query gives no
// row; a failed query stays an error.
Result<std::string> SessionValue(db::Session& session, std::string_view sql) {
  auto rs = session.Query(sql);
  if (!rs) return Fail(std::move(rs.error()));
  if (rs->rows.empty() || rs->rows[0].empty()) return std::string();
  return rs->rows[0][0].bytes;
}

// Runs `sql` under `sql_mode`, then puts the session's mode back.
Status ExecUnderMode(db::Session& session, const std::string& sql_mode, const std::string& sql) {
  // MySQL stores the session's sql_mode with a trigger when it is created, so the mode has to be
  // set around the CREATE for the trigger to keep its own.
  auto before = SessionValue(session, "SELECT @@SESSION.sql_mode");
  if (!before) return Fail(std::move(before.error()));
  const db::Param mode[] = {db::Param::Text(sql_mode)};
  if (auto r = session.Exec("SET SESSION sql_mode = ?", mode); !r) return Fail(std::move(r.error()));
  auto ran = session.Exec(sql);
  const db::Param back[] = {db::Param::Text(*before)};
  // The mode goes back before `ran` is looked at, so a refused statement does not leave the
  // session in the trigger's mode. If both calls fail, the statement's error is the one returned.
  auto reset = session.Exec("SET SESSION sql_mode = ?", back);
  if (!ran) return Fail(std::move(ran.error()));
  if (!reset) return Fail(std::move(reset.error()));
  return {};
}

}  // namespace

Result<std::vector<tracking::TriggerDef>> AppTriggers(db::Session& session, const std::string& table) {
  const db::Param params[] = {db::Param::Text(table)};
  // ACTION_ORDER sorts the triggers that share an event and timing as the server runs them;
  // PlanGuard and ApplyGuard keep that order.
  auto rs = session.Query(
      "SELECT TRIGGER_NAME, EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_STATEMENT, DEFINER, "
      "SQL_MODE FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND EVENT_OBJECT_TABLE = ? "
      "ORDER BY EVENT_MANIPULATION, ACTION_TIMING DESC, ACTION_ORDER",
      params);
  if (!rs) return Fail(std::move(rs.error()));
  std::vector<tracking::TriggerDef> out;
  for (const auto& row : rs->rows) {
    // Filled by position: the column order of the SELECT must match the member order of
    // TriggerDef.
    tracking::TriggerDef t{row[0].bytes, row[1].bytes, row[2].bytes, row[3].bytes,
                           row[4].bytes, row[5].bytes, row[6].bytes};
    if (tracking::IsAgentTriggerName(t.name)) continue;
    // Both go into a CREATE TRIGGER as words: only the server's own are taken.
    const bool timing = t.timing == "BEFORE" || t.timing == "AFTER";
    const bool event = t.event == "INSERT" || t.event == "UPDATE" || t.event == "DELETE";
    if (!timing || !event) {
      return Fail(fmt::format("trigger {} com momento ou evento desconhecido: {} {}", t.name,
                              base::ClipForLog(t.timing, 20), base::ClipForLog(t.event, 20)));
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<GuardPlan> PlanGuard(db::Session& session, std::vector<tracking::TriggerDef> app) {
  // INSERT and DELETE triggers drop out here; the guard concerns UPDATE alone.
  std::vector<tracking::TriggerDef> triggers;
  for (auto& t : app) {
    if (t.event == "UPDATE") triggers.push_back(std::move(t));
  }
  GuardPlan plan;
  std::set<std::string> unguarded_timings;
  for (const auto& t : triggers) {
    // One unguarded trigger marks its whole timing. A new trigger normally goes after the existing
    // ones of its timing and event, so with a, b, c where b alone is unguarded, recreating just b
    // would give a, c, b. Recreating the three keeps a, b, c.
    if (!tracking::IsGuarded(t.body)) unguarded_timings.insert(t.timing);
  }
  for (auto& t : triggers) {
    if (unguarded_timings.contains(t.timing)) {
      plan.recreate.push_back(std::move(t));
    } else {
      plan.already.push_back(t.name);
    }
  }
  // With nothing to recreate, neither the table of originals nor the definer trial is needed.
  if (plan.recreate.empty()) return plan;

  if (auto r = session.Exec(tracking::kAppTriggersTableSQL); !r) {
    return FailWrap(fmt::format("criar a tabela {}", tracking::kAppTriggersTable), r.error());
  }
  auto me = SessionValue(session, "SELECT CURRENT_USER()");
  if (!me) return Fail(std::move(me.error()));
  std::set<std::string> checked;
  for (const auto& t : plan.recreate) {
    // The session's own account needs no trial, and `insert` returns false for a definer already
    // tried: three triggers of one other account cost one probe.
    if (t.definer == *me || !checked.insert(t.definer).second) continue;
    // A trial trigger of that definer on the agent's own table, dropped at once.
    tracking::TriggerDef probe{"sinc_teste_definer", tracking::kAppTriggersTable, "BEFORE", "UPDATE", "", t.definer, ""};
    (void)session.Exec("DROP TRIGGER IF EXISTS `sinc_teste_definer`");
    auto made = session.Exec(tracking::CreateTriggerSQL(probe, "SET @ovrin_teste = 1"));
    (void)session.Exec("DROP TRIGGER IF EXISTS `sinc_teste_definer`");
    // Nothing has been dropped from the application at this point, so returning here leaves its
    // triggers as they were.
    if (!made) {
      return FailWrap(fmt::format("o trigger {} da aplicação é de {} e este usuário não pode recriá-lo (precisa "
                                  "do privilégio SET USER ou SUPER); nenhum trigger da aplicação foi alterado",
                                  t.name, t.definer),
                      made.error());
    }
  }
  for (const auto& t : plan.recreate) {
    // A trigger here for its timing's sake is already guarded; saving it would overwrite the
    // stored original with the guarded text.
    if (tracking::IsGuarded(t.body)) continue;
    const db::Param keep[] = {db::Param::Text(t.name), db::Param::Text(t.table), db::Param::Text(t.sql_mode),
                              db::Param::Text(tracking::CreateTriggerSQL(t, t.body))};
    auto r = session.Exec(
        "INSERT INTO `sinc_gatilhos_app` (`gatilho`, `tabela`, `sql_mode`, `original`) VALUES (?, ?, ?, ?) "
        "ON DUPLICATE KEY UPDATE `tabela` = VALUES(`tabela`), `sql_mode` = VALUES(`sql_mode`), "
        "`original` = VALUES(`original`), `protegido_em` = CURRENT_TIMESTAMP",
        keep);
    if (!r) return FailWrap(fmt::format("guardar o original do trigger {}", t.name), r.error());
  }
  return plan;
}

Result<std::vector<std::string>> ApplyGuard(db::Session& session, const GuardPlan& plan) {
  std::vector<std::string> report;
  for (const auto& t : plan.recreate) {
    // The plan was read before the lock, so IF EXISTS lets through a trigger that has disappeared
    // since.
    if (auto r = session.Exec("DROP TRIGGER IF EXISTS " + db::QuoteIdent(t.name)); !r) return Fail(std::move(r.error()));
  }
  for (const auto& t : plan.recreate) {
    // A body that already has the guard is used as it stands, so repeated runs do not wrap it
    // twice.
    const std::string guarded = tracking::IsGuarded(t.body) ? std::string(t.body) : tracking::GuardedBody(t.body);
    if (auto st = ExecUnderMode(session, t.sql_mode, tracking::CreateTriggerSQL(t, guarded)); !st) {
      // The server would not take the body wrapped: the trigger goes back as it was.
      if (auto back = ExecUnderMode(session, t.sql_mode, tracking::CreateTriggerSQL(t, t.body)); !back) {
        return FailWrap(fmt::format("o trigger {} da aplicação não pôde ser recriado (o original está em {})",
                                    t.name, tracking::kAppTriggersTable),
                        back.error());
      }
      report.push_back(fmt::format("trigger da aplicação {} UPDATE = {} NÃO protegido: {} (recriado como era; "
                                   "as atualizações do agente o disparam)",
                                   t.timing, t.name, base::ClipForLog(st.error().message(), 200)));
      // A refused guard is reported and the loop goes on; the remaining triggers are already
      // dropped and still have to be created.
      continue;
    }
    report.push_back(fmt::format("trigger da aplicação {} UPDATE = {} protegido das atualizações do agente "
                                 "(original em {})",
                                 t.timing, t.name, tracking::kAppTriggersTable));
  }
  for (const auto& name : plan.already) {
    report.push_back(fmt::format("trigger da aplicação {} já protegido das atualizações do agente", name));
  }
  return report;
}

}  // namespace ovrin::setupsync
