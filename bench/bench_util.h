#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/session.h"
#include "tests/support/testdb.h"

// What the benchmarks share: times in milliseconds, medians, statements that must succeed.
namespace ovrin::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `sql` or ends the benchmark with the server's error.
inline void Must(db::Session& s, const std::string& sql) {
  if (auto r = s.Exec(sql); !r) {
    std::fprintf(stderr, "%s\n-> %s\n", sql.c_str(), r.error().message().c_str());
    std::exit(1);
  }
}

// The private server of scripts/testdb and a database of its own on it; ends the benchmark with
// code 2 when the server's variables are missing, 1 when the database cannot be made.
struct BenchDatabase {
  db::ConnSpec server;
  testing::TestDatabase tdb;
};
inline BenchDatabase OpenBenchDatabase() {
  auto server = testing::ServerSpec();
  if (!server) {
    std::fprintf(stderr, "OVRIN_TEST_DB_* not set: run bench/run\n");
    std::exit(2);
  }
  auto tdb = testing::TestDatabase::Create();
  if (!tdb) std::exit(1);
  return {std::move(*server), std::move(*tdb)};
}

// The benchmarks' shop table, under the name given: the push benchmark's 15 column kinds.
constexpr const char* kShopTable =
    "CREATE TABLE {} (id INT PRIMARY KEY, loja INT, caixa SMALLINT, cliente INT, qtd INT, "
    "total DECIMAL(12,2), desconto DECIMAL(12,2), produto VARCHAR(80), obs VARCHAR(120), "
    "vendido_em DATETIME, cancelado_em DATETIME NULL, assinatura BLOB, "
    "sinc_status TINYINT NOT NULL DEFAULT 0, sinc_criado_em DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "sinc_erro_msg VARCHAR(500) NULL)";

// Fills `table` (of kShopTable) with rows 1 to `rows` of the push benchmark's kinds of value.
inline std::string ShopRows(const std::string& table, int rows) {
  return "INSERT INTO " + table +
         " (id, loja, caixa, cliente, qtd, total, desconto, produto, obs, vendido_em, "
         "cancelado_em, assinatura) SELECT seq, 12, seq % 8, seq * 7, seq % 13, seq * 3.75, seq % 5, "
         "CONCAT('Pão de queijo promoção nº ', seq), IF(seq % 3 = 0, 'Cliente pediu nota fiscal "
         "paulista — sem açúcar', ''), '2024-05-31 18:02:07' + INTERVAL seq SECOND, "
         "IF(seq % 10 = 0, NULL, '2024-06-01 09:00:00'), UNHEX(SHA2(seq, 256)) FROM seq_1_to_" +
         std::to_string(rows);
}

}  // namespace ovrin::bench
