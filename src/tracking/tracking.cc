/*
 * Names the agent's triggers, writes their SQL and recognises them again, and carries a row's key
 * as text from a trigger back to its cells. One suffix rule serves both creating and finding
 * triggers, so a change to it would leave those already installed under names no longer looked
 * for. KeyTextSQL and DecodeKeyText are the two ends of one format and must change together.
 * UpdateTriggerSQL and JobGuard share the session variable @ovrin_sync_job, by which the agent's
 * own updates avoid marking rows as pending.
 */
#include "tracking/tracking.h"

#include "tracking/queue.h"
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "cipher/cipher.h"
#include "db/sqltokens.h"

namespace ovrin::tracking {

namespace {

bool IsWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsLetterOrUnderscore(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Steps 1 to 4 of the suffix rule: other characters (a multi-byte character counting as one)
// become "_", runs of "_" collapse, "_" is trimmed from the ends, "t" when nothing is left.
std::string CleanName(const std::string& table) {
  std::string out;
  for (size_t i = 0; i < table.size();) {
    // The lead byte tells the length of a UTF-8 character, so ç (C3 A7) is passed over as one:
    // "preço--x" becomes "pre_o_x".
    const auto b = static_cast<unsigned char>(table[i]);
    size_t len = 1;
    if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
    }
    char c = IsWordChar(table[i]) ? table[i] : '_';
    if (!(c == '_' && !out.empty() && out.back() == '_')) out += c;
    // Bounded by what is left, so a name cut inside a character does not push i past the end.
    i += std::min(len, table.size() - i);
  }
  size_t start = out.find_first_not_of('_');
  // Nothing but "_" was left. The result is thus never empty, and callers may read its first
  // character.
  if (start == std::string::npos) return "t";
  size_t end = out.find_last_not_of('_');
  return out.substr(start, end - start + 1);
}

}  // namespace

// PrimaryKey counts only when PrimaryKeys has no name left after trimming; blank entries are
// dropped and the order is kept, which matters for composite keys.
std::vector<std::string> TableSpec::PKColumns() const {
  std::vector<std::string> cols;
  for (const auto& k : PrimaryKeys) {
    std::string col = base::TrimCopy(k);
    if (!col.empty()) cols.push_back(std::move(col));
  }
  if (cols.empty()) {
    std::string one = base::TrimCopy(PrimaryKey);
    if (!one.empty()) cols.push_back(std::move(one));
  }
  return cols;
}

std::string sanitizeTriggerSuffixFromTable(const std::string& table, size_t prefix_len) {
  std::string s = CleanName(table);
  // A name that begins with a digit gets a letter first: "2024 vendas" gives "t_2024_vendas".
  if (!IsLetterOrUnderscore(s[0])) s = "t_" + s;
  // Prefix and suffix together must fit the 64 characters MySQL allows in a trigger name: a prefix
  // of 12 leaves 52. The test also keeps the subtraction from wrapping for a long prefix.
  size_t max = prefix_len < 63 ? 64 - prefix_len : 1;
  if (s.size() > max) s.resize(max);
  if (s.empty() || !IsLetterOrUnderscore(s[0])) return "t";
  return s;
}

std::pair<std::string, std::string> triggerNames(const std::string& table) {
  // 12 is the length of "sinc_insert_" and of "sinc_update_"; a prefix of another length needs its
  // own number here.
  std::string suffix = sanitizeTriggerSuffixFromTable(table, 12);
  return {"sinc_insert_" + suffix, "sinc_update_" + suffix};
}

std::pair<std::string, std::string> legacyPlainTriggerNames(const std::string& table) {
  std::string suffix = sanitizeTriggerSuffixFromTable(table, 11);
  return {"tr_sinc_bi_" + suffix, "tr_sinc_bu_" + suffix};
}

// The sizes add up to the limit: 11 for the prefix, 44 for the name, 1 for "_" and 8 for the
// digest make 64. The digest is of the raw table name, not the cleaned one. These names must come
// out exactly as they are, or the triggers bearing them would not be found.
std::pair<std::string, std::string> legacyHash8SuffixTriggerNames(const std::string& table) {
  std::string base = CleanName(table);
  if (base.size() > 44) base.resize(44);
  std::string suffix = base + "_" + cipher::Md5Hex(table).substr(0, 8);
  return {"tr_sinc_bi_" + suffix, "tr_sinc_bu_" + suffix};
}

std::pair<std::string, std::string> legacyMD5OnlyTriggerNames(const std::string& table) {
  std::string digest = cipher::Md5Hex(table);
  return {"tr_sinc_bi_" + digest, "tr_sinc_bu_" + digest};
}

std::string ColumnDefinition(const ColumnDef& column, bool invisible) {
  return std::string(column.definition) + (invisible ? " INVISIBLE" : "");
}

// Versions compare as single numbers, 100303 standing for 10.3.3 and 80023 for 8.0.23. MariaDB and
// MySQL number their releases apart, so each feature has a bound for each.
ServerCaps ServerCaps::Of(std::string_view version) {
  ServerCaps caps;
  caps.version = std::string(version);
  const db::SqlDialect d = db::SqlDialect::Of("", version);
  caps.invisible_columns = d.mariadb ? d.server_version >= 100303 : d.server_version >= 80023;
  caps.multiple_triggers = d.mariadb ? d.server_version >= 100203 : d.server_version >= 50702;
  return caps;
}

// Trailing semicolons are taken off so that exactly one is put back: "SET @a = 1;;" is wrapped as
// "SET @a = 1". It stands on a new line because a body ending in a "--" comment would otherwise
// swallow the "; END IF" and leave the block open.
std::string GuardedBody(std::string_view body) {
  std::string_view inner = base::Trim(body);
  while (!inner.empty() && inner.back() == ';') inner = base::Trim(inner.substr(0, inner.size() - 1));
  return fmt::format("{}\n{}\n; END IF", kGuardPrefix, inner);
}

// Looks at the start alone. GuardedBody does not ask this itself, so wrapping a guarded body again
// would nest the guard.
bool IsGuarded(std::string_view body) { return base::Trim(body).starts_with(kGuardPrefix); }

std::string CreateTriggerSQL(const TriggerDef& t, std::string_view body) {
  // Split at the last "@", as a user name may hold one: a@b@% is user a@b at host %. A definer
  // with no "@" is quoted as one name.
  const size_t at = t.definer.rfind('@');
  const std::string definer = at == std::string::npos
                                  ? db::QuoteIdent(t.definer)
                                  : db::QuoteIdent(t.definer.substr(0, at)) + "@" +
                                        db::QuoteIdent(t.definer.substr(at + 1));
  return fmt::format("CREATE DEFINER={} TRIGGER {} {} {} ON {} FOR EACH ROW {}", definer, db::QuoteIdent(t.name),
                     t.timing, t.event, db::QuoteIdent(t.table), body);
}

// Overrides whatever the INSERT gave for these three columns, so a new row starts as pending. The
// session variable is not consulted here, unlike on update.
std::string InsertTriggerSQL(const std::string& trigger, const std::string& table) {
  return fmt::format(
      "CREATE TRIGGER {} BEFORE INSERT ON {} FOR EACH ROW BEGIN SET NEW.sinc_criado_em = NOW(); SET "
      "NEW.sinc_status = 0; SET NEW.sinc_erro_msg = NULL; END",
      db::QuoteIdent(trigger), db::QuoteIdent(table));
}

// IFNULL is needed because an unset variable is NULL, and NULL <> 1 is not true: without it,
// updates from ordinary sessions would never mark their rows.
std::string UpdateTriggerSQL(const std::string& trigger, const std::string& table) {
  return fmt::format(
      "CREATE TRIGGER {} BEFORE UPDATE ON {} FOR EACH ROW BEGIN IF IFNULL(@ovrin_sync_job, 0) <> 1 THEN SET "
      "NEW.sinc_criado_em = NOW(); SET NEW.sinc_status = 0; SET NEW.sinc_erro_msg = NULL; END IF; END",
      db::QuoteIdent(trigger), db::QuoteIdent(table));
}

// Expects the bare type name: "varchar" is text, but "varchar(20)" is on no list and gives kNone,
// as do types left out of the lists, such as "float".
KeyKind KeyKindOf(std::string_view data_type) {
  const std::string t = base::ToLowerASCII(base::Trim(data_type));
  static constexpr std::string_view kIntegers[] = {"tinyint", "smallint", "mediumint", "int",
                                                   "integer", "bigint",   "year"};
  static constexpr std::string_view kTexts[] = {"char",     "varchar",  "tinytext", "text", "mediumtext",
                                                "longtext", "enum",     "set",      "json"};
  static constexpr std::string_view kBytes[] = {"binary", "varbinary", "tinyblob", "blob", "mediumblob",
                                                "longblob"};
  static constexpr std::string_view kOthers[] = {"decimal", "numeric", "date",     "datetime",
                                                 "timestamp", "time",  "uuid",     "inet4", "inet6"};
  auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), t) != std::end(list); };
  if (in(kIntegers)) return KeyKind::kInteger;
  if (in(kTexts)) return KeyKind::kText;
  if (in(kBytes)) return KeyKind::kBytes;
  if (in(kOthers)) return KeyKind::kOther;
  return KeyKind::kNone;
}

// Each cell is in hexadecimal, so the comma can only be a separator, even when a value holds one:
// the key (7, 'ab') becomes "37,6162". CONCAT_WS skips NULL, so the columns must be NOT NULL, or
// the text would have fewer cells than the key. `row` is put in unquoted, as in OLD.
std::string KeyTextSQL(const std::vector<KeyColumn>& key, std::string_view row) {
  std::string out = "CONCAT_WS(','";
  for (const auto& c : key) {
    const std::string cell = fmt::format("{}.{}", row, db::QuoteIdent(c.name));
    switch (c.kind) {
      case KeyKind::kText:
        out += fmt::format(", HEX(CONVERT({} USING utf8mb4))", cell);
        break;
      case KeyKind::kBytes:
        out += fmt::format(", HEX({})", cell);
        break;
      default:
        // The cast to text comes first because HEX of a number gives its value in base 16: 255
        // would be FF, not the 323535 of its digits.
        out += fmt::format(", HEX(CAST({} AS CHAR CHARACTER SET utf8mb4))", cell);
        break;
    }
  }
  return out + ")";
}

// Undoes KeyTextSQL: "37,6162" with 2 columns gives "7" and "ab". Starting with one cell lets an
// empty text stand for a single empty value, and "37," give a second cell that is empty.
Result<std::vector<std::string>> DecodeKeyText(std::string_view text, size_t columns) {
  auto bad = [&] { return Fail(fmt::format("chave registrada inválida: {}", base::ClipForLog(text))); };
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::string> cells(1);
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ',') {
      cells.emplace_back();
      ++i;
      continue;
    }
    // A lone last digit is refused here; a comma in the middle of a pair, as in "3,7", fails the
    // digit test just below.
    if (i + 1 >= text.size()) return bad();
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return bad();
    cells.back() += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // A key recorded when the table had another number of key columns is refused, so its cells are
  // not matched to the wrong columns.
  if (cells.size() != columns) return bad();
  return cells;
}

std::string deleteTriggerName(const std::string& table) {
  return "sinc_delete_" + sanitizeTriggerSuffixFromTable(table, 12);
}

std::pair<std::string, std::string> cascadeTriggerNames(const std::string& table) {
  std::string suffix = sanitizeTriggerSuffixFromTable(table, 12);
  return {"sinc_fk_del_" + suffix, "sinc_keyupd_" + suffix};
}

std::vector<LegacyTriggers> LegacyTriggerGenerations(const std::string& table) {
  return {
      {legacyMD5OnlyTriggerNames(table), "[{}] removido trigger legado (se existia): {}"},
      {legacyHash8SuffixTriggerNames(table), "[{}] removido trigger formato antigo com sufixo _xxxxxxxx (se existia): {}"},
      {legacyPlainTriggerNames(table), "[{}] removido trigger formato antigo tr_sinc_* (se existia): {}"},
  };
}

// Computes eleven names without asking the server which exist: two current, six legacy, and three
// for deletes and cascades.
std::vector<std::string> AgentTriggerNames(const std::string& table) {
  auto [ins, upd] = triggerNames(table);
  std::vector<std::string> out = {std::move(ins), std::move(upd)};
  for (auto& g : LegacyTriggerGenerations(table)) {
    out.push_back(std::move(g.names.first));
    out.push_back(std::move(g.names.second));
  }
  auto [fk_del, key_upd] = cascadeTriggerNames(table);
  out.push_back(deleteTriggerName(table));
  out.push_back(std::move(fk_del));
  out.push_back(std::move(key_upd));
  return out;
}

bool IsAgentTable(std::string_view name) {
  const std::string_view n = base::Trim(name);
  return base::EqualFoldASCII(n, kDeletesTable) || base::EqualFoldASCII(n, kMissedTable) ||
         base::EqualFoldASCII(n, kAppTriggersTable);
}

// Goes by prefix, whatever the table and letter case, so triggers whose table has since been
// renamed are recognised too. A new kind of trigger needs its prefix in this list.
bool IsAgentTriggerName(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"sinc_insert_", "sinc_update_", "sinc_delete_",
                                                   "sinc_fk_del_", "sinc_keyupd_", "tr_sinc_bi_",
                                                   "tr_sinc_bu_"};
  const std::string lower = base::ToLowerASCII(name);
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return lower.starts_with(p); });
}

// Runs after the delete, when the row can be read only through OLD. A failure to queue the key is
// noted by WatchedSQL's block before the trigger's own handler comes into play.
std::string DeleteTriggerSQL(const std::string& trigger, const std::string& table,
                             const std::vector<KeyColumn>& key) {
  return CascadeTriggerSQL(trigger, "AFTER DELETE", table,
                           WatchedSQL(QueueKeySQL(table, KeyTextSQL(key, "OLD")), table));
}

// The handler lets the shop's statement go on when one of `statements` fails, and those after it
// still run. It leaves no trace, so a failure that must be known needs WatchedSQL around its
// statement.
std::string CascadeTriggerSQL(const std::string& trigger, std::string_view timing, const std::string& table,
                              const std::string& statements) {
  return fmt::format(
      "CREATE TRIGGER {} {} ON {} FOR EACH ROW BEGIN DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN END; "
      "{} END",
      db::QuoteIdent(trigger), timing, db::QuoteIdent(table), statements);
}

// The variable belongs to the connection, so updates from other sessions still mark their rows.
// The guard keeps a pointer, so the session must outlive it.
Result<JobGuard> JobGuard::Begin(db::Session& session) {
  if (auto r = session.Exec("SET @ovrin_sync_job = 1"); !r) return Fail(std::move(r.error()));
  return JobGuard(&session);
}

JobGuard::~JobGuard() {
  // NULL returns the variable to its unset state, which the update trigger reads as 0. A
  // destructor has no way to report a failure, so the result is dropped.
  if (session_ != nullptr) (void)session_->Exec("SET @ovrin_sync_job = NULL");
}

// Gives ", `x` = `x`" for each column, with the comma in front so that it can follow an assignment
// already in a SET list; no columns give "". Assigning a column to itself keeps ON UPDATE
// CURRENT_TIMESTAMP from changing it.
std::string KeepAssignments(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) out += fmt::format(", {0} = {0}", db::QuoteIdent(c));
  return out;
}

}  // namespace ovrin::tracking
