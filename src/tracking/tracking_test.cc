/*
 * Pins down the tracking code's text work with literal expectations: what a server version allows,
 * how trigger names are built and cut, how a trigger body is guarded, and how a key text splits
 * back into cells. Those tests call plain functions and need no server. JobGuard's test runs on a
 * test database, because its effect is a variable on the session.
 */
#include "tracking/tracking.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cipher/cipher.h"
#include "tests/support/testdb.h"

namespace ovrin::tracking {
namespace {

// The rows sit on both sides of the limits: 10.3.2 and 10.3.3, 8.0.22 and 8.0.23, 5.7.1 and 5.7.2.
// 10.1.48 is numerically above both MySQL limits, yet gets neither capability, so the server
// family has to be told from the text before numbers are compared.
TEST(ServerCaps, ByVersion) {
  struct Case {
    const char* version;
    bool invisible, multiple;
  } cases[] = {
      {"10.11.6-MariaDB-0+deb12u1", true, true}, {"10.3.3-MariaDB", true, true},
      {"10.3.2-MariaDB", false, true},           {"10.2.3-MariaDB-log", false, true},
      {"10.1.48-MariaDB", false, false},         {"8.0.23", true, true},
      {"8.0.22-0ubuntu0.20.04.2", false, true},  {"5.7.2-m12", false, true},
      {"5.7.1", false, false},                   {"5.6.51-log", false, false},
  };
  for (const auto& c : cases) {
    const ServerCaps caps = ServerCaps::Of(c.version);
    EXPECT_EQ(caps.invisible_columns, c.invisible) << c.version;
    EXPECT_EQ(caps.multiple_triggers, c.multiple) << c.version;
  }
}

// The first body loses its outer blanks and both closing semicolons before the guard adds its own.
// In the second, the line break ends the "-- fim" comment; on the same line, "; END IF" would be
// commented out.
TEST(GuardedBody, WrapsOnceAndEndsAfterATrailingComment) {
  EXPECT_EQ(GuardedBody("  SET NEW.v = 1;; "), "IF IFNULL(@ovrin_sync_job, 0) <> 1 THEN\nSET NEW.v = 1\n; END IF");
  EXPECT_EQ(GuardedBody("BEGIN SET @a = 1; END -- fim"),
            "IF IFNULL(@ovrin_sync_job, 0) <> 1 THEN\nBEGIN SET @a = 1; END -- fim\n; END IF");
  EXPECT_TRUE(IsGuarded(GuardedBody("SET @a = 1")));
  // An IF with another condition does not count as guarded.
  EXPECT_FALSE(IsGuarded("IF @x THEN SET @a = 1; END IF"));
  // The definer is split at its last "@", as the user part may contain one, and a backtick inside
  // a name is doubled.
  EXPECT_EQ(CreateTriggerSQL({"t`g", "vendas", "AFTER", "UPDATE", "", "dono@app@localhost", ""}, "SET @a = 1"),
            "CREATE DEFINER=`dono@app`@`localhost` TRIGGER `t``g` AFTER UPDATE ON `vendas` FOR EACH ROW SET @a = 1");
}

// Names are compared in full because an older trigger can only be found again under its exact
// name. In the second row the current and plain generations put "t_" before a leading digit, while
// the hashed one does not.
TEST(TriggerNames, AllGenerations) {
  // The longest table name, 64 characters, makes each cut visible: 12 + 52, 11 + 53 and 11 + 44 +
  // 1 + 8 all come to 64.
  const std::string t64 = "t" + std::string(63, 'x');
  struct Case {
    std::string table, ins, upd, plain_ins, hash_ins, md5_ins;
  } cases[] = {
      {"pedido_itens", "sinc_insert_pedido_itens", "sinc_update_pedido_itens", "tr_sinc_bi_pedido_itens",
       "tr_sinc_bi_pedido_itens_b26613bc", "tr_sinc_bi_" + cipher::Md5Hex("pedido_itens")},
      {"_2024_vendas__itens_", "sinc_insert_t_2024_vendas_itens", "sinc_update_t_2024_vendas_itens",
       "tr_sinc_bi_t_2024_vendas_itens", "tr_sinc_bi_2024_vendas_itens_7aff7f20", ""},
      {t64, "sinc_insert_" + t64.substr(0, 52), "sinc_update_" + t64.substr(0, 52),
       "tr_sinc_bi_" + t64.substr(0, 53),
       "tr_sinc_bi_" + t64.substr(0, 44) + "_" + cipher::Md5Hex(t64).substr(0, 8), ""},
  };
  for (const auto& c : cases) {
    auto [ins, upd] = triggerNames(c.table);
    EXPECT_EQ(ins, c.ins) << c.table;
    EXPECT_EQ(upd, c.upd) << c.table;
    EXPECT_LE(ins.size(), 64u);
    EXPECT_EQ(legacyPlainTriggerNames(c.table).first, c.plain_ins) << c.table;
    EXPECT_EQ(legacyHash8SuffixTriggerNames(c.table).first, c.hash_ins) << c.table;
    EXPECT_EQ(legacyHash8SuffixTriggerNames(c.table).second.substr(0, 11), "tr_sinc_bu_");
    // An empty md5_ins means the row has no expectation for that generation.
    if (!c.md5_ins.empty()) {
      EXPECT_EQ(legacyMD5OnlyTriggerNames(c.table).first, c.md5_ins);
    }
  }
  EXPECT_EQ(triggerNames(t64).first.size(), 64u);
  EXPECT_EQ(legacyHash8SuffixTriggerNames(t64).first.size(), 64u);
}

TEST(TriggerNames, EveryGenerationIsTheAgents) {
  const auto names = AgentTriggerNames("vendas");
  for (const char* n : {"sinc_insert_vendas", "sinc_update_vendas", "tr_sinc_bi_vendas", "tr_sinc_bu_vendas",
                        "sinc_delete_vendas", "sinc_fk_del_vendas", "sinc_keyupd_vendas"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
  const auto legacy = LegacyTriggerGenerations("vendas");
  ASSERT_EQ(legacy.size(), 3u);
  EXPECT_EQ(legacy[0].names, legacyMD5OnlyTriggerNames("vendas"));  // oldest first
  EXPECT_EQ(legacy[2].names, legacyPlainTriggerNames("vendas"));
  // 2 current names, 2 for each of 3 older generations, and 3 for deletes: 11.
  EXPECT_EQ(names.size(), 2 + 2 * legacy.size() + 3);
}

// Each pair of digits is one byte, so "3432" is 0x34 0x32, the text "42". An empty run is a valid
// empty cell, which is why an empty text still counts as one column.
TEST(KeyText, DecodedBackIntoItsCells) {
  struct Case {
    const char* name;
    std::string text;
    size_t columns;
    std::vector<std::string> cells;
  } ok[] = {
      {"one integer", "3432", 1, {"42"}},
      {"composite", "31,616263", 2, {"1", "abc"}},
      {"upper-case digits and bytes", "00FFfe", 1, {std::string("\x00\xff\xfe", 3)}},
      {"empty cell", ",41", 2, {"", "A"}},
      {"empty text is one empty cell", "", 1, {""}},
  };
  for (const auto& c : ok) {
    auto cells = DecodeKeyText(c.text, c.columns);
    ASSERT_TRUE(cells.has_value()) << c.name << ": " << cells.error().message();
    EXPECT_EQ(*cells, c.cells) << c.name;
  }
  struct Bad {
    const char* name;
    std::string text;
    size_t columns;
  } bad[] = {
      {"odd digits", "343", 1},
      {"not hexadecimal", "3g", 1},
      {"too few cells", "31", 2},
      {"too many cells", "31,32", 1},
      {"space", "31 32", 1},
  };
  for (const auto& c : bad) {
    auto cells = DecodeKeyText(c.text, c.columns);
    ASSERT_FALSE(cells.has_value()) << c.name;
    // rfind from position 0 returns 0 only when the message starts with the prefix.
    EXPECT_EQ(cells.error().message().rfind("chave registrada inválida: ", 0), 0u) << c.name;
  }
}

// A run of other bytes ends up as one "_" and outer ones are dropped, so the two-byte letters of
// the second row leave "a_a". A suffix starting with a digit gets "t_", and one with nothing left
// becomes "t".
TEST(TriggerNames, SuffixRule) {
  struct Case {
    std::string table, suffix;
  } cases[] = {{"vendas-2024", "vendas_2024"},
               {"a\xC3\xA7"
                "a\xC3\xAD",
                "a_a"},
               {"123", "t_123"},
               {"___", "t"},
               {"", "t"},
               {"__a__b__", "a_b"}};
  for (const auto& c : cases) EXPECT_EQ(sanitizeTriggerSuffixFromTable(c.table, 12), c.suffix) << c.table;
}

TEST(JobGuard, SetForItsLifeAndResetOnEveryWayOut) {
  OVRIN_TEST_DATABASE(tdb);
  auto& s = tdb.session();
  // IFNULL turns the unset variable into the text NULL, so both states compare as strings.
  auto variable = [&] { return s.Query("SELECT IFNULL(@ovrin_sync_job, 'NULL')")->rows[0][0].bytes; };
  {
    auto job = JobGuard::Begin(s);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(variable(), "1");
    // moved is destroyed before job, so the reset comes from moved; job then holds a null session.
    JobGuard moved = std::move(*job);
    EXPECT_EQ(variable(), "1") << "a moved-from guard resets nothing";
  }
  EXPECT_EQ(variable(), "NULL");
  EXPECT_EQ(KeepAssignments({"a", "b`c"}), ", `a` = `a`, `b``c` = `b``c`");
}

}  // namespace
}  // namespace ovrin::tracking
