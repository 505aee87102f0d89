// Delete tracking: the foreign keys of the database, the key each table's deletes are recorded
// by, and the statements that follow the foreign keys' actions.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ident.h"
#include "base/text.h"
#include "schemadiscover/schemadiscover.h"
#include "setupsync/setupsync.h"
#include "tracking/queue.h"

namespace ovrin::setupsync {

namespace {
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}
std::string ToUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}
}  // namespace

Result<std::vector<ForeignKey>> ForeignKeys(db::Session& session) {
  auto rs = session.Query(
      "SELECT rc.CONSTRAINT_NAME, rc.TABLE_NAME, rc.REFERENCED_TABLE_NAME, rc.DELETE_RULE, rc.UPDATE_RULE, "
      "k.COLUMN_NAME, k.REFERENCED_COLUMN_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS rc "
      "JOIN information_schema.KEY_COLUMN_USAGE k ON k.CONSTRAINT_SCHEMA = rc.CONSTRAINT_SCHEMA AND "
      "k.CONSTRAINT_NAME = rc.CONSTRAINT_NAME AND k.TABLE_NAME = rc.TABLE_NAME "
      "WHERE rc.CONSTRAINT_SCHEMA = DATABASE() AND rc.UNIQUE_CONSTRAINT_SCHEMA = DATABASE() "
      "AND k.REFERENCED_TABLE_SCHEMA = DATABASE() "
      "ORDER BY rc.TABLE_NAME, rc.CONSTRAINT_NAME, k.ORDINAL_POSITION");
  if (!rs) return FailWrap("ler as chaves estrangeiras", rs.error());
  std::vector<ForeignKey> fks;
  std::string last_child, last_name;
  for (const auto& row : rs->rows) {
    const std::string& name = row[0].bytes;
    const std::string& child = row[1].bytes;
    if (fks.empty() || name != last_name || child != last_child) {
      fks.push_back(ForeignKey{child, row[2].bytes, {}, {}, ToUpper(row[3].bytes),
                               ToUpper(row[4].bytes)});
      last_name = name;
      last_child = child;
    }
    fks.back().child_columns.push_back(row[5].bytes);
    fks.back().parent_columns.push_back(row[6].bytes);
  }
  // A key whose names the agent could not write into SQL is left out of every chain.
  std::erase_if(fks, [](const ForeignKey& fk) {
    auto ident = [](const std::string& n) { return base::IsSQLName(n); };
    return !ident(fk.child) || !ident(fk.parent) || !std::all_of(fk.child_columns.begin(), fk.child_columns.end(), ident) ||
           !std::all_of(fk.parent_columns.begin(), fk.parent_columns.end(), ident);
  });
  return fks;
}

const DeletePlan::Tracked* DeletePlan::Find(std::string_view table) const {
  auto it = tracked.find(names.Key(table));
  return it == tracked.end() ? nullptr : &it->second;
}

namespace {

// One step of a chain: rows of `table` (alias tN) reached from the step before through `fk`.
struct Step {
  const ForeignKey* fk;
  std::string alias;
};

class Walker {
 public:
  Walker(const DeletePlan& plan, const std::string& root) : plan_(plan), root_(root) {}

  // Rows of `table` at the end of `path` are deleted (`deleting`) or have `changed` changed:
  // follows every foreign key into `table` whose action that sets off.
  void Walk(const std::string& table, bool deleting, const std::set<std::string>& changed,
            std::vector<Step>& path, std::vector<std::string>& out) {
    for (const auto& fk : plan_.fks) {
      if (!plan_.names.Same(fk.parent, table)) continue;
      if (!deleting && !Touches(fk.parent_columns, changed)) continue;
      const std::string& rule = deleting ? fk.on_delete : fk.on_update;
      if (rule != "CASCADE" && rule != "SET NULL") continue;
      if (static_cast<int>(path.size()) >= kCascadeDepth) {
        cut = true;
        return;
      }
      Follow(fk, deleting, path, out);
    }
  }

  // The action of `fk` on the child rows of the rows at the end of `path`, and what follows.
  void Follow(const ForeignKey& fk, bool deleting, std::vector<Step>& path, std::vector<std::string>& out) {
    const bool cascade = (deleting ? fk.on_delete : fk.on_update) == "CASCADE";
    path.push_back({&fk, fmt::format("t{}", path.size() + 1)});
    const DeletePlan::Tracked* child = plan_.Find(fk.child);
    if (cascade && deleting) {
      if (child != nullptr && !child->key.empty()) Emit(tracking::WatchedSQL(RecordSQL(*child, path), child->name), out);
      Walk(fk.child, true, {}, path, out);
    } else {
      // The child's referencing columns change (to NULL, or to the parent's new values): a
      // child whose key holds them leaves its old key behind, and the row is sent again.
      if (child != nullptr) {
        std::set<std::string> key_columns;
        for (const auto& k : child->key) key_columns.insert(base::ToLowerASCII(k.name));
        if (!child->key.empty() && Touches(fk.child_columns, key_columns))
          Emit(tracking::WatchedSQL(RecordSQL(*child, path), child->name), out);
        // A trigger cannot change the table whose statement fired it.
        if (!plan_.names.Same(fk.child, root_)) Emit(MarkSQL(*child, path), out);
      }
      Walk(fk.child, false, Lower(fk.child_columns), path, out);
    }
    path.pop_back();
  }

  bool cut = false;

 private:
  static std::set<std::string> Lower(const std::vector<std::string>& columns) {
    std::set<std::string> out;
    for (const auto& c : columns) out.insert(base::ToLowerASCII(c));
    return out;
  }
  static bool Touches(const std::vector<std::string>& columns, const std::set<std::string>& set) {
    return std::any_of(columns.begin(), columns.end(),
                       [&](const std::string& c) { return set.count(base::ToLowerASCII(c)) > 0; });
  }

  void Emit(std::string sql, std::vector<std::string>& out) {
    if (out.size() >= kCascadeStatements) {
      cut = true;
      return;
    }
    out.push_back(std::move(sql));
  }

  // "`child` AS tN JOIN ... JOIN `first` AS t1 ON ..." and "t1.fk = OLD.ref AND ...".
  static std::pair<std::string, std::string> FromWhere(const std::vector<Step>& path) {
    std::string from;
    for (size_t i = path.size(); i-- > 0;) {
      const Step& s = path[i];
      if (i + 1 < path.size()) from += " JOIN ";
      from += fmt::format("{} AS {}", db::QuoteIdent(s.fk->child), s.alias);
      if (i + 1 < path.size()) {
        // Join this step's rows to the next step's (its child) by the next step's key.
        const Step& next = path[i + 1];
        std::vector<std::string> on;
        for (size_t c = 0; c < next.fk->child_columns.size(); ++c) {
          on.push_back(fmt::format("{}.{} = {}.{}", next.alias, db::QuoteIdent(next.fk->child_columns[c]), s.alias,
                                   db::QuoteIdent(next.fk->parent_columns[c])));
        }
        from += " ON " + Join(on, " AND ");
      }
    }
    std::vector<std::string> where;
    const Step& first = path.front();
    for (size_t c = 0; c < first.fk->child_columns.size(); ++c) {
      where.push_back(fmt::format("{}.{} = OLD.{}", first.alias, db::QuoteIdent(first.fk->child_columns[c]),
                                  db::QuoteIdent(first.fk->parent_columns[c])));
    }
    return {from, Join(where, " AND ")};
  }

  static std::string RecordSQL(const DeletePlan::Tracked& child, const std::vector<Step>& path) {
    auto [from, where] = FromWhere(path);
    return tracking::QueueKeysFromSQL(child.name, tracking::KeyTextSQL(child.key, path.back().alias), from, where);
  }

  static std::string MarkSQL(const DeletePlan::Tracked& child, const std::vector<Step>& path) {
    auto [from, where] = FromWhere(path);
    const std::string& a = path.back().alias;
    std::string keep;
    for (const auto& c : child.keep) keep += fmt::format(", {0}.{1} = {0}.{1}", a, db::QuoteIdent(c));
    // Marked as the child's update trigger would, with the session switched for the statement
    // (then put back as it was): the application's own UPDATE triggers of the child are not set
    // off by the agent's mark. A failure (error 1442: the shop's statement reads the child) notes
    // the child for the next pass.
    return fmt::format(
        "BEGIN DECLARE ovrin_antes INT DEFAULT @ovrin_sync_job; DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN "
        "DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN END; INSERT INTO `sinc_rastreio_falhas` (`tabela`) VALUES "
        "({}) ON DUPLICATE KEY UPDATE `vezes` = `vezes` + 1, `ultima_em` = NOW(); END; SET @ovrin_sync_job = 1; "
        "UPDATE {} SET {}.`sinc_status` = 0, {}.`sinc_criado_em` = NOW(), {}.`sinc_erro_msg` = NULL{} WHERE {}; "
        "SET @ovrin_sync_job = ovrin_antes; END;",
        tracking::NameLiteral(child.name), from, a, a, a, keep, where);
  }

  const DeletePlan& plan_;
  const std::string& root_;
};

}  // namespace

CascadeSQL CascadeStatements(const DeletePlan& plan, const std::string& table) {
  CascadeSQL out;
  Walker walker(plan, table);
  std::vector<Step> path;
  std::vector<std::string> on_delete;
  walker.Walk(table, true, {}, path, on_delete);
  out.on_delete = Join(on_delete, " ");

  // The update trigger: the row's own old key when its key changes, then, for each foreign key
  // whose referenced columns change, what its ON UPDATE action does.
  std::string on_update;
  const DeletePlan::Tracked* self = plan.Find(table);
  if (self != nullptr && !self->key.empty()) {
    // Compared as the key texts, byte for byte: under a case-insensitive collation 'abc' becoming
    // 'ABC' is a new key for the service, which keys rows by their bytes.
    const std::string old_key = tracking::KeyTextSQL(self->key, "OLD");
    on_update += fmt::format("IF NOT ({} <=> {}) THEN {} END IF;", old_key, tracking::KeyTextSQL(self->key, "NEW"),
                             tracking::QueueKeySQL(self->name, old_key));
  }
  for (const auto& fk : plan.fks) {
    if (!plan.names.Same(fk.parent, table) || (fk.on_update != "CASCADE" && fk.on_update != "SET NULL")) continue;
    // Each key's action runs only when the columns it references change.
    std::vector<std::string> chain;
    walker.Follow(fk, false, path, chain);
    if (chain.empty()) continue;
    std::vector<std::string> same;
    for (const auto& c : fk.parent_columns) same.push_back(fmt::format("OLD.{0} <=> NEW.{0}", db::QuoteIdent(c)));
    on_update += fmt::format(" IF NOT ({}) THEN {} END IF;", Join(same, " AND "), Join(chain, " "));
  }
  out.on_update = base::TrimCopy(on_update);
  out.cut = walker.cut;
  return out;
}

}  // namespace ovrin::setupsync
