// Two real applications' databases (Sakila 1.5, Open Source Point of Sale 3.3, kept outside the
// project) through the agent's whole cycle: the setup, the application's own statements of every
// kind, passes and verifications, then a restore into an empty database. The agent must change
// nothing of the application's (no column, no row its triggers write), and the copy must be the
// shop, cell by cell.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "hub/admin/admin.h"
#include "hub/admin/template_import.h"
#include "logx/logx.h"
#include "hub/calls/service.h"
#include "hub/store/store.h"
#include "tests/support/hubrun.h"
#include "tests/support/realschema.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace ovrin {
namespace {

using testing::RunProgram;

// Every table of the application (the agent's own left out), each as TableRows ordered by its
// primary key, or by all its columns when it has none.
std::map<std::string, std::vector<std::string>> Snapshot(testing::TestDatabase& d) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& table : d.Column("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                    "AND TABLE_TYPE = 'BASE TABLE' AND TABLE_NAME NOT LIKE 'sinc\\_%'")) {
    auto key = d.Column(fmt::format(
        "SELECT CONCAT('`', COLUMN_NAME, '`') FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = '{}' AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION",
        table));
    std::string order;
    for (const auto& k : key) order += (order.empty() ? "" : ", ") + k;
    out[table] = testing::TableRows(d, table, order.empty() ? "1" : order);
    if (key.empty()) std::sort(out[table].begin(), out[table].end());
  }
  return out;
}

// The tables whose rows differ between two snapshots, each with its row counts.
std::vector<std::string> Differences(const std::map<std::string, std::vector<std::string>>& a,
                                     const std::map<std::string, std::vector<std::string>>& b) {
  std::vector<std::string> out;
  for (const auto& [table, rows] : a) {
    auto it = b.find(table);
    if (it == b.end()) {
      out.push_back(table + " (ausente)");
    } else if (it->second != rows) {
      out.push_back(fmt::format("{} ({} / {} linhas)", table, rows.size(), it->second.size()));
    }
  }
  for (const auto& [table, rows] : b) {
    if (!a.contains(table)) out.push_back(table + " (a mais)");
  }
  return out;
}

// What a real application's test does, with its own writes per cycle.
struct Application {
  std::vector<std::string> scripts;  // files of the real schemas, loaded in order
  std::vector<std::string> schema{};  // statements of the application's own run after them
  // The application's statements of cycle `i`, as its own software would send them.
  std::function<std::vector<std::string>(int)> writes;
  // Lines the setup's log must hold (the application's triggers it guarded).
  std::vector<std::string> setup_says{};
  // Tables the copy lacks, as the support desk is told.
  std::set<std::string> not_restored{};
};

void Cycle(const Application& app, int cycles) {
  auto hub = testing::SQLiteHub::Start();
  ASSERT_TRUE(hub);
  OVRIN_TEST_DATABASE(a);
  OVRIN_TEST_DATABASE(b);
  for (const auto& file : app.scripts) {
    auto script = testing::RealSchemaScript(file);
    ASSERT_TRUE(script.has_value()) << script.error().message();
    auto loaded = testing::RunScript(a.session(), *script);
    ASSERT_TRUE(loaded.has_value()) << file << ": " << loaded.error().message();
  }
  for (const auto& sql : app.schema) a.Exec({sql});
  ASSERT_TRUE(hub->store().AddShop(hub::store::Shop{7, "Loja", hub::calls::HashToken(testing::kKitToken), false}).has_value());
  std::vector<std::string> skipped;
  auto structure = hub::admin::ReadTemplateDatabase(a.session(), &skipped);
  ASSERT_TRUE(structure.has_value()) << structure.error().message();
  ASSERT_TRUE(hub->store().SetStructure(7, *structure).has_value());

  testing::TempDir dir;
  const std::string kit = testing::WriteKit(dir, "a", a, hub->base());
  const auto before = Snapshot(a);
  ASSERT_EQ(RunProgram("ovrinprep", {"-workdir", kit}), 0);
  EXPECT_EQ(Differences(before, Snapshot(a)), std::vector<std::string>{}) << "the setup changed the application's data";
  const std::string setup_log = testing::ReadFile(
      kit + "/log/" + logx::DailyFileName("Log_Sync_Atualiza_Tabelas_", std::chrono::system_clock::now()));
  for (const auto& line : app.setup_says) EXPECT_NE(setup_log.find(line), std::string::npos) << line;
  ASSERT_EQ(RunProgram("ovrinpush", {"-workdir", kit}), 0);
  EXPECT_EQ(Differences(before, Snapshot(a)), std::vector<std::string>{}) << "the first pass changed the application's data";

  for (int i = 1; i <= cycles; ++i) {
    SCOPED_TRACE(fmt::format("ciclo {}", i));
    for (const auto& sql : app.writes(i)) {
      auto r = a.session().Exec(sql);
      ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
    }
    const auto written = Snapshot(a);
    ASSERT_EQ(RunProgram("ovrinpush", {"-workdir", kit}), 0);
    // What the plain pass compared (the tables a trigger could not mark) is repaired by it: the
    // full comparison after it finds nothing.
    const size_t seen = testing::VerificationLog(kit).size();
    ASSERT_EQ(RunProgram("ovrinpush", {"-workdir", kit, "-verificar"}), 0);
    const std::string said = testing::VerificationLog(kit).substr(seen);
    for (size_t at = said.find("diferente(s)"); at != std::string::npos; at = said.find("diferente(s)", at + 1)) {
      const size_t start = said.rfind('\n', at) + 1;
      ADD_FAILURE() << "the passes alone keep the copy equal: " << said.substr(start, said.find('\n', at) - start);
    }

    EXPECT_EQ(Differences(written, Snapshot(a)), std::vector<std::string>{}) << "the agent changed the application's data";
  }

  // The support desk is told of every table the copy lacks.
  auto state = hub::admin::LoadShopState(hub->store(), 7);
  ASSERT_TRUE(state.has_value() && state->has_value());
  std::set<std::string> told;
  for (const auto& t : (*state)->report.tabelas_fora) told.insert(t.tabela);
  EXPECT_EQ(told, app.not_restored);
  EXPECT_TRUE(app.not_restored.empty() || (*state)->problem);

  const std::string kit_b = testing::WriteKit(dir, "b", b, hub->base());
  ASSERT_EQ(RunProgram("ovrinfetch", {"-console", "-workdir", kit_b}), 0);
  auto shop = Snapshot(a), restored = Snapshot(b);
  for (const auto& t : app.not_restored) {
    shop.erase(t);
    restored.erase(t);
  }
  EXPECT_EQ(Differences(shop, restored), std::vector<std::string>{});
  for (const auto& [table, rows] : shop) EXPECT_EQ(rows, restored[table]) << table;
}

TEST(RealSchema, Sakila) {
  Application sakila;
  sakila.scripts = {"sakila-schema.sql", "sakila-data.sql"};
  // An archive table, and what shop software adds to such a schema: a version bumped on every
  // update of a customer and an audit row written for it.
  sakila.schema = {"CREATE TABLE actor_arquivo LIKE actor",
                   "ALTER TABLE customer ADD COLUMN versao INT NOT NULL DEFAULT 1",
                   "CREATE TABLE auditoria (id INT AUTO_INCREMENT PRIMARY KEY, customer_id SMALLINT UNSIGNED, "
                   "quando TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6))",
                   "CREATE TRIGGER customer_versao BEFORE UPDATE ON customer FOR EACH ROW SET NEW.versao = OLD.versao + 1",
                   "CREATE TRIGGER customer_auditoria AFTER UPDATE ON customer FOR EACH ROW INSERT INTO auditoria "
                   "(customer_id) VALUES (NEW.customer_id)"};
  sakila.setup_says = {"[film] trigger da aplicação AFTER UPDATE = upd_film protegido das atualizações do agente",
                       "[customer] trigger da aplicação BEFORE UPDATE = customer_versao protegido das atualizações do agente",
                       "[customer] trigger da aplicação AFTER UPDATE = customer_auditoria protegido das atualizações do "
                       "agente"};
  sakila.writes = [](int i) -> std::vector<std::string> {
    return {
        // Without a column list, as its own data file writes, and copied whole into an archive.
        fmt::format("INSERT INTO actor VALUES (NULL, 'JOÃO {}', 'CONCEIÇÃO', NOW())", i),
        fmt::format("INSERT INTO category VALUES (NULL, 'Categoria {}', NOW())", i),
        fmt::format("INSERT INTO actor_arquivo SELECT * FROM actor WHERE actor_id = {}", i),
        // Its triggers: a new film (ins_film), a title changed (upd_film), a film gone (del_film).
        fmt::format("INSERT INTO film (title, description, language_id, rental_duration, rental_rate, length, "
                    "replacement_cost, rating, special_features) VALUES ('FILME {}', 'Uma história', 1, 3, 2.99, "
                    "90, 19.99, 'PG', 'Trailers,Deleted Scenes')",
                    i),
        fmt::format("UPDATE film SET title = CONCAT(title, ' II'), rental_rate = rental_rate + 0.01 WHERE film_id = {}",
                    i),
        fmt::format("DELETE FROM film WHERE title = 'FILME {}'", i - 1),
        // A customer and a payment (BEFORE INSERT triggers set their dates), a rental returned.
        fmt::format("INSERT INTO customer (store_id, first_name, last_name, email, address_id, active) VALUES (1, "
                    "'MARIA {}', 'DA SILVA', NULL, {}, 1)",
                    i, i + 1),
        fmt::format("INSERT INTO payment (customer_id, staff_id, rental_id, amount, payment_date) VALUES ({}, 1, NULL, "
                    "9.99, NOW())",
                    i),
        fmt::format("UPDATE rental SET return_date = '2006-02-15 10:00:00' WHERE rental_id = {}", i * 11),
        fmt::format("UPDATE customer SET email = 'cliente{0}@exemplo.com.br' WHERE customer_id = {0}", i + 5),
        // Cascades: a city whose key changes while the statement reads its addresses, a country
        // whose key changes, a payment deleted through its rental.
        fmt::format("UPDATE city SET city_id = city_id + 1000 WHERE city_id = (SELECT MIN(city_id) FROM address WHERE "
                    "address_id = {})",
                    i + 20),
        fmt::format("UPDATE country SET country_id = country_id + 500 WHERE country_id = {}", i + 30),
        fmt::format("DELETE FROM payment WHERE rental_id IN (SELECT rental_id FROM rental WHERE rental_id = {})", i * 13),
        fmt::format("UPDATE address SET phone = '', address2 = NULL WHERE address_id = {}", i + 40),
    };
  };
  Cycle(sakila, 10);
}

TEST(RealSchema, OpenSourcePointOfSale) {
  Application ospos;
  ospos.scripts = {"ospos-pos.sql"};
  ospos.writes = [](int i) -> std::vector<std::string> {
    std::vector<std::string> out = {
        fmt::format("INSERT INTO ospos_people VALUES ('José {0}', 'Araújo', 1, '81 9999-{0:04d}', 'jose{0}@example.com', "
                    "'Rua das Flores, {0}', '', 'Recife', 'PE', '50000-000', 'Brasil', 'cliente desde {0}', NULL)",
                    i),
        "INSERT INTO ospos_customers (person_id, company_name, account_number, taxable, tax_id, sales_tax_code_id, "
        "discount, discount_type, package_id, points, deleted, date, employee_id, consent) SELECT MAX(person_id), "
        "'Padaria Pão Quente', NULL, 1, '', NULL, 0, 0, NULL, NULL, 0, NOW(), 1, 1 FROM ospos_people",
        fmt::format("INSERT INTO ospos_items (name, category, supplier_id, item_number, description, cost_price, "
                    "unit_price, allow_alt_description, is_serialized) VALUES ('Café {0}', 'Bebidas', NULL, 'EAN{0}', "
                    "'Café torrado 500 g', 10.50, 15.90, 0, 0)",
                    i),
        "INSERT INTO ospos_item_quantities SELECT MAX(item_id), 1, 10 FROM ospos_items",
        "INSERT INTO ospos_items_taxes SELECT MAX(item_id), 'ICMS', 18.000 FROM ospos_items",
        fmt::format("UPDATE ospos_items SET unit_price = unit_price + 1, description = 'Preço {}' WHERE item_id = 1", i),
        fmt::format("UPDATE ospos_app_config SET value = 'Loja {}' WHERE `key` = 'company'", i),
        "INSERT INTO ospos_sales (sale_time, customer_id, employee_id, comment, invoice_number, quote_number, "
        "sale_status, dinner_table_id, work_order_number, sale_type) VALUES (NOW(), NULL, 1, 'venda', NULL, NULL, 0, "
        "NULL, NULL, 0)",
        "INSERT INTO ospos_sales_items (sale_id, item_id, description, serialnumber, line, quantity_purchased, "
        "item_cost_price, item_unit_price, discount, discount_type, item_location, print_option) SELECT MAX(sale_id), 1, "
        "'Café', '', 1, 2.000, 10.50, 15.90, 0, 0, 1, 0 FROM ospos_sales",
        "INSERT INTO ospos_sales_payments (sale_id, payment_type, payment_amount, cash_refund, employee_id, "
        "payment_time, reference_code) SELECT MAX(sale_id), 'Dinheiro', 31.80, 0, 1, NOW(), '' FROM ospos_sales",
    };
    // Its tables without a primary key: a login's session, gone at the next; a migration run.
    out.push_back(fmt::format("INSERT INTO ospos_sessions VALUES ('sessao{0}', '10.0.0.{0}', {0}, X'00FF{0:02X}')", i));
    out.push_back(fmt::format("DELETE FROM ospos_sessions WHERE id = 'sessao{}'", i - 1));
    if (i % 3 == 0) out.push_back(fmt::format("INSERT INTO ospos_migrations VALUES (2022010100000{})", i));
    // Items deleted, with their taxes by the cascade.
    if (i > 2) {
      out.push_back(fmt::format("DELETE q FROM ospos_item_quantities q JOIN ospos_items i ON i.item_id = q.item_id WHERE "
                                "i.name = 'Café {}'",
                                i - 2));
      out.push_back(fmt::format("DELETE FROM ospos_items WHERE name = 'Café {}' AND item_id NOT IN (SELECT item_id FROM "
                                "ospos_sales_items)",
                                i - 2));
    }
    return out;
  };
  Cycle(ospos, 10);
}

TEST(SplitScript, DelimitersQuotesAndComments) {
  EXPECT_EQ(testing::SplitScript("SELECT ';'; -- a;b\nSELECT 1 /* ; */;\nDELIMITER ;;\nCREATE x BEGIN a; b; END;;\n"
                                 "DELIMITER ;\n  \nSELECT `a;b`"),
            (std::vector<std::string>{"SELECT ';'", "-- a;b\nSELECT 1 /* ; */", "CREATE x BEGIN a; b; END",
                                      "SELECT `a;b`"}));
}

}  // namespace
}  // namespace ovrin
