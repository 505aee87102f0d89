// End-to-end: a restore killed at random moments and started again until it ends, then compared
// with the web's copy row for row. OVRIN_CRASH_KILLS sets how many kills (a few by default; the
// script bench/restore-crash asks for many).
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include <fmt/format.h>

#include "cipher/cipher.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/page_server.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

namespace ovrin {
namespace {

using base::RawJson;

std::string Program(const std::string& name) {
  std::string dir = platform::GetEnv("OVRIN_TEST_BIN_DIR");
  return platform::JoinPath(dir.empty() ? "build/bin" : dir, name);
}

RawJson Row(std::vector<std::pair<std::string, RawJson>> members) {
  RawJson r = RawJson::Object();
  r.members = std::move(members);
  return r;
}
RawJson N(int64_t n) { return RawJson::Number(std::to_string(n)); }
RawJson S(std::string s) { return RawJson::String(std::move(s)); }

// The web's copy: an integer key (resumed from the local rows when the checkpoint lacks it), a
// composite key and a binary key with blobs.
// `scale` grows the copy with the number of kills, so that each kill lands in the middle of the work.
std::vector<testing::SourceTable> Source(int scale) {
  testing::SourceTable vendas{
      "vendas",
      {"id"},
      "CREATE TABLE vendas (id INT PRIMARY KEY, total DECIMAL(12,2), nome VARCHAR(40), "
      "quando DATETIME, nada INT)",
      {}};
  for (int i = 1; i <= 60 * scale; ++i) {
    vendas.rows.push_back(Row({{"id", N(i * 3)},
                               {"total", S(fmt::format("{}.{:02d}", i * 7, i % 100))},
                               {"nome", S(fmt::format("Pão nº {} 😀", i))},
                               {"quando", S(fmt::format("2024-05-{:02d} 10:00:{:02d}", 1 + i % 28, i % 60))},
                               {"nada", i % 5 == 0 ? RawJson{} : N(i)}}));
  }
  testing::SourceTable itens{
      "itens",
      {"pedido", "item"},
      "CREATE TABLE itens (pedido INT, item INT, qtd BIGINT, PRIMARY KEY (pedido, item))",
      {}};
  for (int p = 1; p <= 10 * scale; ++p) {
    for (int i = 1; i <= 4; ++i) {
      itens.rows.push_back(Row({{"pedido", N(p)}, {"item", N(i)}, {"qtd", N(9007199254740993LL + p * i)}}));
    }
  }
  testing::SourceTable anexos{
      "anexos", {"k"}, "CREATE TABLE anexos (k BINARY(4) PRIMARY KEY, dados BLOB)", {}};
  for (int i = 0; i < 20 * scale; ++i) {
    // Distinct keys in byte order, with a zero byte and bytes above 127 in them.
    const std::string k = {static_cast<char>(0), static_cast<char>(i / 256), static_cast<char>(i % 256),
                           static_cast<char>(255 - i % 256)};
    std::string dados(static_cast<size_t>(200 + i % 50), static_cast<char>(i));
    anexos.rows.push_back(Row({{"k", S("$SYNC$B64$" + cipher::Base64Encode(k))},
                               {"dados", S("$SYNC$B64$" + cipher::Base64Encode(dados))}}));
  }
  return {vendas, itens, anexos};
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// The rows the local database must hold at the end, in the text of the comparison queries.
std::vector<std::string> Expected(const testing::SourceTable& t) {
  std::vector<std::string> out;
  for (const auto& row : t.rows) {
    std::string line;
    for (const auto& [name, value] : row.members) {
      if (!line.empty()) line += '|';
      if (value.kind == RawJson::Kind::kNull) {
        line += "NULL";
      } else if (value.text.rfind("$SYNC$B64$", 0) == 0) {
        line += Hex(*cipher::Base64Decode(value.text.substr(10)));
      } else {
        line += value.text;
      }
    }
    out.push_back(line);
  }
  return out;
}

const char* kCompare[] = {
    "SELECT CONCAT_WS('|', id, total, nome, quando, IFNULL(nada, 'NULL')) FROM vendas ORDER BY id",
    "SELECT CONCAT_WS('|', pedido, item, qtd) FROM itens ORDER BY pedido, item",
    "SELECT CONCAT(HEX(k), '|', HEX(dados)) FROM anexos ORDER BY k",
};

TEST(RestoreCrash, KilledAtRandomMomentsItFinishesAndEqualsTheSource) {
  OVRIN_TEST_DATABASE(tdb);
  const std::string kills_text = platform::GetEnv("OVRIN_CRASH_KILLS");
  const int kills = kills_text.empty() ? 4 : std::stoi(kills_text);
  const auto source = Source(std::max(kills, 4));
  testing::FakeWeb web;
  web.StopRecording();
  testing::PageServer server(web, source, std::chrono::milliseconds(15));
  testing::TempDir kit;
  kit.Write("config.json", fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":1,)"
                                       R"("empresa_sync_token":"t"}},"batch_limit":15}})",
                                       tdb.LocalPDOJSON(), web.base()));
  std::mt19937 rng(std::random_device{}());
  int killed = 0, runs = 0, continued = 0, could_continue = 0;
  while (true) {
    const std::string out = kit.file(fmt::format("run-{}.txt", runs));
    // Rows already written, or a checkpoint: the run must continue from them, not start over.
    int64_t written = 0;
    for (const char* t : {"vendas", "itens", "anexos"}) {
      auto n = tdb.session().Query(fmt::format("SELECT COUNT(*) FROM {}", t));
      if (n) written += n->rows[0][0].i;
    }
    const bool something_to_continue =
        written > 0 || platform::ReadFile(kit.file("log/pull-checkpoint.json")).has_value();
    auto child = platform::Child::Start({Program("ovrinfetch"), "-console", "-workdir", kit.path()}, out);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    ++runs;
    if (killed < kills) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 900)(rng)));
      child->Kill();
    }
    auto code = child->Wait();
    ASSERT_TRUE(code.has_value());
    const std::string said = platform::ReadFile(out).value_or("");
    // A run killed before it reached the data had no chance to say where it continues from.
    if (something_to_continue && said.find("Importando dados de") != std::string::npos) {
      ++could_continue;
      if (said.find("Checkpoint encontrado") != std::string::npos ||
          said.find("Retomando do MySQL local") != std::string::npos) {
        ++continued;
      }
    }
    if (*code == -1) {
      ++killed;
      continue;
    }
    if (*code == 0) break;
    ASSERT_LT(runs, kills + 10) << "the restore keeps failing:\n" << said;
  }
  EXPECT_EQ(continued, could_continue) << "a run after a kill started over instead of continuing";
  for (size_t i = 0; i < source.size(); ++i) {
    auto rs = tdb.session().Query(kCompare[i]);
    ASSERT_TRUE(rs.has_value()) << rs.error().message();
    std::vector<std::string> local;
    for (const auto& r : rs->rows) local.push_back(r[0].bytes);
    const std::vector<std::string> expected = Expected(source[i]);
    EXPECT_EQ(local.size(), expected.size()) << source[i].name;
    size_t differ = 0;
    while (differ < std::min(local.size(), expected.size()) && local[differ] == expected[differ]) ++differ;
    EXPECT_TRUE(local == expected) << source[i].name << ": first difference at row " << differ
                                   << "\nlocal:    "
                                   << (differ < local.size() ? local[differ].substr(0, 120) : "(none)")
                                   << "\nexpected: "
                                   << (differ < expected.size() ? expected[differ].substr(0, 120) : "(none)");
  }
  std::printf("restore crash test: %d kill(s) in %d run(s); %d of %d runs that found work done continued it\n",
              killed, runs, continued, could_continue);
}

}  // namespace
}  // namespace ovrin
