// Restore benchmark, against the private MariaDB server of scripts/testdb (OVRIN_TEST_DB_* in the
// environment) and a loopback page server that holds the web's copy in memory.
//
// 100,000 rows of the push benchmark's shop table (15 column kinds: DECIMAL, accented text,
// DATETIME, NULLs, a small BLOB) in pages of 5,000, into an empty local table: rows per second of
// the whole run, the split between waiting for pages, decoding and writing, the run's peak memory;
// and the anchor: the mariadb command-line client running the same rows as 100-row
// "INSERT ... ON DUPLICATE KEY UPDATE" statements from a file into an empty copy of the table.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/json.h"
#include "base/rawjson.h"
#include "bench/bench_util.h"
#include "cipher/cipher.h"
#include "config/config.h"
#include "httpclient/httpclient.h"
#include "platform/process.h"
#include "syncpull/runner.h"
#include "syncpull/upsert.h"
#include "tests/support/page_server.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

using namespace ovrin;
using base::RawJson;
using bench::Clock;
using bench::Median;
using bench::Ms;
using bench::Must;

namespace {

constexpr int kRows = 100000;
constexpr int kPage = 5000;
constexpr int kRuns = 5;

// The database server's processor time so far, in milliseconds (0 when it cannot be read: a
// server on another machine).
double ServerCpuMs(db::Session& s) {
  auto r = s.Query("SELECT @@pid_file");
  if (!r || r->rows.empty()) return 0;
  std::ifstream pid_file(r->rows[0][0].bytes);
  std::string pid;
  std::getline(pid_file, pid);
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User and system time of a usage record, in milliseconds.
double CpuMs(const struct rusage& u) {
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Runs the restore program once, from the beginning, on the kit folder `kit`; raises `peak_mib` to
// its high-water mark of memory, read while it runs (the system's count for a child would include
// this benchmark's pages that the fork shared with it). Returns its exit code (-1: killed).
int RunFetch(const std::string& kit, double& peak_mib, struct rusage& use) {
  const std::string program = std::string(OVRIN_BIN_DIR) + "/ovrinfetch";
  std::fflush(nullptr);  // the child would write this process's pending output again
  pid_t child = fork();
  if (child == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(1);
    execl(program.c_str(), program.c_str(), "-console", "-fresh", "-workdir", kit.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  while (wait4(child, &status, WNOHANG, &use) == 0) {
    std::ifstream proc("/proc/" + std::to_string(child) + "/status");
    std::string first;
    std::getline(proc, first);
    if (first.find("ovrinfetch") == std::string::npos) continue;  // not yet the program
    for (std::string line; std::getline(proc, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peak_mib = std::max(peak_mib, std::stod(line.substr(6)) / 1024.0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One page of `answer`, whatever was asked, for table `table` made by `create_sql`: the restore
// program's peak memory. Returns -1 when the restore failed.
double OnePagePeak(testing::TestDatabase& tdb, const std::string& table, const std::string& create_sql,
                   const std::string& answer) {
  testing::FakeWeb web;
  web.StopRecording();
  web.ServeUncompressed();
  web.Always("/api/v1/ping", testing::Answer{200, R"({"pong":true})"});
  std::string schema = R"({"ok":true,"schemas":[{"table":")" + table + R"(","primary_keys":["id"],"create_sql":)";
  base::AppendJSONString(schema, create_sql);
  web.Always("/api/v1/sync/pull/schema", testing::Answer{200, schema + "}]}"});
  web.Always("/api/v1/sync/pull", testing::Answer{200, answer});
  testing::TempDir kit;
  kit.Write("config.json", fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":1,)"
                                       R"("empresa_sync_token":"t"}},"batch_limit":5}})",
                                       tdb.LocalPDOJSON(), web.base()));
  Must(tdb.session(), "DROP TABLE IF EXISTS " + table);
  double peak = 0;
  struct rusage use {};
  if (RunFetch(kit.path(), peak, use) != 0) return -1;
  return peak;
}

// The web's copy, as the push would have sent it.
std::vector<RawJson> SourceRows() {
  std::vector<RawJson> rows;
  rows.reserve(kRows);
  for (int i = 1; i <= kRows; ++i) {
    RawJson r = RawJson::Object();
    auto n = [](int64_t v) { return RawJson::Number(std::to_string(v)); };
    r.members = {
        {"id", n(i)},
        {"loja", n(12)},
        {"caixa", n(i % 8)},
        {"cliente", n(i * 7)},
        {"qtd", n(i % 13)},
        {"total", RawJson::String(fmt::format("{}.{:02d}", i * 3 + i / 4, (i * 75) % 100))},
        {"desconto", RawJson::String(fmt::format("{}.00", i % 5))},
        {"produto", RawJson::String(fmt::format("Pão de queijo promoção nº {}", i))},
        {"obs", RawJson::String(i % 3 == 0 ? "Cliente pediu nota fiscal paulista — sem açúcar" : "")},
        {"vendido_em",
         RawJson::String(fmt::format("2024-06-{:02d} {:02d}:{:02d}:07", 1 + i % 28, i % 24, i % 60))},
        {"cancelado_em", i % 10 == 0 ? RawJson{} : RawJson::String("2024-06-01 09:00:00")},
        {"assinatura",
         RawJson::String("$SYNC$B64$" + cipher::Base64Encode(cipher::Sha256(std::to_string(i))))},
        {"sinc_status", n(1)},
        {"sinc_criado_em", RawJson::String("2024-06-01 00:00:00")},
        {"sinc_erro_msg", RawJson{}}};
    rows.push_back(std::move(r));
  }
  return rows;
}

// A value as SQL literal text, for the anchor's file.
std::string Literal(const RawJson& v) {
  if (v.kind == RawJson::Kind::kNull) return "NULL";
  if (v.kind == RawJson::Kind::kNumber) return v.text;
  if (v.text.rfind("$SYNC$B64$", 0) == 0) {
    std::string hex = "X'";
    const std::string bytes = cipher::Base64Decode(v.text.substr(10)).value_or("");
    for (unsigned char c : bytes) hex += fmt::format("{:02X}", c);
    return hex + "'";
  }
  std::string out = "'";
  for (char c : v.text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

int main() {
  bench::BenchDatabase bench_db = bench::OpenBenchDatabase();
  const db::ConnSpec* server = &bench_db.server;
  testing::TestDatabase* tdb = &bench_db.tdb;
  auto& s = tdb->session();

  testing::FakeWeb web;
  web.StopRecording();
  web.ServeUncompressed();
  const std::vector<RawJson> rows = SourceRows();
  testing::PageServer pages(web, {{"vendas", {"id"}, fmt::format(bench::kShopTable, "vendas"), rows}});
  testing::TempDir kit;
  kit.Write("config.json", fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":1,)"
                                       R"("empresa_sync_token":"t"}},"batch_limit":{}}})",
                                       tdb->LocalPDOJSON(), web.base(), kPage));
  auto cfg = config::Load(kit.path());
  if (!cfg) return 1;

  // Anchor: the mariadb client with the same rows as 100-row statements from a file, run after
  // each counted run of the program, so that both see the machine in the same state.
  testing::TempDir tmp;
  std::string sql;
  for (int start = 0; start < kRows; start += 100) {
    sql +=
        "INSERT INTO vendas_anchor "
        "(id,loja,caixa,cliente,qtd,total,desconto,produto,obs,vendido_em,cancelado_em,"
        "assinatura) VALUES ";
    for (int i = start; i < start + 100; ++i) {
      if (i > start) sql += ',';
      sql += '(';
      bool first = true;
      for (const auto& [name, value] : rows[static_cast<size_t>(i)].members) {
        if (name.rfind("sinc_", 0) == 0) continue;
        if (!first) sql += ',';
        first = false;
        sql += Literal(value);
      }
      sql += ')';
    }
    sql +=
        " ON DUPLICATE KEY UPDATE "
        "loja=VALUES(loja),caixa=VALUES(caixa),cliente=VALUES(cliente),qtd=VALUES(qtd),"
        "total=VALUES(total),desconto=VALUES(desconto),produto=VALUES(produto),obs=VALUES(obs),"
        "vendido_em=VALUES(vendido_em),cancelado_em=VALUES(cancelado_em),assinatura=VALUES(assinatura);\n";
  }
  const std::string file = tmp.Write("anchor.sql", sql);

  std::vector<double> anchor_ms, anchor_db_cpu_ms;
  auto anchor_once = [&]() -> bool {
    Must(s, "DROP TABLE IF EXISTS vendas_anchor");
    Must(s, fmt::format(bench::kShopTable, "vendas_anchor"));
    const double db0 = ServerCpuMs(s);
    auto t0 = Clock::now();
    auto r = platform::RunCapture({"sh", "-c", "exec \"$@\" < \"$0\"", file, "mariadb", "--no-defaults", "-h",
                                   server->host, "-P", std::to_string(server->port), "-u", server->user,
                                   "-p" + server->password, tdb->name()});
    anchor_ms.push_back(Ms(Clock::now() - t0));
    anchor_db_cpu_ms.push_back(ServerCpuMs(s) - db0);
    if (!r || r->exit_code != 0) {
      std::fprintf(stderr, "anchor failed: %s\n", r ? r->output.c_str() : "");
      return false;
    }
    return true;
  };

  // Whole runs of the restore program into an empty table; its peak memory from the system. The
  // first run is not counted: it lets the page server write its answers once.
  std::vector<double> run_ms, run_cpu_ms, server_cpu_ms, db_cpu_ms;
  double peak_mib = 0;
  for (int i = -1; i < kRuns; ++i) {
    Must(s, "DROP TABLE IF EXISTS vendas");
    const double db0 = ServerCpuMs(s);
    auto t0 = Clock::now();
    struct rusage self0 {
    }, child_use{};
    getrusage(RUSAGE_SELF, &self0);
    const int status = RunFetch(kit.path(), peak_mib, child_use);
    const double ms = Ms(Clock::now() - t0);
    struct rusage self1 {};
    getrusage(RUSAGE_SELF, &self1);
    if (status != 0) {
      std::fprintf(stderr, "restore failed\n");
      return 1;
    }
    if (i < 0) continue;
    run_ms.push_back(ms);
    run_cpu_ms.push_back(CpuMs(child_use));
    server_cpu_ms.push_back(CpuMs(self1) - CpuMs(self0));
    db_cpu_ms.push_back(ServerCpuMs(s) - db0);
    if (!anchor_once()) return 1;
  }
  auto count = s.Query("SELECT COUNT(*) FROM vendas");
  if (!count || count->rows[0][0].i != kRows) return 1;

  // The same work step by step: waiting for the pages, decoding them (reading the answer into the
  // values to bind), writing them (the checks, then the statements).
  Must(s, "DROP TABLE IF EXISTS vendas");
  Must(s, fmt::format(bench::kShopTable, "vendas"));
  httpclient::Client client(std::chrono::minutes(15));
  const size_t max_packet = *syncpull::maxAllowedPacket(s);
  double wait_ms = 0, decode_ms = 0, write_ms = 0;
  std::string cursor = "null";
  for (int page = 0; page < kRows / kPage; ++page) {
    const std::string body = fmt::format(
        R"({{"cursor":{},"empresa_sync_token":"t","empresa_vok_codigo":1,"limit":{},"primary_key":"id",)"
        R"("sync_origem":"bench","table":"vendas"}})",
        cursor, kPage);
    auto t0 = Clock::now();
    auto reply = client.PostEncoded(web.base() + "/api/v1/sync/pull", body);
    auto t1 = Clock::now();
    auto parsed = webapi::decodePage(reply->body);
    auto t2 = Clock::now();
    if (!parsed) return 1;
    if (auto st = syncpull::writePreparedPage(
            s, "vendas", syncpull::preparePage("vendas", {"id"}, std::move(parsed->rows)), max_packet);
        !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    auto t3 = Clock::now();
    wait_ms += Ms(t1 - t0);
    decode_ms += Ms(t2 - t1);
    write_ms += Ms(t3 - t2);
    cursor = base::WriteRawJSON(parsed->next_cursor, true);
  }

  const double run = Median(run_ms), anchor = Median(anchor_ms);
  std::printf("restore, %d rows x 15 columns in pages of %d, into an empty table (median of %d)\n", kRows,
              kPage, kRuns);
  std::printf("  whole run           %8.1f ms   (%.0f rows/s)\n", run, kRows / (run / 1000));
  std::printf("  processor time: the program %.1f ms, the page server %.1f ms, the database server %.1f ms\n",
              Median(run_cpu_ms), Median(server_cpu_ms), Median(db_cpu_ms));
  std::printf("  split: waiting for pages %.1f ms, decoding %.1f ms, writing %.1f ms\n", wait_ms, decode_ms,
              write_ms);
  std::printf("  peak memory (run)   %8.1f MiB  (target <= 64)\n", peak_mib);
  std::printf(
      "anchor: mariadb client, 100-row INSERT ... ON DUPLICATE KEY UPDATE from a file: %.1f ms (%.0f "
      "rows/s)\n",
      anchor, kRows / (anchor / 1000));
  std::printf("  processor time of the database server %.1f ms\n", Median(anchor_db_cpu_ms));
  std::printf("  run rows/s / anchor rows/s %5.2f      (target >= 0.9)\n", anchor / run);

  // A service that answers a page of 5 rows with far more: the peak memory against the answer.
  const double idle = OnePagePeak(*tdb, "uma", "CREATE TABLE uma (id INT PRIMARY KEY)", R"({"ok":true,"rows":[{"id":1}]})");
  std::string tiny = R"({"ok":true,"rows":[)";
  for (int i = 1; tiny.size() < (40u << 20); ++i) tiny += fmt::format("{}{{\"id\":{}}}", i > 1 ? "," : "", i);
  tiny += "]}";
  const std::string cell = "$SYNC$B64$" + cipher::Base64Encode(std::string(100 * 1024, '\x5A'));
  std::string large = R"({"ok":true,"rows":[)";
  for (int i = 1; large.size() < (100u << 20); ++i) large += fmt::format("{}{{\"id\":{},\"f\":\"{}\"}}", i > 1 ? "," : "", i, cell);
  large += "]}";
  const double tiny_peak = OnePagePeak(*tdb, "miudas", "CREATE TABLE miudas (id INT PRIMARY KEY)", tiny);
  const double large_peak =
      OnePagePeak(*tdb, "grandes", "CREATE TABLE grandes (id INT PRIMARY KEY, f MEDIUMBLOB)", large);
  if (idle < 0 || tiny_peak < 0 || large_peak < 0) {
    std::fprintf(stderr, "a one-page restore failed\n");
    return 1;
  }
  std::printf("one page far larger than asked (5 rows asked); peak memory of the program, idle page %.1f MiB\n", idle);
  for (auto [name, bytes, peak] : {std::tuple{"tiny rows ({\"id\":N})", tiny.size(), tiny_peak},
                                   std::tuple{"100 KiB binary cells", large.size(), large_peak}}) {
    const double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf("  %-24s answer %6.1f MiB  peak %7.1f MiB  (peak - idle) / answer %4.2f  (target <= 3)\n", name,
                mib, peak, (peak - idle) / mib);
  }
  return 0;
}
