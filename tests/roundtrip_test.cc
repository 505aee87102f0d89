// The agent's whole round trip through the reference web service: a shop database A is prepared
// and pushed (twice, with changes in between) to ovrinhub, then restored into an empty database B,
// and A and B are compared table by table, column by column, with their views, functions and
// triggers. On the way, a remote command queued in the service returns a refused row to pending.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "config/config.h"
#include "hub/front/server.h"
#include "hub/calls/service.h"
#include "hub/store/sortkey.h"
#include "hub/store/store.h"
#include "hub/admin/admin.h"
#include "hub/admin/template_import.h"
#include "hub/support/adminsite.h"
#include "hub/support/pages.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "syncrun/report.h"
#include "syncrun/runner.h"
#include "syncrun/verify.h"
#include "webapi/addresses.h"
#include "webapi/bodies.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "synccomandos/synccomandos.h"
#include "tests/support/hubrun.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace ovrin {
namespace {

// Shops registered through AddShop store the hash of this token, while the config.json written by
// hand in the ShopState test carries the token itself. Both sides must come from this one
// constant, or the service would not know the shop.
constexpr const char* kToken = testing::kKitToken;
using testing::Program;
using testing::RunningHub;
using testing::VerificationLog;

// `expected` is the exit code the caller counts on, 0 unless told otherwise, and the code comes
// back for the caller to assert. Inside a TEST body it has to be called as ovrin::Run, because the
// unqualified name finds the member Run of testing::Test first; the free functions RoundTrip and
// EveryKindVerifiesEqual can call it plainly.
int Run(const std::string& name, std::vector<std::string> args, int expected = 0) {
  return testing::RunProgram(name, std::move(args), expected);
}

// The string returned is the folder passed to the programs as -workdir, and also the one
// config::Load and VerificationLog read. `base` decides which hub the kit talks to, so two kits
// can use two hubs over one storage.
std::string Kit(const testing::TempDir& dir, const std::string& name, const testing::TestDatabase& d,
                const std::string& base) {
  return testing::WriteKit(dir, name, d, base);
}

// Callers compare the results of two databases as whole vectors, position by position, so `order`
// has to put both in the same sequence.
std::vector<std::string> Rows(testing::TestDatabase& d, const std::string& table, const std::string& order) {
  return testing::TableRows(d, table, order);
}

// A shop's database: integer, composite and binary keys; DECIMAL, dates and times, NULLs,
// accented text and emoji, a BLOB; a view, a function and a trigger of its own.
void CreateShop(testing::TestDatabase& a) {
  // vendas comes first because the foreign keys of itens and pagamentos refer to it and the view
  // reads it. The trigger exists before any item is inserted, so 'pão de queijo 1' is stored in
  // upper case from the start, and running the trigger again on such a value leaves it unchanged.
  a.Exec({
      "CREATE TABLE vendas (id BIGINT PRIMARY KEY AUTO_INCREMENT, loja INT NOT NULL, total DECIMAL(12,2), "
      "quando DATETIME, hora TIME, cliente VARCHAR(60), obs TEXT, foto BLOB) DEFAULT CHARSET=utf8mb4",
      "CREATE TABLE itens (venda BIGINT NOT NULL, linha INT NOT NULL, produto VARCHAR(40) NOT NULL, "
      "qtd DECIMAL(10,3) NOT NULL, PRIMARY KEY (venda, linha), FOREIGN KEY (venda) REFERENCES vendas (id) "
      "ON DELETE CASCADE ON UPDATE CASCADE) DEFAULT CHARSET=utf8mb4",
      "CREATE TABLE pagamentos (id INT PRIMARY KEY, venda BIGINT NULL, valor DECIMAL(12,2), FOREIGN KEY (venda) "
      "REFERENCES vendas (id) ON DELETE SET NULL) DEFAULT CHARSET=utf8mb4",
      "CREATE TABLE arquivos (hash VARBINARY(8) PRIMARY KEY, conteudo BLOB) DEFAULT CHARSET=utf8mb4",
      "CREATE FUNCTION com_taxa(v DECIMAL(12,2)) RETURNS DECIMAL(12,2) DETERMINISTIC RETURN v * 1.1",
      "CREATE VIEW totais AS SELECT loja, SUM(total) AS soma, COUNT(*) AS n FROM vendas GROUP BY loja",
      "CREATE TRIGGER itens_maiusculas BEFORE INSERT ON itens FOR EACH ROW SET NEW.produto = "
      "UPPER(NEW.produto)",
  });
  // The ids are written out, 1 to 250, so that later statements can name a given sale and know
  // what it holds.
  std::string vendas = "INSERT INTO vendas (id, loja, total, quando, hora, cliente, obs, foto) VALUES ";
  for (int i = 1; i <= 250; ++i) {
    // For i = 35 the row is shop 2, total 245.35, '2024-06-08 10:35:00', time '135:15:00', and
    // NULL for client, note and photo, since 35 divides by 5 and 7 but not by 4. The padding
    // matters: i = 3 gives 21.03, not 21.3. Days stop at 28, and times run from 101 to 350 hours,
    // past one day but within what TIME holds.
    vendas +=
        fmt::format("{}({}, {}, {}.{:02d}, '2024-06-{:02d} 10:{:02d}:00', '{}:15:00', {}, {}, {})",
                    i > 1 ? "," : "", i, i % 3, i * 7, i % 100, i % 28 + 1, i % 60, 100 + i,
                    i % 5 == 0 ? "NULL" : fmt::format("'Cliente {} João ção 😀'", i),
                    i % 7 == 0 ? "NULL" : "'obs'", i % 4 == 0 ? fmt::format("X'00FF{:04X}'", i) : "NULL");
  }
  std::string itens = "INSERT INTO itens (venda, linha, produto, qtd) VALUES ";
  for (int i = 1; i <= 120; ++i) {
    itens += fmt::format("{}({}, {}, 'pão de queijo {}', {}.125)", i > 1 ? "," : "", i % 40 + 1, i, i, i);
  }
  // The sales go in before the items and payments that refer to them. The binary keys X'00' and
  // X'0000' differ by a trailing zero byte alone, so a key cut at a zero or padded would merge
  // them. Payment 1 points at sale 10, which is deleted later, and payment 3 starts with no sale.
  a.Exec(
      {vendas, itens,
       "INSERT INTO arquivos VALUES (X'00', X'01'), (X'FF00', 'texto'), (X'0000', NULL), ('abc', X'C3A7')",
       "INSERT INTO pagamentos VALUES (1, 10, 5.5), (2, 12, 7), (3, NULL, 1)"});
}

// Expects A as the shop left it and B after the restore. The checks are EXPECTs, so one run shows
// the differences of all the tables and objects together.
void Compare(testing::TestDatabase& a, testing::TestDatabase& b) {
  // The order given for each table is its full primary key, so no two rows tie and equal tables
  // give equal vectors.
  for (auto [table, order] : {std::pair{"vendas", "id"}, {"itens", "venda, linha"}, {"arquivos", "hash"},
                              {"pagamentos", "id"}}) {
    auto ra = Rows(a, table, order), rb = Rows(b, table, order);
    // The sizes are compared apart from the rows so that a missing or extra row shows as two short
    // numbers beside the long listing.
    EXPECT_EQ(ra.size(), rb.size()) << table;
    EXPECT_EQ(ra, rb) << table;
  }
  // The view exists in B just if the restore created it, and its sums also cross-check the totals
  // of vendas. CONCAT makes one text of each row, with shops 0, 1 and 2 in order.
  EXPECT_EQ(a.Column("SELECT CONCAT(loja, '|', soma, '|', n) FROM totais ORDER BY loja"),
            b.Column("SELECT CONCAT(loja, '|', soma, '|', n) FROM totais ORDER BY loja"));
  // 10 * 1.1 rounded to DECIMAL(12,2) is 11.00. A fixed value is used here, so the function must
  // both exist in B and compute the same thing.
  EXPECT_EQ(b.Column("SELECT CONCAT(com_taxa(10))"), (std::vector<std::string>{"11.00"}));
  // The tracking triggers, such as sinc_insert_arquivos, are left out by name, because what is
  // compared is the shop's own triggers. The doubled backslash reaches SQL as a single one, which
  // makes the underscore in the LIKE pattern a plain character instead of a wildcard.
  const char* triggers =
      "SELECT CONCAT(TRIGGER_NAME, '|', EVENT_OBJECT_TABLE, '|', ACTION_TIMING, '|', EVENT_MANIPULATION, "
      "'|', "
      "ACTION_STATEMENT) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() "
      "AND TRIGGER_NAME NOT LIKE 'trg\\_sinc%' AND TRIGGER_NAME NOT LIKE 'sinc%' ORDER BY TRIGGER_NAME";
  EXPECT_EQ(a.Column(triggers), b.Column(triggers));
  // Two empty lists would also be equal, so the one trigger CreateShop makes, itens_maiusculas,
  // must really be in B.
  EXPECT_EQ(b.Column(triggers).size(), 1u);
}

// Pushes A through `push_hub` and restores B through `pull_hub`.
void RoundTrip(hub::store::Store& store, const std::string& push_base, const std::string& pull_base) {
  OVRIN_TEST_DATABASE(a);
  OVRIN_TEST_DATABASE(b);
  CreateShop(a);
  ASSERT_TRUE(store.AddShop(hub::store::Shop{7, "Padaria", hub::calls::HashToken(kToken), false}).has_value());
  std::vector<std::string> skipped;
  // The structure is read before ovrinprep runs, while A holds nothing but the shop's own tables,
  // view, function and trigger. It is stored under shop 7 ahead of the restore, which has to
  // rebuild those objects in an empty B.
  auto structure = hub::admin::ReadTemplateDatabase(a.session(), &skipped);
  ASSERT_TRUE(structure.has_value()) << structure.error().message();
  ASSERT_TRUE(store.SetStructure(7, *structure).has_value());

  testing::TempDir dir;
  const std::string kit_a = Kit(dir, "a", a, push_base);
  // Preparation has to come before the first push: a table without the tracking columns is
  // reported as an error and not sent.
  ASSERT_EQ(Run("ovrinprep", {"-workdir", kit_a}), 0);
  ASSERT_EQ(Run("ovrinpush", {"-workdir", kit_a}), 0);
  // Changed, added, and deleted then added again with other values.
  a.Exec({"UPDATE vendas SET total = 1.05, cliente = 'Zé 🍞' WHERE id = 3",
          "INSERT INTO vendas (loja, total, quando, cliente) VALUES (1, 99999999.99, '2038-01-19 03:14:08', "
          "'nova')",
          "DELETE FROM itens WHERE venda = 2 AND linha = 1",
          "INSERT INTO itens (venda, linha, produto, qtd) VALUES (2, 1, 'outro', 2.5)",
          "UPDATE arquivos SET conteudo = X'0A0B' WHERE hash = X'FF00'"});
  // This pass carries an update, an insert, a binary row's new value, and the item (2, 1) deleted
  // and inserted again. For that item the copy must end with the new row, not with the deletion;
  // the shop's trigger has turned its product into 'OUTRO'.
  ASSERT_EQ(Run("ovrinpush", {"-workdir", kit_a}), 0);

  // Deletes by hand in every table, by cascade (the sale's items go, its payment loses the sale),
  // a sale whose id changes (its items' keys move), and a row deleted and inserted again.
  a.Exec({"DELETE FROM vendas WHERE id = 10", "DELETE FROM itens WHERE venda = 20 AND linha = 19",
          "DELETE FROM arquivos WHERE hash = X'0000'", "DELETE FROM pagamentos WHERE id = 3",
          "UPDATE vendas SET id = 1000 WHERE id = 11",
          "DELETE FROM arquivos WHERE hash = 'abc'", "INSERT INTO arquivos (hash, conteudo) VALUES ('abc', X'00')",
          "DELETE FROM vendas WHERE id BETWEEN 100 AND 199"});
  // Confirms that the cascades really happened before their effect on the copy is tested. The
  // three items of sale 10 are gone with it, and the three of sale 11 now belong to sale 1000, so
  // neither old number has items left.
  ASSERT_EQ(a.Column("SELECT CONCAT(COUNT(*)) FROM itens WHERE venda IN (10, 11)"), (std::vector<std::string>{"0"}));
  ASSERT_EQ(Run("ovrinpush", {"-workdir", kit_a}), 0);
  // The noted deletions are cleared once sent; a row left here would mean one the service had not
  // taken.
  EXPECT_TRUE(a.Column("SELECT chave FROM sinc_exclusoes").empty());

  // A row the web refused earlier, sent again by the support's remote command.
  a.Exec({"SET @ovrin_sync_job = 1",
          "UPDATE vendas SET sinc_status = 9, sinc_erro_msg = 'recusada' WHERE id = 5",
          "SET @ovrin_sync_job = NULL"});
  // The marks used here are 0 for pending, 1 for synced and 9 for refused. Setting @ovrin_sync_job
  // keeps the tracking triggers from marking the row as changed, and this check proves that the 9
  // survived the UPDATE; otherwise the command would have nothing to do.
  ASSERT_EQ(a.Column("SELECT CONCAT(sinc_status) FROM vendas WHERE id = 5"), (std::vector<std::string>{"9"}));
  auto queued = store.QueueCommand(7, "retry_erros", "vendas", 1);
  ASSERT_TRUE(queued.has_value());
  auto cfg = config::Load(kit_a);
  ASSERT_TRUE(cfg.has_value());
  // Run in this process with the kit's own configuration, as nothing else here picks up commands.
  // It hands back no result to check, so the outcome is read from the store below.
  synccomandos::ProcessPending(kit_a, *cfg);
  auto commands = store.Commands(7, false);
  ASSERT_TRUE(commands.has_value());
  ASSERT_EQ(commands->size(), 1u);
  EXPECT_TRUE((*commands)[0].ok);
  EXPECT_EQ((*commands)[0].resultado,
            "Registros com erro na tabela vendas marcados para reenvio (sinc_status=0).");
  // The command does no sending: it returns the row to 0, and the push after it takes the row to
  // 1.
  EXPECT_EQ(a.Column("SELECT CONCAT(sinc_status) FROM vendas WHERE id = 5"), (std::vector<std::string>{"0"}));
  ASSERT_EQ(Run("ovrinpush", {"-workdir", kit_a}), 0);
  EXPECT_EQ(a.Column("SELECT CONCAT(sinc_status) FROM vendas WHERE id = 5"), (std::vector<std::string>{"1"}));

  auto held = store.Tables(7);
  ASSERT_TRUE(held.has_value());
  // The four base tables are counted; the view totais is not held as a table.
  ASSERT_EQ(held->size(), 4u);

  // After a clean sync, the verification finds every value of every table as the copy holds it.
  ASSERT_EQ(Run("ovrinpush", {"-workdir", kit_a, "-verificar"}), 0);
  // Two checks are needed on this text. The first proves that each table was verified at all, and
  // the second that none was found to differ: a clean table's line says "nenhuma diferença", while
  // "diferente(s)" appears in lines that report drift.
  const std::string verified = VerificationLog(kit_a);
  for (const char* table : {"vendas", "itens", "arquivos", "pagamentos"}) {
    EXPECT_NE(verified.find(fmt::format("[{}] verificada: ", table)), std::string::npos) << verified;
  }
  EXPECT_EQ(verified.find("diferente(s)"), std::string::npos) << verified;

  // The second kit points at the empty B and may name another hub than the one that took the
  // pushes. It is the same shop 7, so the restore finds what kit A sent.
  const std::string kit_b = Kit(dir, "b", b, pull_base);
  ASSERT_EQ(Run("ovrinfetch", {"-console", "-workdir", kit_b}), 0);
  Compare(a, b);
}

// One hub takes the pushes and serves the restore. The pointer is asserted before use, because the
// lines after it dereference it.
TEST(RoundTrip, ThroughTheSQLiteHub) {
  auto hub = testing::SQLiteHub::Start();
  ASSERT_TRUE(hub);
  RoundTrip(hub->store(), hub->base(), hub->base());
}

// A cascade the shop's own statement keeps the tracking from marking (error 1442: the statement
// reads the child table the trigger would mark) is noted, and the next plain pass compares the
// child with the copy and sends what changed.
TEST(Verification, ACascadeTheTriggersCouldNotMarkReachesTheCopyInTheNextPass) {
  auto hub = testing::SQLiteHub::Start();
  ASSERT_TRUE(hub);
  OVRIN_TEST_DATABASE(a);
  a.Exec({"CREATE TABLE cidade (id INT PRIMARY KEY, nome VARCHAR(20))",
          "CREATE TABLE endereco (id INT PRIMARY KEY, cidade INT NULL, FOREIGN KEY (cidade) REFERENCES cidade (id) "
          "ON DELETE SET NULL ON UPDATE CASCADE)",
          "INSERT INTO cidade VALUES (1, 'Recife'), (2, 'Olinda'), (3, 'Natal')",
          "INSERT INTO endereco VALUES (10, 1), (11, 1), (12, 2), (13, 3)"});
  // No structure is stored for this shop, since the test pushes and verifies but restores nothing.
  ASSERT_TRUE(hub->store().AddShop(hub::store::Shop{7, "Padaria", hub::calls::HashToken(kToken), false}).has_value());
  testing::TempDir dir;
  const std::string kit = Kit(dir, "a", a, hub->base());
  ASSERT_EQ(ovrin::Run("ovrinprep", {"-workdir", kit}), 0);
  ASSERT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit}), 0);
  a.Exec({"UPDATE cidade SET id = 5 WHERE id = (SELECT MIN(cidade) FROM endereco)",
          "DELETE FROM cidade WHERE id IN (SELECT cidade FROM endereco WHERE id = 12)"});
  // The smallest city in use is 1, so it becomes 5 and addresses 10 and 11 follow. Address 12
  // pointed at city 2, which is deleted, so it turns NULL; 13 is untouched. All four still carry
  // the mark 1, so a push that went by the marks alone would send none of the three changed rows.
  EXPECT_EQ(a.Column("SELECT CONCAT(id, ':', IFNULL(cidade, '-'), ':', sinc_status) FROM endereco ORDER BY id"),
            (std::vector<std::string>{"10:5:1", "11:5:1", "12:-:1", "13:3:1"}))
      << "the cascade changed them, unmarked";
  // Three child rows changed, yet the count is 2: it goes up once for city 1 and once for city 2,
  // not once per address.
  EXPECT_EQ(a.Column("SELECT CONCAT(tabela, ':', vezes) FROM sinc_rastreio_falhas"),
            std::vector<std::string>{"endereco:2"}) << "one for each parent row whose trigger could not mark";

  // Run without -verificar on purpose: the noted failures alone must make the pass compare
  // endereco with the copy.
  ASSERT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit}), 0);
  // The log's name carries the day, so it is built the same way as the agent's. A log that can't
  // be read counts as empty and fails the search instead of stopping the test.
  EXPECT_NE(platform::ReadFile(kit + "/log/" + logx::DailyFileName("Erro_Agente_", std::chrono::system_clock::now()))
                .value_or("")
                .find("[endereco] 2 alteração(ões) que os gatilhos de rastreamento não puderam registrar"),
            std::string::npos);
  // The note is cleared once the table has been compared, so later passes don't repeat the work.
  EXPECT_TRUE(a.Column("SELECT tabela FROM sinc_rastreio_falhas").empty());
  ASSERT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit, "-verificar"}), 0);
  const std::string said = VerificationLog(kit);
  // Four addresses remain, and two cities: 5, which used to be 1, and 3.
  EXPECT_NE(said.find("[endereco] verificada: 4 linha(s); nenhuma diferença."), std::string::npos) << said;
  EXPECT_NE(said.find("[cidade] verificada: 2 linha(s); nenhuma diferença."), std::string::npos) << said;
}

// Tables and columns of any name MySQL allows (accents, spaces, dashes, a leading digit, quotes, 64
// characters) are prepared, sent, verified and restored, cascades between them included.
TEST(RoundTrip, TablesAndColumnsOfAnyName) {
  auto hub = testing::SQLiteHub::Start();
  ASSERT_TRUE(hub);
  OVRIN_TEST_DATABASE(a);
  OVRIN_TEST_DATABASE(b);
  // 1 + 63 characters is the longest table name MySQL takes. Putting sinc_insert_ in front, as in
  // the trigger name of arquivos, would make 76 characters, over the limit, so this table shows
  // whether preparation copes with names at the edge.
  const std::string long_name = "t" + std::string(63, 'x');
  a.Exec({"CREATE TABLE `promoções` (`código` INT PRIMARY KEY, `preço final` DECIMAL(8,2), `it's` VARCHAR(10))",
          "CREATE TABLE `itens venda` (`nº` INT, `linha-1` INT, `promoção` INT NULL, PRIMARY KEY (`nº`, `linha-1`), "
          "FOREIGN KEY (`promoção`) REFERENCES `promoções` (`código`) ON DELETE SET NULL ON UPDATE CASCADE)",
          "CREATE TABLE `2024_vendas` (id INT PRIMARY KEY, `valor` INT)", "CREATE TABLE `vendas-2024` (id INT PRIMARY KEY)",
          "CREATE TABLE `" + long_name + "` (`a``b` VARCHAR(5) PRIMARY KEY)",
          "INSERT INTO `promoções` VALUES (1, 9.90, 'a''b'), (2, 1.00, NULL)",
          "INSERT INTO `itens venda` VALUES (1, 1, 1), (1, 2, 2), (2, 1, NULL)", "INSERT INTO `2024_vendas` VALUES (1, 10)",
          "INSERT INTO `vendas-2024` VALUES (1), (2)", "INSERT INTO `" + long_name + "` VALUES ('x`y')"});
  ASSERT_TRUE(hub->store().AddShop(hub::store::Shop{7, "Padaria", hub::calls::HashToken(kToken), false}).has_value());
  auto structure = hub::admin::ReadTemplateDatabase(a.session(), nullptr);
  ASSERT_TRUE(structure.has_value()) << structure.error().message();
  ASSERT_TRUE(hub->store().SetStructure(7, *structure).has_value());
  testing::TempDir dir;
  const std::string kit_a = Kit(dir, "a", a, hub->base());
  ASSERT_EQ(ovrin::Run("ovrinprep", {"-workdir", kit_a}), 0);
  ASSERT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit_a}), 0);
  a.Exec({"UPDATE `promoções` SET `preço final` = 8.50 WHERE `código` = 1", "UPDATE `promoções` SET `código` = 20 WHERE `código` = 2",
          "DELETE FROM `vendas-2024` WHERE id = 2", "DELETE FROM `promoções` WHERE `código` = 1",
          "INSERT INTO `2024_vendas` VALUES (2, 20)"});
  // Promotion 2 becomes 20, which moves item (1, 2) along with it. Promotion 1 is updated and then
  // deleted before the push, so the copy has to end without it, and item (1, 1) ends with no
  // promotion. All three items stay, which is the count checked below.
  ASSERT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit_a}), 0);
  ASSERT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit_a, "-verificar"}), 0);
  const std::string said = VerificationLog(kit_a);
  EXPECT_EQ(said.find("diferente(s)"), std::string::npos) << said;
  EXPECT_NE(said.find("[itens venda] verificada: 3 linha(s); nenhuma diferença."), std::string::npos) << said;

  const std::string kit_b = Kit(dir, "b", b, hub->base());
  ASSERT_EQ(ovrin::Run("ovrinfetch", {"-console", "-workdir", kit_b}), 0);
  // The pair's type is spelled out because long_name is a std::string, while the other entries are
  // literals.
  for (auto [table, order] : {std::pair<std::string, std::string>{"promoções", "1"}, {"itens venda", "1"},
                              {"2024_vendas", "1"}, {"vendas-2024", "1"}, {long_name, "1"}}) {
    auto ra = Rows(a, table, order), rb = Rows(b, table, order);
    // Two empty tables would compare equal, so A must have rows for the next check to prove
    // anything.
    EXPECT_FALSE(ra.empty()) << table;
    EXPECT_EQ(ra, rb) << table;
  }
}

// Drift that the triggers never saw, of every kind, found by the verification and repaired: the
// restore afterwards gives back the shop's own data.
TEST(Verification, DriftThatSlippedPastTheTriggersIsFoundAndRepaired) {
  auto hub = testing::SQLiteHub::Start();
  ASSERT_TRUE(hub);
  OVRIN_TEST_DATABASE(a);
  OVRIN_TEST_DATABASE(b);
  CreateShop(a);
  // Two larger tables: one whose drift lies deep in a range of many rows, one whose rows the copy
  // alone keeps, more than one answer lists.
  a.Exec({"CREATE TABLE lote (id INT PRIMARY KEY, v INT)", "CREATE TABLE lote_apagado (id INT PRIMARY KEY, v INT)",
          "INSERT INTO lote SELECT seq, seq FROM seq_1_to_4500",
          "INSERT INTO lote_apagado SELECT seq, seq FROM seq_1_to_4500",
          "CREATE TABLE caixa (id INT PRIMARY KEY, saldo INT)", "INSERT INTO caixa SELECT seq, seq FROM seq_1_to_5",
          "CREATE TABLE estoque (id INT PRIMARY KEY, qtd INT)",
          "INSERT INTO estoque SELECT seq, seq * 10 FROM seq_1_to_6"});
  ASSERT_TRUE(hub->store().AddShop(hub::store::Shop{7, "Padaria", hub::calls::HashToken(kToken), false}).has_value());
  auto structure = hub::admin::ReadTemplateDatabase(a.session(), nullptr);
  ASSERT_TRUE(structure.has_value());
  ASSERT_TRUE(hub->store().SetStructure(7, *structure).has_value());
  testing::TempDir dir;
  const std::string kit_a = Kit(dir, "a", a, hub->base());
  ASSERT_EQ(ovrin::Run("ovrinprep", {"-workdir", kit_a}), 0);
  ASSERT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit_a}), 0);
  // A local backup of the stock, taken when all was synced (a temporary table: the agent's
  // sessions never see it); the stock then moves on and reaches the copy.
  a.Exec({"CREATE TEMPORARY TABLE estoque_backup LIKE estoque", "INSERT INTO estoque_backup (id, qtd, sinc_criado_em, sinc_status) SELECT id, qtd, sinc_criado_em, "
          "sinc_status FROM estoque",
          "UPDATE estoque SET qtd = qtd + 1 WHERE id <= 2", "DELETE FROM estoque WHERE id = 6",
          "INSERT INTO estoque (id, qtd) VALUES (7, 70)"});
  // After this pass the copy holds stock 1 to 5 with 1 and 2 raised to 11 and 21, no item 6, and
  // item 7 with 70. The backup still holds 1 to 6 with the first quantities.
  ASSERT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit_a}), 0);

  // None of these steps leaves a mark for what it undoes. DROP TABLE takes the table's triggers
  // with it and CREATE TABLE LIKE copies none, TRUNCATE fires no DELETE trigger, and the sale is
  // changed under @ovrin_sync_job. The rows written with sinc_status 1 claim to be synced already,
  // so an ordinary push passes them by.
  a.Exec({// The backup restored, as a dump without triggers does: old rows marked synced.
          "DROP TABLE estoque", "CREATE TABLE estoque LIKE estoque_backup",
          "INSERT INTO estoque (id, qtd, sinc_criado_em, sinc_status) SELECT id, qtd, sinc_criado_em, sinc_status "
          "FROM estoque_backup",
          // The cash table dropped and created again by the shop's software, with rows of its own.
          "DROP TABLE caixa", "CREATE TABLE caixa (id INT PRIMARY KEY, saldo INT)",
          "INSERT INTO caixa VALUES (1, 100), (9, 9)",
          // A TRUNCATE and new rows: the 3 old payments stay in the copy.
          "TRUNCATE TABLE pagamentos", "INSERT INTO pagamentos (id, venda, valor) VALUES (7, 1, 1), (8, 2, 2), (9, NULL, 3)",
          // The triggers of the files dropped by an upgrade, rows changed, deleted and added meanwhile.
          "DROP TRIGGER sinc_insert_arquivos", "DROP TRIGGER sinc_update_arquivos", "DROP TRIGGER sinc_delete_arquivos",
          "UPDATE arquivos SET conteudo = X'EE' WHERE hash = X'00'", "DELETE FROM arquivos WHERE hash = X'FF00'",
          "INSERT INTO arquivos (hash, conteudo, sinc_status) VALUES (X'77', X'88', 1)",
          // A sale changed and marked synced by hand.
          "SET @ovrin_sync_job = 1", "UPDATE vendas SET total = 0.01, sinc_status = 1 WHERE id = 7",
          "SET @ovrin_sync_job = NULL"});
  // In the copy: one item gone, another changed.
  auto page = hub->store().ReadRows(7, "itens", std::nullopt, 2, 1u << 20);
  ASSERT_TRUE(page.has_value() && page->rows.size() == 2);
  ASSERT_TRUE(hub->store().DeleteRows(7, "itens", {page->rows[0].key}).has_value());
  hub::store::StoredRow changed = page->rows[1];
  // The text searched for is 11 characters long, so at + 11 is the first character of the
  // product's value. The X goes in front of it and the JSON stays valid.
  const size_t at = changed.json.find("\"produto\":\"");
  ASSERT_NE(at, std::string::npos);
  changed.json.insert(at + 11, "X");
  // The row goes back under its old key with the key columns named, so it replaces the stored one
  // instead of adding another.
  ASSERT_TRUE(hub->store().PutRows(7, {{"itens", {"venda", "linha"}, {changed}}}, "teste", 1).has_value());
  const base::RawJson three_thousand = base::RawJson::Number("3000");
  // Reading starts after the key given, so 3000 yields row 3001, well inside the 4500. In lote v
  // equals id, which is why the text replaced below is "v":3001, 8 characters long.
  auto deep = hub->store().ReadRows(7, "lote", hub::store::EncodeKey({&three_thousand}).value(), 1, 1u << 20);
  ASSERT_TRUE(deep.has_value() && deep->rows.size() == 1);
  hub::store::StoredRow moved = deep->rows[0];
  moved.json.replace(moved.json.find("\"v\":3001"), 8, "\"v\":-1");
  ASSERT_TRUE(hub->store().PutRows(7, {{"lote", {"id"}, {moved}}}, "teste", 1).has_value());
  // Done after the last push, so the copy keeps all 4500 rows while the shop has none.
  a.Exec({"TRUNCATE TABLE lote_apagado"});

  // The order of these runs matters. The first push fails on caixa, which was created again
  // without tracking columns. ovrinprep adds them, and the second push then sends caixa's rows 1
  // and 9, so the verification finds no different row there but four that the copy alone keeps, 2
  // to 5.
  EXPECT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit_a}, 1), 1);  // the cash table is not tracked: not sent
  ASSERT_EQ(ovrin::Run("ovrinprep", {"-workdir", kit_a}), 0);
  EXPECT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit_a}), 0);  // the triggers come back; the drift stays
  ASSERT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit_a, "-verificar"}), 0);
  const std::string said = VerificationLog(kit_a);
  // The counts follow from the steps above. For estoque, items 1 and 2 went back to 10 and 20
  // while the copy has 11 and 21: 2 different. Item 7 is in the copy alone and item 6 in the shop
  // alone. For arquivos, X'00' differs, X'FF00' is left in the copy and X'77' is new in the shop.
  // Thousands are written with a dot, as in 4.500.
  for (const char* line : {"[pagamentos] verificada: 3 linha(s); 0 diferente(s), 3 só na web, 0 só na loja; reparo enviado.",
                           "[arquivos] verificada: 4 linha(s); 1 diferente(s), 1 só na web, 1 só na loja; reparo enviado.",
                           "[vendas] verificada: 250 linha(s); 1 diferente(s), 0 só na web, 0 só na loja; reparo enviado.",
                           "[itens] verificada: 120 linha(s); 1 diferente(s), 0 só na web, 1 só na loja; reparo enviado.",
                           "[lote] verificada: 4.500 linha(s); 1 diferente(s), 0 só na web, 0 só na loja; reparo enviado.",
                           "[lote_apagado] verificada: 0 linha(s); 0 diferente(s), 4.500 só na web, 0 só na loja; reparo "
                           "enviado.",
                           "[caixa] verificada: 2 linha(s); 0 diferente(s), 4 só na web, 0 só na loja; reparo enviado.",
                           "[estoque] verificada: 6 linha(s); 2 diferente(s), 1 só na web, 1 só na loja; reparo enviado."}) {
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  }
  // The support desk sees what was found, per table, from the pass's report.
  auto state = hub::admin::LoadShopState(hub->store(), 7);
  // The outer value says whether the store could be read, the inner one whether the shop has
  // reported anything; both are needed before the fields are.
  ASSERT_TRUE(state.has_value() && state->has_value());
  // The terms stand in the order of the lines above, pagamentos first and estoque last, each
  // adding its different, copy-only and shop-only rows. They come to 4518.
  EXPECT_EQ((*state)->drift, 3 + 3 + 1 + 2 + 1 + 4500 + 4 + 4);
  EXPECT_GT((*state)->verified_ms, 0);
  auto status = hub::admin::StatusText(hub->store(), hub::calls::SystemNowMs());
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("[pagamentos] verificação: "), std::string::npos) << *status;
  EXPECT_NE(status->find("0 diferente(s), 3 só na web, 0 só na loja (reparadas)"), std::string::npos) << *status;

  // Nothing left to find, and the restore is the shop's.
  ASSERT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit_a, "-verificar", "-tabela", "arquivos"}), 0);
  EXPECT_NE(VerificationLog(kit_a).find("[arquivos] verificada: 4 linha(s); nenhuma diferença."), std::string::npos);
  const std::string kit_b = Kit(dir, "b", b, hub->base());
  ASSERT_EQ(ovrin::Run("ovrinfetch", {"-console", "-workdir", kit_b}), 0);
  // The shop's data wins over the copy: the sale set to 0.01, the restored stock and the emptied
  // table must all come back as A has them now, not as they were first pushed.
  Compare(a, b);
  for (const char* table : {"lote", "lote_apagado", "caixa", "estoque"}) {
    EXPECT_EQ(Rows(a, table, "id"), Rows(b, table, "id")) << table;
  }
}

// A large table's verification goes a chunk at a time when its time is short, and resumes from
// where it stopped, from the queue file, as the tray agent's passes do.
TEST(Verification, ALargeTableResumesWhereItStopped) {
  auto hub = testing::SQLiteHub::Start();
  ASSERT_TRUE(hub);
  OVRIN_TEST_DATABASE(a);
  // seq_1_to_20000 is a virtual table of MariaDB's sequence engine, so the test server has to be
  // MariaDB. The rows are enough to need several chunks.
  a.Exec({"CREATE TABLE lote (id INT PRIMARY KEY, v INT)", "INSERT INTO lote SELECT seq, seq FROM seq_1_to_20000"});
  ASSERT_TRUE(hub->store().AddShop(hub::store::Shop{7, "Padaria", hub::calls::HashToken(kToken), false}).has_value());
  testing::TempDir dir;
  const std::string kit = Kit(dir, "a", a, hub->base());
  ASSERT_EQ(ovrin::Run("ovrinprep", {"-workdir", kit}), 0);
  ASSERT_EQ(ovrin::Run("ovrinpush", {"-workdir", kit}), 0);
  // Two rows changed behind the triggers' back, far apart.
  a.Exec({"SET @ovrin_sync_job = 1", "UPDATE lote SET v = -1 WHERE id IN (10, 19000)", "SET @ovrin_sync_job = NULL"});

  // The parts of a pass are put together by hand here, with a database session and HTTP client of
  // their own, because the test calls VerifyTable directly to choose its deadline; the runner
  // would set its own.
  auto cfg = config::Load(kit);
  ASSERT_TRUE(cfg.has_value());
  auto session = db::Session::Open(a.spec());
  ASSERT_TRUE(session.has_value());
  httpclient::Client client(std::chrono::seconds(30));
  config::TableSpec table;
  table.Table = "lote";
  table.PrimaryKey = "id";
  table.PrimaryKeys = {"id"};
  const syncrun::Pass pass{*session, client, webapi::Credentials::Of(cfg->API), "teste",
                           webapi::ResolvePushURL(cfg->API), webapi::ResolveDeletesURL(cfg->API), 100, kit};
  // The increment stands in the for clause, so it counts the last call too, and after the loop
  // `calls` is the number of calls made.
  int calls = 0;
  for (bool done = false; !done; ++calls) {
    // A verification that made no progress would loop without end; this turns it into a failure
    // after 100 calls.
    ASSERT_LT(calls, 100);
    // What a pass keeps between passes goes through the file.
    syncrun::VerifyQueue queue = syncrun::LoadVerifyQueue(kit);
    // The deadline is the present moment, so the time is already up when the call begins and it
    // must stop early. It returns true once the whole table has been compared, and keeps its place
    // and its findings in queue.progress.
    auto step = syncrun::VerifyTable(pass, table, webapi::ResolveVerifyURL(cfg->API), queue.progress,
                                     std::chrono::steady_clock::now());
    ASSERT_TRUE(step.has_value()) << step.error().message();
    done = *step;
    queue.current = "lote";
    // The queue is loaded anew at the top of each turn, so progress not saved here would be lost
    // and the next call would start from the same place again.
    ASSERT_TRUE(syncrun::SaveVerifyQueue(kit, queue).has_value());
  }
  EXPECT_GT(calls, 2) << "a chunk at a time";
  // Read from the file after the last call: the totals are those of all the calls together, 20000
  // rows and the two changed ones, so a chunk compared twice or skipped would show.
  const auto found = syncrun::LoadVerifyQueue(kit).progress.drift;
  EXPECT_EQ(found.rows, 20000);
  EXPECT_EQ(found.different, 2);
  EXPECT_EQ(found.Found(), 2);
  // Found rows of the shop are repaired by marking them pending again. No push follows here, so
  // the mark 0 is still there to be seen, on these two rows and no others.
  EXPECT_EQ(a.Column("SELECT CONCAT(id) FROM lote WHERE sinc_status = 0 ORDER BY id"),
            (std::vector<std::string>{"10", "19000"}));
}

// The tray agent's passes verify on the schedule of "sync_verify_hours" and on the support desk's
// command, once each.
TEST(Verification, TheTrayVerifiesOnItsScheduleAndOnCommand) {
  auto hub = testing::SQLiteHub::Start();
  ASSERT_TRUE(hub);
  OVRIN_TEST_DATABASE(a);
  a.Exec({"CREATE TABLE a1 (id INT PRIMARY KEY)", "CREATE TABLE a2 (id INT PRIMARY KEY)",
          "INSERT INTO a1 VALUES (1), (2)", "INSERT INTO a2 VALUES (1)"});
  ASSERT_TRUE(hub->store().AddShop(hub::store::Shop{7, "Padaria", hub::calls::HashToken(kToken), false}).has_value());
  testing::TempDir dir;
  const std::string kit = Kit(dir, "a", a, hub->base());
  ASSERT_EQ(ovrin::Run("ovrinprep", {"-workdir", kit}), 0);
  auto cfg = config::Load(kit);
  ASSERT_TRUE(cfg.has_value());
  cfg->SyncVerifyHours = 1;  // any hour of the day
  // A new Runner is made for each pass, so nothing is remembered in the object: whether a
  // verification is due must come from what the earlier pass left behind. The altered hours live
  // in `cfg` in memory alone, and the kit's file is not changed.
  auto pass = [&] {
    syncrun::Runner r;
    r.WorkDir = kit;
    r.VerifyStep = true;
    return r.Run(*cfg);
  };
  // Counts occurrences in the whole log, which gathers the lines of all the passes, so a figure
  // that stays the same means the latest pass added none.
  auto count = [&](const std::string& text) {
    const std::string log = VerificationLog(kit);
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // No push came before, so this one pass both sends the first rows and verifies. Rows not yet
  // sent when they are compared must not be reported as missing from the copy.
  ASSERT_EQ(pass(), 0);
  EXPECT_EQ(count("[a1] verificada: 0 linha(s); 0 diferente(s), 0 só na web, 2 só na loja"), 0u)
      << "rows still pending are no drift";
  EXPECT_EQ(count("] [a1] verificada: "), 1u) << VerificationLog(kit);
  EXPECT_EQ(count("] [a2] verificada: "), 1u);
  ASSERT_EQ(pass(), 0);
  EXPECT_EQ(count("] [a1] verificada: "), 1u) << "not again within the hour";

  // The support desk asks for one table.
  ASSERT_TRUE(hub->store().QueueCommand(7, "verificar", "a2", 1).has_value());
  // The command just puts a2 in line, as its answer says; the comparison happens in the pass that
  // follows.
  synccomandos::ProcessPending(kit, *cfg);
  auto commands = hub->store().Commands(7, false);
  ASSERT_TRUE(commands.has_value() && commands->size() == 1);
  EXPECT_EQ((*commands)[0].resultado, "Verificação da tabela a2 agendada; começa na próxima passagem.");
  ASSERT_EQ(pass(), 0);
  // The scheduled verification is not due again, so a1 stays at one, while a2, asked for by name,
  // goes to two.
  EXPECT_EQ(count("] [a1] verificada: "), 1u);
  EXPECT_EQ(count("] [a2] verificada: "), 2u) << VerificationLog(kit);
}

// An `ovrinhub serve` process on a free loopback port, killed when it goes.
class HubProcess {
 public:
  // The caller must set OVRINHUB_DB_PASSWORD first, since the child inherits the environment and
  // its command line carries no password. Port 0 lets the system choose a free one, which is then
  // learned from the log. The checks are EXPECTs because googletest's ASSERTs can't be used in a
  // constructor; a failed start leaves base() empty, which the caller must test.
  HubProcess(const testing::TempDir& dir, const std::string& name, const db::ConnSpec& storage) {
    log_ = dir.path() + "/" + name + ".log";
    auto child =
        platform::Child::Start({Program("ovrinhub"), "serve", "-listen", "127.0.0.1:0", "-mariadb-host",
                                storage.host, "-mariadb-port", std::to_string(storage.port), "-mariadb-user",
                                storage.user, "-mariadb-database", storage.database},
                               log_);
    EXPECT_TRUE(child.has_value());
    if (child) child_.emplace(std::move(*child));
    // The port it took is in its first line: "... atendendo em http://127.0.0.1:PORT".
    for (int i = 0; i < 200 && base_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto text = platform::ReadFile(log_);
      const std::string mark = "atendendo em ";
      if (size_t at = text ? text->find(mark) : std::string::npos; at != std::string::npos) {
        // The line is used once its end is in the file; without this wait a half-written line
        // could give an address with the port cut short.
        const size_t end = text->find('\n', at);
        if (end != std::string::npos) base_ = text->substr(at + mark.size(), end - at - mark.size());
      }
    }
    EXPECT_FALSE(base_.empty()) << name << " did not start: " << platform::ReadFile(log_).value_or("");
  }
  const std::string& base() const { return base_; }
  // Reads the file afresh on each call, so it includes what the process has written up to then.
  std::string log() const { return platform::ReadFile(log_).value_or(""); }

 private:
  std::string log_, base_;
  // Optional because the start may fail, in which case there is no process to hold.
  std::optional<platform::Child> child_;
};

// Every kind of value and key a shop holds, synced cleanly and then verified: nothing differs.
void EveryKindVerifiesEqual(hub::store::Store& store, const std::string& base) {
  // The first statement empties the session's sql_mode, because strict modes can refuse the zero
  // dates. The rows then hold the edges of each type: the largest and smallest FLOAT and DOUBLE,
  // 65 digits of DECIMAL, TIME at both limits, a row of NULLs, and empty texts beside them, which
  // must not be taken for NULL.
  OVRIN_TEST_DATABASE(a);
  a.Exec({
      "SET SESSION sql_mode = ''",
      "CREATE TABLE valores (id INT PRIMARY KEY, f FLOAT, d DOUBLE, dec65 DECIMAL(65,30), bits BIT(10), "
      "bin VARBINARY(16), txt VARCHAR(50) CHARACTER SET utf8mb4, lat VARCHAR(30) CHARACTER SET latin1, "
      "dia DATE, quando DATETIME(6), hora TIME(6), ano YEAR, lugar GEOMETRY, doc JSON, e ENUM('a','b'), "
      "grande BLOB, longo TEXT)",
      "INSERT INTO valores VALUES "
      "(1, 3.4028235e38, 1.7976931348623157e308, '-99999999999999999999999999999999999.999999999999999999999999999999', "
      "b'1010101010', X'00FF80', 'Pão 😀 \"aspas\" \\\\ barra', 'José Ação', '0000-00-00', '0000-00-00 00:00:00', "
      "'-838:59:59.000000', 2155, ST_GeomFromText('POINT(1 2)'), '{\"a\": [1, 2.50, \"ç\"]}', 'b', X'00010203', 'x'), "
      "(2, 1.17549435e-38, 4.9e-324, 0.000000000000000000000000000001, b'0', '', '', '', '1000-01-01', "
      "'9999-12-31 23:59:59.999999', '838:59:59.000000', 1901, NULL, 'null', 'a', NULL, NULL), "
      "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
      "(4, 0.1, 0.1, 1, b'1111111111', X'C3', 'ção', 'ÿ', '2024-02-29', '2024-02-29 12:00:00.5', '00:00:00.000001', "
      "0, ST_GeomFromText('POLYGON((0 0,1 0,1 1,0 0))'), '[]', 'a', X'FF', 'y')",
      // Keys the copy orders by their bytes: text in any case and accent, emoji, binary bytes.
      "CREATE TABLE chave_texto (k VARCHAR(20) CHARACTER SET utf8mb4 PRIMARY KEY, v INT)",
      "INSERT INTO chave_texto VALUES ('a', 1), ('B', 2), ('ção', 3), ('😀', 4), ('Z', 5), ('Ω', 6), ('aa', 7), "
      "('', 8)",
      "CREATE TABLE chave_latin1 (k VARCHAR(20) CHARACTER SET latin1 PRIMARY KEY, v INT)",
      "INSERT INTO chave_latin1 VALUES ('José', 1), ('Maria', 2), ('Ação', 3), ('Ü', 4)",
      "CREATE TABLE chave_bytes (k VARBINARY(8) PRIMARY KEY, v INT)",
      "INSERT INTO chave_bytes VALUES (X'00', 1), (X'FF', 2), (X'80', 3), ('😀', 4), ('a', 5), (X'0000', 6)",
      "CREATE TABLE chave_decimal (k DECIMAL(12,2) PRIMARY KEY, v INT)",
      "INSERT INTO chave_decimal VALUES (9, 1), (10, 2), (-1.5, 3), (100.25, 4)",
      "CREATE TABLE chave_data (k DATE, h TIME, v INT, PRIMARY KEY (k, h))",
      "INSERT INTO chave_data VALUES ('2024-01-02', '-01:00:00', 1), ('2024-01-02', '-02:00:00', 2), "
      "('2024-01-02', '10:00:00', 3), ('1999-12-31', '00:00:00', 4)",
      "CREATE TABLE chave_dupla (loja INT, codigo VARCHAR(10), v INT, PRIMARY KEY (loja, codigo))",
      "INSERT INTO chave_dupla VALUES (2, 'b', 1), (10, 'a', 2), (2, 'A', 3), (-1, 'z', 4)",
      "CREATE TABLE chave_double (k DOUBLE PRIMARY KEY, v INT)",
      "INSERT INTO chave_double VALUES (0.1, 1), (1e300, 2)",
  });
  // Many rows in one table, so that its chunks split into ranges.
  std::string many = "INSERT INTO chave_dupla VALUES ";
  // For i = 10 the row is (103, 'c10', 10). The code differs in every row, so no key repeats, and
  // the seven shop numbers spread the rows across the first key column. With the four rows already
  // there the table has 3004.
  for (int i = 0; i < 3000; ++i) many += fmt::format("{}({}, 'c{}', {})", i ? "," : "", 100 + i % 7, i, i);
  a.Exec({many});
  ASSERT_TRUE(store.AddShop(hub::store::Shop{7, "Padaria", hub::calls::HashToken(kToken), false}).has_value());
  testing::TempDir dir;
  const std::string kit = Kit(dir, "a", a, base);
  ASSERT_EQ(Run("ovrinprep", {"-workdir", kit}), 0);
  ASSERT_EQ(Run("ovrinpush", {"-workdir", kit}), 0);
  ASSERT_EQ(Run("ovrinpush", {"-workdir", kit, "-verificar"}), 0);
  const std::string said = VerificationLog(kit);
  // chave_double is the exception: its key does not travel exactly, so rows can't be paired and
  // the counts alone are compared, 2 on each side. Its expected line says so instead of claiming
  // no difference.
  for (const char* line : {"[valores] verificada: 4 linha(s); nenhuma diferença.",
                           "[chave_texto] verificada: 8 linha(s); nenhuma diferença.",
                           "[chave_latin1] verificada: 4 linha(s); nenhuma diferença.",
                           "[chave_bytes] verificada: 6 linha(s); nenhuma diferença.",
                           "[chave_decimal] verificada: 4 linha(s); nenhuma diferença.",
                           "[chave_data] verificada: 4 linha(s); nenhuma diferença.",
                           "[chave_dupla] verificada: 3.004 linha(s); nenhuma diferença.",
                           "[chave_double] verificada só pela contagem (a chave não viaja exata): 2 linha(s) na "
                           "loja, 2 na web."}) {
    EXPECT_NE(said.find(line), std::string::npos) << line << "\n" << said;
  }
}

TEST(Verification, EveryValueKindComparesEqualOnTheSQLiteStore) {
  auto hub = testing::SQLiteHub::Start();
  ASSERT_TRUE(hub);
  EveryKindVerifiesEqual(hub->store(), hub->base());
}

// The same data over the other store, whose ordering and comparing of keys is done elsewhere than
// in SQLite. The hub's storage and the shop's data are in two separate test databases.
TEST(Verification, EveryValueKindComparesEqualOnTheMariaDBStore) {
  OVRIN_TEST_DATABASE(shared);
  const db::ConnSpec spec = shared.spec();
  auto store = hub::store::OpenMariaDBStore(
      hub::store::MariaDBTarget{spec.host, spec.port, spec.user, spec.password, spec.database});
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // Declared after the store it serves, so it is destroyed first and does not outlive the store.
  RunningHub hub(**store);
  EveryKindVerifiesEqual(**store, hub.base());
}

TEST(RoundTrip, PushThroughOneHubProcessRestoreThroughAnotherOnOneMariaDB) {
  OVRIN_TEST_DATABASE(shared);
  const db::ConnSpec spec = shared.spec();
  // Set before the two processes start, because they take the password from the environment they
  // inherit.
  platform::SetEnv("OVRINHUB_DB_PASSWORD", spec.password);
  // A third opening of the same database, in the test's own process: RoundTrip registers the shop
  // and queues the command through it, and both hub processes must see that.
  auto store = hub::store::OpenMariaDBStore(
      hub::store::MariaDBTarget{spec.host, spec.port, spec.user, spec.password, spec.database});
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // Declared before the processes, so the folder is removed after they are gone and can't vanish
  // under their logs.
  testing::TempDir logs;
  HubProcess one(logs, "um", spec), two(logs, "dois", spec);
  ASSERT_FALSE(one.base().empty() || two.base().empty());
  RoundTrip(**store, one.base(), two.base());
  // The logs prove that the work was really split: the first process took the pushes and served no
  // restore, and the second served it. What the second gave back can therefore have come from the
  // shared database alone.
  EXPECT_NE(one.log().find("chamada=push status=200"), std::string::npos) << one.log();
  EXPECT_EQ(one.log().find("chamada=pull"), std::string::npos) << one.log();
  EXPECT_NE(two.log().find("chamada=pull status=200"), std::string::npos) << two.log();
  EXPECT_EQ(two.log().find(kToken), std::string::npos);
}

// What the shop's side sees reaches the support desk with the pass that saw it: a table the shop's
// software created again without the tracking columns fails on the shop's side every pass, and
// shows as such in the service's status, on the shop's page and in the metrics; a paused tray
// agent shows as paused; a report the service cannot take changes nothing.
TEST(ShopState, WhatTheShopSeesReachesTheSupportDesk) {
  OVRIN_TEST_DATABASE(a);
  a.Exec({"CREATE TABLE vendas (id INT PRIMARY KEY, total DECIMAL(10,2))",
          "INSERT INTO vendas VALUES (1, 1.50), (2, 2.50)", "CREATE TABLE caixa (id INT PRIMARY KEY)",
          "INSERT INTO caixa VALUES (1)"});
  testing::TempDir data, dir;
  auto store = hub::store::OpenSQLiteStore(data.path() + "/dados");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ASSERT_TRUE((*store)->AddShop(hub::store::Shop{7, "Padaria", hub::calls::HashToken(kToken), false}).has_value());
  RunningHub hub(**store);
  const std::string kit = Kit(dir, "a", a, hub.base());
  ASSERT_EQ(ovrin::Run("ovrinprep", {"-workdir", kit}), 0);
  // The shop's software creates caixa again, without the tracking columns, with a new row.
  a.Exec({"DROP TABLE caixa", "CREATE TABLE caixa (id INT PRIMARY KEY)", "INSERT INTO caixa VALUES (1), (2)"});
  // Replaces the configuration the kit was written with, naming both tables, so that caixa stays
  // on the list although it lost its columns. The report lists its tables in this same order,
  // which the indexes below rely on. Doubled braces are literal ones for fmt, and the database
  // settings are inserted as ready JSON.
  dir.Write("a/config.json",
            fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":7,"empresa_sync_token":"{}"}},)"
                        R"("tables":[{{"table":"vendas","primary_key":"id"}},{{"table":"caixa","primary_key":"id"}}]}})",
                        a.LocalPDOJSON(), hub.base(), kToken));
  // Started with RunCapture so that the output is at hand when the exit code is not the expected
  // 1.
  auto pass = platform::RunCapture({Program("ovrinpush"), "-workdir", kit});
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->exit_code, 1) << pass->output;

  auto state = hub::admin::LoadShopState(**store, 7);
  ASSERT_TRUE(state.has_value() && state->has_value()) << "the pass reported";
  // This refers into `state`, which is loaded again further down; `st` must not be used past that
  // point.
  const auto& st = **state;
  EXPECT_TRUE(st.problem);
  EXPECT_FALSE(st.clock_off) << "the same clock on both sides";
  EXPECT_EQ(st.failing_passes, 1);
  // Asserted before the entries are indexed, and likewise the error below before it is read, so a
  // short report fails the test instead of crashing it.
  ASSERT_EQ(st.report.tabelas.size(), 2u);
  EXPECT_EQ(st.report.tabelas[0].tabela, "vendas");
  EXPECT_TRUE(st.report.tabelas[0].colunas && st.report.tabelas[0].gatilhos);
  EXPECT_EQ(st.report.tabelas[1].tabela, "caixa");
  EXPECT_FALSE(st.report.tabelas[1].colunas);
  ASSERT_TRUE(st.report.tabelas[1].ultimo_erro.has_value());
  EXPECT_EQ(*st.report.tabelas[1].ultimo_erro, "tabela sem as colunas de rastreamento (recriada?); rode ovrinprep");

  // The status command's text and JSON.
  auto text = hub::admin::StatusText(**store, hub::calls::SystemNowMs());
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("PROBLEMA NA LOJA"), std::string::npos) << *text;
  EXPECT_NE(text->find("[caixa] erro na loja: tabela sem as colunas de rastreamento (recriada?); rode ovrinprep"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("[caixa] rastreamento: sem colunas de rastreamento; sem gatilhos"), std::string::npos) << *text;
  auto json = hub::admin::StatusJSON(**store);
  ASSERT_TRUE(json.has_value());
  auto parsed = nlohmann::json::parse(*json);
  EXPECT_EQ(parsed["lojas"][0]["estado"]["problema"], true);
  // The pass's exit code, the 1 seen above, carried through the report.
  EXPECT_EQ(parsed["lojas"][0]["estado"]["codigo"], 1);

  // The support site: the shop's page and the metrics.
  hub::front::Monitor monitor;
  hub::support::AdminSite site(**store, monitor);
  // The setting holds the hash of the token, while the request below presents the token itself, in
  // the same way as for shops.
  ASSERT_TRUE((*store)->SetSetting(hub::support::kMetricsTokenSetting, hub::calls::HashToken("m")).has_value());
  hub::front::HttpRequest req;
  req.method = "GET";
  req.path = "/metrics";
  req.authorization = "Bearer m";
  req.client = "127.0.0.1";
  hub::calls::CallNote note;
  // The site is called directly with a request built by hand, so no listening port is needed.
  const auto metrics = site.Handle(req, note);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("ovrinhub_shop_failing_passes{shop=\"7\"} 1\n"), std::string::npos) << metrics.body;
  // Zero although the rows of caixa were not sent: without a mark they can't be counted as
  // pending, so the failing passes and the table's error are what reveal the trouble.
  EXPECT_NE(metrics.body.find("ovrinhub_shop_pending_rows{shop=\"7\"} 0\n"), std::string::npos) << metrics.body;
  hub::support::ShopPageView view;
  // The page is drawn from a view filled with the state loaded above, without going through the
  // site's sign-in.
  view.shop = hub::store::Shop{7, "Padaria", "", false};
  view.state = **state;
  const std::string page = hub::support::ShopPage(view, "c");
  EXPECT_NE(page.find("problema na loja"), std::string::npos);
  EXPECT_NE(page.find("tabela sem as colunas de rastreamento (recriada?); rode ovrinprep"), std::string::npos) << page;

  // Paused: the tray agent's report without a pass.
  auto cfg = config::Load(kit);
  ASSERT_TRUE(cfg.has_value());
  // No pass ran, so the report has no exit code. It replaces the earlier report, but the number of
  // failing passes in a row stays at 1.
  syncrun::ReportPaused(*cfg, kit, "ovrinbar");
  state = hub::admin::LoadShopState(**store, 7);
  ASSERT_TRUE(state.has_value() && state->has_value());
  EXPECT_TRUE((*state)->report.pausado);
  EXPECT_FALSE((*state)->report.codigo.has_value());
  EXPECT_EQ((*state)->failing_passes, 1) << "a paused report neither counts nor breaks the run";

  // Reports the service cannot take are refused over HTTP, and the last one stays.
  httpclient::Client client(std::chrono::seconds(30));
  // All three bodies carry the right shop and token, so it is the report itself that gets refused.
  // The first is well formed but has 3 MiB of text and is too large, 413; the second gives a text
  // where the list of tables belongs, and the third breaks off inside the JSON, both 400.
  struct Case {
    std::string body;
    long status;
  } cases[] = {
      {fmt::format(R"({{"empresa_vok_codigo":7,"empresa_sync_token":"{}","estado":{{"erro":"{}"}}}})", kToken,
                   std::string(3u << 20, 'x')),
       413},
      {fmt::format(R"({{"empresa_vok_codigo":7,"empresa_sync_token":"{}","estado":{{"tabelas":"b"}}}})", kToken), 400},
      {fmt::format(R"({{"empresa_vok_codigo":7,"empresa_sync_token":"{}","estado":[)", kToken), 400},
  };
  for (const auto& c : cases) {
    auto r = client.PostEncoded(hub.base() + "/api/v1/sync/estado", c.body);
    // A refusal is still an answer: the client reports a value with the status in it, and an error
    // here would mean that no answer came.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  state = hub::admin::LoadShopState(**store, 7);
  ASSERT_TRUE(state.has_value() && state->has_value());
  EXPECT_TRUE((*state)->report.pausado) << "the last report stands";
}

TEST(Ovrinhub, OptionsStandBeforeOrAfterTheArguments) {
  OVRIN_TEST_DATABASE(tdb);
  tdb.Exec({"CREATE TABLE modelo (id INT PRIMARY KEY)"});
  testing::TempDir dir;
  const std::string data = dir.path() + "/dados";
  // Takes the arguments by value because it puts the program's path in front of them. If the
  // program can't be run, the failure is noted and an empty result returned, so the checks after
  // it still have something to read.
  auto hub = [&](std::vector<std::string> args) {
    args.insert(args.begin(), Program("ovrinhub"));
    auto r = platform::RunCapture(args);
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::ProcessOutput{};
  };
  // Here the option follows the arguments, and in the pause below it stands before the shop's
  // number; both must be read alike.
  auto added = hub({"add-shop", "3", "Loja X", "-data", data});
  EXPECT_EQ(added.exit_code, 0) << added.output;
  EXPECT_NE(added.output.find("Loja 3 (Loja X) cadastrada."), std::string::npos) << added.output;
  EXPECT_EQ(hub({"pause", "-data", data, "3"}).exit_code, 0);
  const auto spec = tdb.spec();
  // The password reaches the import through the environment and is removed right after, so the
  // later runs don't inherit it.
  platform::SetEnv("OVRINHUB_TEMPLATE_PASSWORD", spec.password);
  auto imported = hub({"import", "3", "-from-host", spec.host, "-from-port", std::to_string(spec.port), "-from-user",
                       spec.user, "-from-database", spec.database, "-data", data});
  platform::UnsetEnv("OVRINHUB_TEMPLATE_PASSWORD");
  EXPECT_EQ(imported.exit_code, 0) << imported.output;
  EXPECT_NE(imported.output.find("1 tabela(s)"), std::string::npos) << imported.output;
  auto status = hub({"status", "-data", data, "-json"});
  // Shows that the pause with its option first took effect on shop 3, beyond merely ending with 0.
  EXPECT_NE(status.output.find(R"("pausada": true)"), std::string::npos) << status.output;

  // Exit code 2 stands for a command line that can't be understood and 1 for a command that was
  // understood but refused. Ports run from 0 to 65535, so 70000 and -1 fall outside on either
  // side. The serve cases must be refused at the start, since an accepted one would go on serving
  // instead of ending.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* said;
  } refused[] = {
      {{"pause", "-data", data}, 2, "número de argumentos errado"},
      {{"pause", "x3", "-data", data}, 2, "código de loja inválido: x3"},
      {{"serve", "-data", data, "-listen", "127.0.0.1:70000"}, 1, "endereço inválido em -listen"},
      {{"serve", "-data", data, "-listen", "127.0.0.1:-1"}, 1, "endereço inválido em -listen"},
      {{"status", "-data", dir.path() + "/outra"}, 1, "nenhum armazenamento em "},
      {{"serve", "-data", data, "-listen", "127.0.0.1:0", "-admin-listen", "0.0.0.0:0"}, 1,
       "-admin-listen fora do loopback exige -cert e -key (ou -admin-behind-tls-proxy, atrás de um proxy com TLS)"},
  };
  for (const auto& c : refused) {
    auto r = hub(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.said;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
  }

  // Help, of the whole and of each command, in Portuguese and with the exit codes.
  struct Help {
    std::vector<std::string> args;
    std::vector<const char*> says;
  } helps[] = {
      {{"help"}, {"Uso: ovrinhub COMANDO", "help [COMANDO]", "Códigos de saída: 0 feito"}},
      {{"help", "import"}, {"ovrinhub import: importa a estrutura", "  -from-port número\n", "(padrão 3306)",
                            "Códigos de saída:\n  0  feito\n"}},
      {{"serve", "-h"}, {"ovrinhub serve: atende o serviço web", "  -listen texto\n", "  2  linha de comando inválida"}},
  };
  for (const auto& h : helps) {
    auto r = hub(h.args);
    EXPECT_EQ(r.exit_code, 0) << h.args[0];
    for (const char* said : h.says) EXPECT_NE(r.output.find(said), std::string::npos) << said << ":\n" << r.output;
    // Asking for help in either form must not be taken for an unknown command or option, even if
    // the help text were printed as well.
    EXPECT_EQ(r.output.find("desconhecido"), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace ovrin
