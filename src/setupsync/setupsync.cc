/*
 * Prepares the shop's tables for change tracking: adds the agent's columns, triggers and
 * pending-row index, and reports each step in the log. Runner::Run connects, resolves the tables,
 * builds one DeletePlan for them and passes each table to processTable, which does the work
 * through the smaller helpers. The tables share one session, the server's name-comparison rule and
 * the `claimed` map of trigger names. DeletePlanFor must come first, since it creates the tables
 * that the delete tracking writes to and the plan that the cascade triggers are built from. A
 * table that fails does not stop the next one, but it makes the run exit with 1.
 */
#include "setupsync/setupsync.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/ident.h"
#include "base/text.h"
#include "runframe/runframe.h"
#include "schemadiscover/schemadiscover.h"
#include "setupsync/apptriggers.h"
#include "tracking/queue.h"

namespace ovrin::setupsync {

namespace {

// A failed query is returned as an error, so callers can tell "not there" from "could not look".
Result<bool> AnyRow(db::Session& session, std::string_view sql, std::vector<db::Param> params) {
  auto rs = session.Query(sql, params);
  if (!rs) return Fail(std::move(rs.error()));
  return !rs->rows.empty();
}

}  // namespace

// Identifiers cannot be bound as statement parameters, so a name that goes into DDL text is
// checked here first. The error gives the label and not the name.
Status assertSQLIdentifier(const std::string& name, const std::string& label) {
  if (!base::IsSQLName(name))
    return Fail(fmt::format("identificador inválido ({})", label), ErrorKind::kInvalid);
  return {};
}

Result<std::string> qid(const std::string& name) {
  if (auto st = assertSQLIdentifier(name, "identificador"); !st) return Fail(std::move(st.error()));
  return db::QuoteIdent(name);
}

// The name is bound as a value, so it needs no identifier check. With no default database
// DATABASE() is NULL, nothing matches and the answer is false.
Result<bool> tableExists(db::Session& session, const std::string& table) {
  return AnyRow(
      session,
      "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? LIMIT 1",
      {db::Param::Text(table)});
}

Result<bool> columnExists(db::Session& session, const std::string& table, const std::string& column) {
  return AnyRow(session,
                "SELECT 1 FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? "
                "AND COLUMN_NAME = ? LIMIT 1",
                {db::Param::Text(table), db::Param::Text(column)});
}

namespace {

// The definition of `column` as SHOW CREATE TABLE writes it ("`c` tinyint(4) NOT NULL DEFAULT 0
// COMMENT '...'"), or empty when it is not there.
Result<std::string> ColumnDefinitionOf(db::Session& session, const std::string& quoted_table,
                                       const std::string& column) {
  // SHOW CREATE TABLE gives the table name and then the CREATE text, hence the test for two
  // columns.
  auto rs = session.Query("SHOW CREATE TABLE " + quoted_table);
  if (!rs) return Fail(std::move(rs.error()));
  if (rs->rows.empty() || rs->rows[0].size() < 2) return std::string();
  const std::string& create = rs->rows[0][1].bytes;
  // Column lines start with two spaces and the quoted name. Anchoring on the line break keeps the
  // search from stopping at an index line such as "  KEY `c` (`c`)".
  const std::string start = "\n  " + db::QuoteIdent(column) + " ";
  const size_t at = create.find(start);
  if (at == std::string::npos) return std::string();
  // The search starts past the line break that `start` matched, otherwise it would find that same
  // one. For "\n  `c` int,\n", `at` is 0 and `end` is 11, so the ten characters between are taken,
  // trimmed to "`c` int," and returned as "`c` int". The last line of the list may have no comma.
  const size_t end = create.find('\n', at + 1);
  std::string_view line = base::Trim(std::string_view(create).substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
  if (line.ends_with(',')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// Each tracking column ends in one of three ways: left alone, made invisible, or added. A second
// run finds the first run's columns and issues no ALTER. ALTER TABLE commits by itself, so after a
// failure the columns already added stay, and the next run carries on from there.
Result<std::vector<std::string>> installColumns(db::Session& session, const std::string& table,
                                                const tracking::ServerCaps& caps) {
  auto quoted = qid(table);
  if (!quoted) return Fail(std::move(quoted.error()));
  std::vector<std::string> report;
  for (const auto& col : tracking::kColumns) {
    const db::Param params[] = {db::Param::Text(table), db::Param::Text(col.name)};
    auto found = session.Query(
        "SELECT EXTRA FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND "
        "COLUMN_NAME = ? LIMIT 1",
        params);
    if (!found) return Fail(std::move(found.error()));
    if (!found->rows.empty()) {
      // EXTRA can hold several attributes in one string, so the word is searched for inside it, in
      // lower case.
      const bool invisible = base::ToLowerASCII(found->rows[0][0].bytes).find("invisible") != std::string::npos;
      // A visible column is left as it is on a server without invisible columns, where the keyword
      // would be a syntax error.
      if (invisible || !caps.invisible_columns) {
        report.push_back(std::string(col.name) + " → já existia (nenhum ALTER).");
        continue;
      }
      // Made invisible with its own definition, whatever it is.
      auto definition = ColumnDefinitionOf(session, *quoted, col.name);
      if (!definition) return Fail(std::move(definition.error()));
      // An empty definition would make a malformed ALTER, so the column is refused by name
      // instead.
      if (definition->empty()) return Fail(fmt::format("definição da coluna {} não encontrada", col.name));
      // MODIFY COLUMN replaces the whole definition, and an attribute left out is lost. For "`c`
      // tinyint(4) NOT NULL DEFAULT 0" the statement repeats all of that and adds INVISIBLE, so
      // the type, the NOT NULL and the default stay.
      auto r = session.Exec(fmt::format("ALTER TABLE {} MODIFY COLUMN {} INVISIBLE", *quoted, *definition));
      if (!r) return Fail(std::move(r.error()));
      report.push_back(std::string(col.name) + " → já existia; agora INVISIBLE (ALTER TABLE MODIFY COLUMN).");
      continue;
    }
    auto r = session.Exec(fmt::format("ALTER TABLE {} ADD COLUMN `{}` {}", *quoted, col.name,
                                      tracking::ColumnDefinition(col, caps.invisible_columns)));
    if (!r) return Fail(std::move(r.error()));
    report.push_back(std::string(col.name) + " → CRIADA (ALTER TABLE ADD COLUMN" +
                     (caps.invisible_columns ? ", INVISIBLE)." : ")."));
  }
  return report;
}

Result<tracking::ServerCaps> serverCaps(db::Session& session) {
  auto rs = session.Query("SELECT VERSION()");
  if (!rs) return Fail(std::move(rs.error()));
  // Without a version the capabilities cannot be worked out, so an empty result is an error and
  // not a guess.
  if (rs->rows.empty() || rs->rows[0].empty()) return Fail("VERSION() sem resultado");
  return tracking::ServerCaps::Of(rs->rows[0][0].bytes);
}

// Trigger names are unique within a database, so at most one row matches. An empty string means
// that no such trigger exists.
Result<std::string> triggerTable(db::Session& session, const std::string& trigger) {
  const db::Param params[] = {db::Param::Text(trigger)};
  auto rs = session.Query(
      "SELECT EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() "
      "AND TRIGGER_NAME = ? LIMIT 1",
      params);
  if (!rs) return Fail(std::move(rs.error()));
  if (rs->rows.empty()) return std::string();
  return rs->rows[0][0].bytes;
}

// Must agree with Key: two names are the same exactly when their keys are equal, because maps are
// looked up by Key and the values found are compared with Same.
bool ServerNames::Same(std::string_view a, std::string_view b) const {
  return fold ? base::EqualFoldASCII(a, b) : a == b;
}

// With `fold` set, "Pedidos" and "pedidos" share the key "pedidos"; without it they stay two
// entries.
std::string ServerNames::Key(std::string_view name) const {
  return fold ? base::ToLowerASCII(name) : std::string(name);
}

Result<ServerNames> serverNames(db::Session& session) {
  auto rs = session.Query("SELECT @@lower_case_table_names");
  if (!rs) return Fail(std::move(rs.error()));
  if (rs->rows.size() != 1 || rs->rows[0].size() != 1) return Fail("lower_case_table_names sem resultado");
  auto v = rs->rows[0][0].ToInt64();
  if (!v) return Fail(std::move(v.error()));
  // Setting 0 compares table names by case; 1 and 2 both compare them without case and differ in
  // how names are stored, so one flag is enough.
  return ServerNames{*v != 0};
}

Result<std::string> installPendingIndex(db::Session& session, const std::string& table) {
  auto quoted = qid(table);
  if (!quoted) return Fail(std::move(quoted.error()));
  const db::Param params[] = {db::Param::Text(table)};
  auto rs = session.Query(
      "SELECT INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
      "DATABASE() AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX",
      params);
  if (!rs) return Fail(std::move(rs.error()));
  // The rows arrive sorted by SEQ_IN_INDEX, so appending keeps each index's columns in their real
  // order.
  std::map<std::string, std::vector<std::string>> indexes;
  for (const auto& row : rs->rows) indexes[row[0].bytes].push_back(base::ToLowerASCII(row[2].bytes));
  for (const auto& [name, cols] : indexes) {
    // An index serves under whatever name if these two columns lead it. (sinc_status,
    // sinc_criado_em, id) is accepted; (sinc_criado_em, sinc_status) is not, since the order
    // decides what the index can find.
    if (cols.size() >= 2 && cols[0] == "sinc_status" && cols[1] == "sinc_criado_em") {
      return fmt::format("índice {} (sinc_status, sinc_criado_em) → já existia (nenhum ALTER).", name);
    }
  }
  // The ALGORITHM and LOCK clauses make the server return an error when it cannot build the index
  // in place with writes going on, instead of quietly falling back to a blocking copy.
  auto r =
      session.Exec(fmt::format("ALTER TABLE {} ADD INDEX `{}` (`sinc_status`, `sinc_criado_em`), "
                               "ALGORITHM=INPLACE, LOCK=NONE",
                               *quoted, tracking::kPendingIndex));
  if (!r) return Fail(std::move(r.error()));
  return fmt::format(
      "índice {} (sinc_status, sinc_criado_em) → CRIADO (ALTER TABLE ADD INDEX, sem bloquear "
      "gravações).",
      tracking::kPendingIndex);
}

// Trigger names belong to the database and not to a table, so DROP TRIGGER by name alone could
// remove another table's trigger. The owner is looked up first.
Status dropTriggerIfExists(db::Session& session, const std::string& trigger, const std::string& table,
                           const ServerNames& names) {
  if (auto st = assertSQLIdentifier(trigger, "nome do trigger"); !st) return st;
  auto owner = triggerTable(session, trigger);
  if (!owner) return Fail(std::move(owner.error()));
  // A trigger of another table is left in place and this still counts as success. An empty owner
  // goes on to the DROP, where IF EXISTS makes it do nothing.
  if (!owner->empty() && !names.Same(*owner, table)) return {};
  auto r = session.Exec("DROP TRIGGER IF EXISTS " + db::QuoteIdent(trigger));
  if (!r) return Fail(std::move(r.error()));
  return {};
}

namespace {

// The privileges the session's account holds on every database of the server ("ON *.*"), as
// SHOW GRANTS lists them; empty when it has none beyond USAGE. Only the privilege words are kept:
// a grant line may also carry the account's password hash.
std::string globalPrivileges(db::Session& session) {
  auto grants = session.Query("SHOW GRANTS FOR CURRENT_USER()");
  // The result feeds just a warning, so a failed SHOW GRANTS reads as nothing to warn about.
  if (!grants) return "";
  std::vector<std::string> found;
  for (const auto& row : grants->rows) {
    if (row.empty()) continue;
    const std::string& line = row[0].bytes;
    const size_t on = line.find(" ON *.* ");
    // Grants on a single database and role grants have no " ON *.* " and are passed over.
    if (!line.starts_with("GRANT ") || on == std::string::npos) continue;
    // Takes the text between "GRANT " and " ON *.* ". In "GRANT SELECT, INSERT ON *.* TO ..." `on`
    // is 20, so 14 characters from position 6 give "SELECT, INSERT".
    std::string privileges = line.substr(6, on - 6);
    if (privileges != "USAGE") found.push_back(std::move(privileges));
  }
  std::string out;
  for (const auto& p : found) out += (out.empty() ? "" : ", ") + p;
  return out;
}
// `text` takes the trigger first and the table second, the reverse of this function's own
// parameters. Both are strings, so the compiler will not notice a swap.
Status CreateTrigger(db::Session& session, const std::string& table, const std::string& trigger,
                     std::string (*text)(const std::string&, const std::string&)) {
  if (auto st = assertSQLIdentifier(table, "identificador"); !st) return st;
  if (auto st = assertSQLIdentifier(trigger, "identificador"); !st) return st;
  auto r = session.Exec(text(trigger, table));
  if (!r) return Fail(std::move(r.error()));
  return {};
}
}  // namespace

// CREATE TRIGGER fails on a name already in use, so processTable drops the old trigger before
// calling this.
Status createTriggerBeforeInsert(db::Session& session, const std::string& table, const std::string& trigger) {
  return CreateTrigger(session, table, trigger, tracking::InsertTriggerSQL);
}

Status createTriggerBeforeUpdate(db::Session& session, const std::string& table, const std::string& trigger) {
  return CreateTrigger(session, table, trigger, tracking::UpdateTriggerSQL);
}

namespace {

// The delete trigger and the two BEFORE triggers of a table, dropped and made again; the table is
// held by the caller.
Status installDeleteTracking(db::Session& session, Logger& log, const std::string& table,
                             const DeletePlan& plan) {
  const std::string del = tracking::deleteTriggerName(table);
  const auto [fk_del, key_upd] = tracking::cascadeTriggerNames(table);
  // The three are dropped even if none is created again below. A table that has lost its key or
  // its foreign keys would otherwise keep triggers built from the old ones.
  for (const std::string& name : {del, fk_del, key_upd}) {
    if (auto st = dropTriggerIfExists(session, name, table, plan.names); !st) return st;
  }
  const DeletePlan::Tracked* self = plan.Find(table);
  // Without a key there is nothing to record a deleted row by. That is logged and the table goes
  // on, since the triggers below do not depend on its own key.
  if (self == nullptr || self->key.empty()) {
    log.log(false, fmt::format("[{}] exclusões NÃO rastreadas: {}; linhas excluídas desta tabela continuam na "
                               "cópia web.",
                               table, self == nullptr ? "tabela fora da lista" : self->why));
  } else {
    if (auto r = session.Exec(tracking::DeleteTriggerSQL(del, table, self->key)); !r) return Fail(std::move(r.error()));
    log.log(false, fmt::format("[{}] trigger criado: AFTER DELETE = {} (exclusões vão para {})", table, del,
                               tracking::kDeletesTable));
  }
  // Built even for a table whose own deletes are not tracked: its foreign keys may still delete or
  // change rows of tables that are.
  const CascadeSQL cascade = CascadeStatements(plan, table);
  if (!cascade.on_delete.empty()) {
    // MySQL does not fire a child's triggers for rows changed by a foreign key action, so the
    // parent's trigger has to record them. BEFORE is needed because the statements find the child
    // rows through OLD, while those rows still exist.
    auto r = session.Exec(tracking::CascadeTriggerSQL(fk_del, "BEFORE DELETE", table, cascade.on_delete));
    if (!r) return Fail(std::move(r.error()));
    log.log(false, fmt::format("[{}] trigger criado: BEFORE DELETE = {} (linhas que as chaves estrangeiras "
                               "excluem ou mudam em outras tabelas)",
                               table, fk_del));
  }
  if (!cascade.on_update.empty()) {
    // `on_update` covers two cases: the row's own old key when the key changes, and the children
    // reached through ON UPDATE actions.
    auto r = session.Exec(tracking::CascadeTriggerSQL(key_upd, "BEFORE UPDATE", table, cascade.on_update));
    if (!r) return Fail(std::move(r.error()));
    log.log(false, fmt::format("[{}] trigger criado: BEFORE UPDATE = {} (chave antiga quando a chave muda)",
                               table, key_upd));
  }
  // Statements gathered before the limit was reached are already in the triggers created above;
  // this reports that the rest is missing.
  if (cascade.cut) {
    log.log(false, fmt::format("[{}] a cadeia de chaves estrangeiras passa de {} níveis ou {} instruções; o "
                               "excedente não é rastreado",
                               table, kCascadeDepth, kCascadeStatements));
  }
  return {};
}

}  // namespace

// Takes one table from checks to finished tracking. Whatever can refuse the table because of its
// name, its trigger names or the server's limits comes before the first ALTER. The triggers are
// then replaced under a write lock, and the index is added after the lock is released. `claimed`
// carries trigger names from one table to the next, and a null `plan` leaves delete tracking out.
Status Runner::processTable(db::Session& session, Logger& log, const std::string& table,
                            std::map<std::string, std::string>& claimed, const ServerNames& names,
                            const DeletePlan* plan) const {
  // Logs the error under the table's name and returns it, so Run needs just the failed status.
  auto fail = [&](const Error& e) {
    log.Error(fmt::format("[{}] ERRO: {}", table, e.message()));
    return Fail(e);
  };
  if (auto st = assertSQLIdentifier(table, "tabela"); !st) {
    log.Error(fmt::format("[{}] nome inválido: {}", table, st.error().message()));
    return st;
  }
  auto exists = tableExists(session, table);
  if (!exists) return fail(exists.error());
  if (!*exists) {
    log.Error(fmt::format("[{}] tabela não existe nesta base (DATABASE()).", table));
    return Fail("tabela não existe", ErrorKind::kNotFound);
  }

  // Distinct tables can map to the same current trigger names; preparing this one would then
  // drop the other table's triggers and silently end its change tracking. Refuse it instead.
  const auto [ins, upd] = tracking::triggerNames(table);
  const std::string del = tracking::deleteTriggerName(table);
  const auto [fk_del, key_upd] = tracking::cascadeTriggerNames(table);
  std::vector<std::string> ours = {ins, upd};
  // The delete-tracking names count as the table's own just when those triggers will be installed.
  if (plan != nullptr) ours.insert(ours.end(), {del, fk_del, key_upd});
  for (const std::string& name : ours) {
    std::string other;
    // The map knows names reserved earlier in this run, including those of triggers that were not
    // created because their table had no cascade. The database lookup below cannot see these, and
    // it covers tables prepared in earlier runs.
    if (auto it = claimed.find(names.Key(name)); it != claimed.end() && !names.Same(it->second, table)) {
      other = it->second;
    }
    if (other.empty()) {
      auto owner = triggerTable(session, name);
      if (!owner) return fail(owner.error());
      if (!owner->empty() && !names.Same(*owner, table)) other = *owner;
    }
    if (!other.empty()) {
      return fail(
          Error(fmt::format("o trigger {} já pertence à tabela {}; a tabela {} teria os mesmos nomes de "
                            "trigger e não foi preparada, para não desligar o rastreamento de {} "
                            "(renomeie uma das tabelas)",
                            name, other, table, other),
                ErrorKind::kInvalid));
    }
  }
  // Reserved once every name has passed, so a refused table holds none. A table that fails further
  // down keeps its names, and a later table cannot take them over.
  for (const std::string& name : ours) claimed[names.Key(name)] = table;

  auto caps = serverCaps(session);
  if (!caps) return fail(caps.error());
  // Read before the lock, and ahead of the agent's changes to this table.
  auto app = AppTriggers(session, table);
  if (!app) return fail(app.error());
  if (!caps->multiple_triggers) {
    // This server takes one trigger per table, timing and event; the agent's would replace the
    // application's or fail half-way.
    for (const auto& t : *app) {
      // The agent uses BEFORE INSERT and BEFORE UPDATE, and with a plan both timings of DELETE. An
      // application AFTER UPDATE trigger is therefore no clash, while an AFTER DELETE one is a
      // clash when `plan` is given.
      const bool clash = (t.timing == "BEFORE" && (t.event == "INSERT" || t.event == "UPDATE")) ||
                         (plan != nullptr && t.event == "DELETE");
      if (!clash) continue;
      return fail(Error(fmt::format("o servidor ({}) aceita um só trigger por tabela, momento e evento, e a "
                                    "tabela já tem o trigger {} ({} {}) da aplicação; a tabela não foi "
                                    "preparada (é preciso MySQL 5.7.2 ou MariaDB 10.2.3 em diante)",
                                    caps->version, t.name, t.timing, t.event),
                        ErrorKind::kInvalid));
    }
  }

  auto report = installColumns(session, table, *caps);
  if (!report) return fail(report.error());
  log.log(false, fmt::format("[{}] colunas sinc_*:", table), *report);

  // The application's UPDATE triggers, guarded against the agent's own updates. Refused (the
  // definer cannot be kept, say), the table is still tracked and the run ends with 1.
  std::optional<GuardPlan> guard;
  bool guard_failed = false;
  // `app` is moved away here, so the clash test above has to come first. PlanGuard also has to
  // finish before LOCK TABLES, as it writes to a table that the lock does not cover.
  if (auto planned = PlanGuard(session, std::move(*app))) {
    guard = std::move(*planned);
  } else {
    log.Error(fmt::format("[{}] ERRO: {}", table, planned.error().message()));
    guard_failed = true;
  }

  // From the first drop to the last create the table is held for writing: a write of the shop
  // waits a moment instead of slipping through with no trigger to mark it pending.
  auto quoted = qid(table);
  if (!quoted) return fail(quoted.error());
  if (auto r = session.Exec("LOCK TABLES " + *quoted + " WRITE"); !r) return fail(r.error());
  // Releases the lock on each early return below. It is set up after LOCK TABLES has succeeded,
  // and a destructor can return no error, so the result is dropped.
  struct Unlock {
    db::Session& s;
    ~Unlock() { (void)s.Exec("UNLOCK TABLES"); }
  } unlock{session};

  for (const auto& g : tracking::LegacyTriggerGenerations(table)) {
    for (const std::string& name : {g.names.first, g.names.second}) {
      if (auto st = dropTriggerIfExists(session, name, table, names); !st) return fail(st.error());
      // `removed_line` is chosen at run time, so fmt cannot check it at compile time. Each
      // generation's text must accept two arguments, the table and then the trigger name.
      log.log(false, fmt::format(fmt::runtime(g.removed_line), table, name));
    }
  }
  // Dropped even when present and current, so the triggers created below carry the text this
  // program now produces.
  for (const std::string& name : {ins, upd}) {
    if (auto st = dropTriggerIfExists(session, name, table, names); !st) return fail(st.error());
  }
  log.log(false,
          fmt::format("[{}] removidos triggers atuais (se existiam) para recriar: {}, {}", table, ins, upd));
  if (guard && (!guard->recreate.empty() || !guard->already.empty())) {
    // Before the agent's own, so that they run in their order, as they did.
    auto guarded = ApplyGuard(session, *guard);
    if (!guarded) return fail(guarded.error());
    for (const auto& line : *guarded) log.log(false, fmt::format("[{}] {}", table, line));
  }
  // Created after the application's triggers are back, which puts the agent's BEFORE UPDATE last
  // among those of that timing.
  if (auto st = createTriggerBeforeInsert(session, table, ins); !st) return fail(st.error());
  if (auto st = createTriggerBeforeUpdate(session, table, upd); !st) return fail(st.error());
  log.log(false,
          fmt::format("[{}] triggers criados: BEFORE INSERT = {}, BEFORE UPDATE = {}", table, ins, upd));
  if (plan != nullptr) {
    if (auto st = installDeleteTracking(session, log, table, *plan); !st) return fail(st.error());
  }
  // Unlocked here and not left to `unlock`, so that a failure is reported and the index is built
  // while the shop can write. The destructor's second UNLOCK TABLES then finds nothing held and
  // changes nothing.
  if (auto r = session.Exec("UNLOCK TABLES"); !r) return fail(r.error());

  // The index only speeds up finding pending rows: a server that cannot add it without holding
  // up the shop's writes (a MyISAM table, say) leaves the table prepared without it.
  auto index = installPendingIndex(session, table);
  if (index) {
    log.log(false, fmt::format("[{}] {}", table, *index));
  } else {
    log.log(false, fmt::format("[{}] índice {} não criado: {} (o rastreamento funciona sem ele; em tabelas "
                               "grandes, crie-o fora do expediente)",
                               table, tracking::kPendingIndex, index.error().message()));
  }
  // Returned last, so the columns, triggers and index are in place even though the application's
  // triggers stay unguarded.
  if (guard_failed) return Fail("triggers da aplicação não protegidos", ErrorKind::kInvalid);
  return {};
}

// Covers the whole set of tables at once, because the chain that starts at one table needs the
// keys and columns of the others.
Result<DeletePlan> DeletePlanFor(db::Session& session, logx::SessionLog& log, const config::Config& cfg,
                              const std::vector<std::string>& tables, const ServerNames& names) {
  // The queue table and the one below are created first, before a trigger can refer to them and
  // before processTable takes a lock.
  if (auto r = session.Exec(tracking::kDeletesTableSQL); !r) {
    return FailWrap(fmt::format("criar a tabela {}", tracking::kDeletesTable), r.error());
  }
  log.log(false, fmt::format("Tabela {} (fila de exclusões do agente) pronta.", tracking::kDeletesTable));
  if (auto r = session.Exec(tracking::kMissedTableSQL); !r) {
    return FailWrap(fmt::format("criar a tabela {}", tracking::kMissedTable), r.error());
  }
  DeletePlan plan;
  plan.names = names;
  auto fks = ForeignKeys(session);
  if (!fks) return Fail(std::move(fks.error()));
  plan.fks = std::move(*fks);
  // Keys and columns of every table from one read of the catalogue.
  auto catalogue = schemadiscover::Catalogue::Read(session);
  if (!catalogue) return Fail(std::move(catalogue.error()));
  for (const auto& table : tables) {
    // A name unfit for SQL gets no entry, so DeletePlan::Find returns null for it and it counts as
    // untracked.
    if (!base::IsSQLName(table)) continue;
    // The push's configured key columns, else the primary key.
    std::vector<std::string> key = catalogue->PrimaryKey(table);
    for (const auto& t : cfg.Tables) {
      // A configured entry replaces the primary key. The loop does not stop at a match, so if two
      // entries name the same table the last one decides.
      if (names.Same(base::Trim(t.Table), table)) key = t.PKColumns();
    }
    const std::vector<schemadiscover::Column> columns = catalogue->Columns(table);
    // The columns that the server refreshes by itself on UPDATE are kept with the table; MarkSQL
    // assigns each to itself, so marking a row as pending does not move its timestamps.
    DeletePlan::Tracked tracked{table, {}, schemadiscover::OnUpdateColumns(columns), {}};
    // installDeleteTracking takes an empty `key` as "deletes not tracked" and logs `why` as the
    // cause.
    tracked.key = schemadiscover::KeyColumns(columns, key, tracked.why);
    // Stored under the folded name, so a foreign key that spells the table in another case still
    // finds it on a server that ignores case.
    plan.tracked[names.Key(table)] = std::move(tracked);
  }
  return plan;
}

// Returns the exit code: 0 when every chosen table was prepared, 1 when one failed or the run
// could not start.
int Runner::Run(const config::Config& cfg) const {
  Logger log(WorkDir);
  if (Quiet) log.Quiet();
  runframe::Frame frame(WorkDir, &log, /*prune_logs=*/false);
  auto early = [&](const std::string& message) {
    log.Error(message);
    return frame.Exit(1);
  };

  auto opened = frame.Connect(cfg, Limits, runframe::kSetupTexts);
  if (!opened) return early(opened.error().message());
  // A reference into `opened`, which therefore has to stay alive to the end of the run.
  db::Session& session = **opened;
  log.log(false, "Conexão PDO aberta com sucesso.");
  if (const std::string global = globalPrivileges(session); !global.empty()) {
    log.log(false, fmt::format("Aviso: o usuário do MySQL tem privilégios em todos os bancos do servidor ({}); "
                               "o agente precisa apenas dos privilégios no banco da loja (ver README, "
                               "\"Privilégios do usuário do banco\").",
                               base::ClipForLog(global, 200)));
  }

  auto tables = cfg.ResolveInstallTables(session);
  if (!tables) return early(tables.error().error.message());
  // A table without a primary key gets nothing of the agent's: the pass copies it whole.
  std::vector<schemadiscover::LeftOut> left_out;
  for (const auto& l : tables->left_out) {
    // These are logged but kept out of `left_out`, so they do not trigger the closing warning
    // about tables that never reach the web copy.
    if (l.reason == schemadiscover::kNoPrimaryKey) {
      log.log(false, fmt::format("[{}] sem PRIMARY KEY: nada é instalado nela; cada passagem a copia inteira quando "
                                 "ela muda (até sync_whole_table_max_rows linhas).",
                                 l.table));
    } else {
      left_out.push_back(l);
      log.log(false, l.Line());
    }
  }
  for (const auto& w : schemadiscover::OtherWarnings(tables->warnings, tables->left_out)) log.log(false, w);
  // An empty list is an error unless tables were named in `Only`, which are processed without
  // being in that list.
  if (tables->tables.empty() && Only.empty())
    return early("Nenhuma tabela encontrada para preparar (sync_all_tables).");
  if (cfg.SyncAllTables) {
    log.log(false, fmt::format("Modo sync_all_tables: {} tabela(s) no banco local.", tables->tables.size()));
  }
  auto names = serverNames(session);
  if (!names) return early("Erro PDO: " + names.error().message());
  // A failed version query is passed over here, as this is just a warning; processTable asks again
  // and fails the table on it.
  if (auto caps = serverCaps(session); caps && !caps->invisible_columns) {
    log.log(false, fmt::format("Aviso: o servidor ({}) não tem colunas invisíveis (MariaDB 10.3.3 ou MySQL 8.0.23 "
                               "em diante); as colunas sinc_* aparecem em SELECT * e fazem falhar os INSERT sem "
                               "lista de colunas (INSERT INTO t VALUES (...)) e os INSERT ... SELECT * da "
                               "aplicação nas tabelas preparadas.",
                               caps->version));
  }
  // The plan takes the resolved tables as well as those of `Only`. With a and b resolved and
  // `Only` holding b and c, it covers a, b and c while b and c are processed. A cascade from b
  // into a then still has a's key.
  std::vector<std::string> planned = tables->tables;
  for (const auto& table : Only) {
    if (std::none_of(planned.begin(), planned.end(), [&](const std::string& t) { return names->Same(t, table); }))
      planned.push_back(table);
  }
  auto plan = DeletePlanFor(session, log, cfg, planned, *names);
  if (!plan) return early("Erro PDO: " + plan.error().message());
  // One map for the whole loop; a new one per table would miss two tables of this run that map to
  // the same trigger names.
  std::map<std::string, std::string> claimed;
  bool failed = false;
  // `Only` replaces the resolved list when it is not empty. A failure is noted and the loop
  // continues with the next table.
  for (const auto& table : Only.empty() ? tables->tables : Only) {
    if (!processTable(session, log, table, claimed, *names, &*plan)) failed = true;
  }
  // The closing summary speaks for the whole database, so it is left out after a failure or when
  // just some tables were asked for.
  if (!failed && cfg.SyncAllTables && Only.empty()) {
    if (left_out.empty()) {
      log.log(false,
              "Todas as tabelas BASE TABLE com PRIMARY KEY foram preparadas (colunas sinc_* e triggers).");
    } else {
      // Never "all": each reason with its count, the tables named in the lines above.
      std::map<std::string, size_t> by_reason;
      for (const auto& l : left_out) ++by_reason[l.reason];
      std::string reasons;
      // Two tables left out for reason X and one for Y read as "2 X, 1 Y"; the map sorts the
      // reasons by their text.
      for (const auto& [reason, n] : by_reason) reasons += fmt::format("{}{} {}", reasons.empty() ? "" : ", ", n, reason);
      log.log(false, fmt::format("Aviso: {} tabela(s) preparada(s); {} tabela(s) deixada(s) de fora, que NÃO vão "
                                 "para a cópia web: {} (ver as linhas \"Ignorada\" acima).",
                                 tables->tables.size(), left_out.size(), reasons));
    }
  }
  return frame.Exit(failed ? 1 : 0);
}

}  // namespace ovrin::setupsync
