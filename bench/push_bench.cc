// Push pass benchmark and lost-update probe, against the private MariaDB server of scripts/testdb
// (OVRIN_TEST_DB_* in the environment) and a loopback receiver that answers {"ok":true}.
//
//   push_bench            5,000 pending rows of a realistic shop table: median pass time, rows
//                         per second, the split between reading, encoding, posting and marking,
//                         the pass's peak memory, and the anchor (mariadb client + curl + mariadb
//                         client doing the same work); then the same pass over a table of
//                         1,000,000 rows of which 5,000 are pending (with the pending-rows index
//                         the setup adds); then 300 empty tables found by discovery.
//   push_bench --probe    a writer that inserts rows and updates each within 300 ms while passes
//                         run back to back; counts updates that never reached the receiver.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "bench/bench_util.h"
#include "config/config.h"
#include "db/session.h"
#include "httpclient/httpclient.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "schemadiscover/schemadiscover.h"
#include "setupsync/setupsync.h"
#include "syncrun/mark.h"
#include "syncrun/runner.h"
#include "webapi/bodies.h"
#include "tracking/tracking.h"
#include "tests/support/tempdir.h"
#include "tests/support/testdb.h"

using namespace ovrin;
using bench::Clock;
using bench::Median;
using bench::Ms;
using bench::Must;

namespace {

// Loopback receiver that never answers "Expect: 100-continue" and records the rows it got. It
// closes each connection after its answer: its library serves a large POST on a kept-alive
// connection about 40 ms late, which a real service does not (ovrinhub answers the same on a new
// connection and on a kept one), and the anchor's curl opens a new connection too.
struct Receiver {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::map<std::string, std::string> last_v;  // id -> last "v" received (probe)
  bool record = false;
  std::atomic<bool> deletes{true};  // the ping says the service takes deletes
  std::atomic<bool> state{true};    // and the state report, as ovrinhub's does

  Receiver() {
    server.set_expect_100_continue_handler([](const httplib::Request&, httplib::Response&) { return 0; });
    server.set_keep_alive_max_count(1);
    server.Get("/api/v1/ping", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(fmt::format(R"({{"pong":true,"exclusoes":{},"estado":{}}})", deletes.load(), state.load()),
                      "application/json");
    });
    server.Post("/api/v1/sync/estado", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    server.Post("/api/v1/sync/exclusoes", [](const httplib::Request& req, httplib::Response& res) {
      auto j = base::ParseJSON(req.body);
      res.set_content(fmt::format(R"({{"ok":true,"removidas":{}}})", j ? (*j)["keys"].size() : 0),
                      "application/json");
    });
    server.Post("/api/v1/sync/push", [this](const httplib::Request& req, httplib::Response& res) {
      if (record) {
        auto j = base::ParseJSON(req.body);
        std::lock_guard<std::mutex> g(mu);
        for (auto& row : (*j)["batches"][0]["rows"]) last_v[row["id"].dump()] = row["v"].get<std::string>();
      }
      res.set_content(R"({"ok":true})", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Receiver() {
    server.stop();
    thread.join();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port); }
};

config::Config MakeConfig(const testing::TestDatabase& tdb, const Receiver& rx,
                          const std::string& tables_json) {
  testing::TempDir kit;
  kit.Write("config.json", fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":1,)"
                                       R"("empresa_sync_token":"t"}},"batch_limit":5000,"tables":{}}})",
                                       tdb.LocalPDOJSON(), rx.base(), tables_json));
  auto cfg = config::Load(kit.path());
  if (!cfg) std::exit(1);
  return *cfg;
}

int Benchmark(testing::TestDatabase& tdb, const db::ConnSpec& server) {
  auto& s = tdb.session();
  Must(s, fmt::format(bench::kShopTable, "vendas"));
  Must(s, bench::ShopRows("vendas", 5000));
  // Both tables as the setup program leaves them: with the pending-rows index.
  if (auto ix = setupsync::installPendingIndex(s, "vendas"); !ix) return 1;
  Receiver rx;
  config::Config cfg = MakeConfig(tdb, rx, R"([{"table":"vendas","primary_key":"id"}])");
  testing::TempDir kit;
  const std::string reset = "UPDATE vendas SET sinc_status = 0, sinc_erro_msg = NULL";

  // Peak memory of one whole pass, in a child process of its own.
  Must(s, reset);
  pid_t child = fork();
  if (child == 0) {
    syncrun::Runner r;
    r.WorkDir = kit.path();
    std::fclose(stdout);
    _exit(r.Run(cfg));
  }
  int status = 0;
  struct rusage ru {};
  wait4(child, &status, 0, &ru);
  const double peak_mib = ru.ru_maxrss / 1024.0;

  // Whole passes, and the same work step by step.
  const int kRuns = 7;
  std::vector<double> pass, read, encode, post, mark;
  httpclient::Client client(std::chrono::seconds(120));
  const std::string select =
      "SELECT * FROM `vendas` WHERE sinc_status = 0 ORDER BY sinc_criado_em ASC LIMIT 5000";
  std::string body;
  for (int i = 0; i < kRuns; ++i) {
    Must(s, reset);
    syncrun::Runner r;
    r.WorkDir = kit.path();
    auto t0 = Clock::now();
    int code = r.Run(cfg);
    pass.push_back(Ms(Clock::now() - t0));
    if (code != 0) return 1;

    Must(s, reset);
    t0 = Clock::now();
    auto bytes = schemadiscover::BinaryColumnSet(s, "vendas");
    auto rs = s.QueryExact(select);
    auto t1 = Clock::now();
    body = webapi::PushBody(webapi::Credentials::Of(cfg.API), "bench", cfg.Tables[0], rs->columns, rs->rows, *bytes);
    auto t2 = Clock::now();
    auto reply = client.PostEncoded(rx.base() + "/api/v1/sync/push", body);
    auto t3 = Clock::now();
    syncrun::Batch batch{rs->columns, rs->rows};
    auto marked =
        syncrun::markRowStatus(s, "vendas", {"id"}, "sinc_erro_msg", tracking::Status::kSynced, batch, "");
    auto t4 = Clock::now();
    if (!marked || *marked != 5000 || !reply || reply->status != 200) return 1;
    read.push_back(Ms(t1 - t0));
    encode.push_back(Ms(t2 - t1));
    post.push_back(Ms(t3 - t2));
    mark.push_back(Ms(t4 - t3));
  }

  // Anchor: the same SELECT, POST and UPDATE through the command-line tools.
  testing::TempDir tmp;
  std::string body_file = tmp.Write("body.json", body);
  std::string ids;
  for (int i = 1; i <= 5000; ++i) {
    if (i > 1) ids += ',';
    ids += std::to_string(i);
  }
  std::string update =
      "SET @ovrin_sync_job = 1; UPDATE `vendas` SET sinc_status = 1, `sinc_erro_msg` = NULL "
      "WHERE `id` IN (" +
      ids + "); SET @ovrin_sync_job = NULL;";
  std::string update_file = tmp.Write("update.sql", update);
  std::vector<std::string> client_args = {
      "mariadb",   "--no-defaults",        "-h",      server.host, "-P", std::to_string(server.port), "-u",
      server.user, "-p" + server.password, tdb.name()};
  auto run_sh = [&](const std::vector<std::string>& argv) {
    auto t0 = Clock::now();
    auto r = platform::RunCapture(argv);
    double ms = Ms(Clock::now() - t0);
    if (!r || r->exit_code != 0) {
      std::fprintf(stderr, "anchor step failed: %s\n", r ? r->output.c_str() : "");
      std::exit(1);
    }
    return ms;
  };
  std::vector<double> a_sel, a_post, a_upd;
  for (int i = 0; i < kRuns; ++i) {
    Must(s, reset);
    auto sel = client_args;
    sel.insert(sel.end(), {"-e", select});
    std::vector<std::string> sh = {"sh", "-c", "exec \"$@\" > /dev/null", "sh"};
    sh.insert(sh.end(), sel.begin(), sel.end());
    a_sel.push_back(run_sh(sh));
    a_post.push_back(
        run_sh({"curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/json; charset=utf-8", "-H",
                "Accept: application/json", "-H", "Expect:", "--data-binary", "@" + body_file,
                rx.base() + "/api/v1/sync/push"}));
    std::vector<std::string> upd = {"sh", "-c", "exec \"$@\" < \"$0\"", update_file};
    upd.insert(upd.end(), client_args.begin(), client_args.end());
    a_upd.push_back(run_sh(upd));
  }
  const double anchor = Median(a_sel) + Median(a_post) + Median(a_upd);
  const double p = Median(pass);

  // The same 5,000 pending rows in a table of 1,000,000, scattered over it, with the index that
  // the setup program adds.
  Must(s, fmt::format(bench::kShopTable, "vendas_grande"));
  Must(s,
       "INSERT INTO vendas_grande SELECT seq, 12, seq % 8, seq * 7, seq % 13, seq * 3.75, seq % 5, "
       "CONCAT('Pão de queijo promoção nº ', seq), IF(seq % 3 = 0, 'Cliente pediu nota fiscal "
       "paulista — sem açúcar', ''), '2024-05-31 18:02:07' + INTERVAL seq SECOND, "
       "IF(seq % 10 = 0, NULL, '2024-06-01 09:00:00'), UNHEX(SHA2(seq, 256)), 1, "
       "'2024-06-01 00:00:00' + INTERVAL seq SECOND, NULL FROM seq_1_to_1000000");
  if (auto ix = setupsync::installPendingIndex(s, "vendas_grande"); !ix) {
    std::fprintf(stderr, "index: %s\n", ix.error().message().c_str());
    return 1;
  }
  config::Config large = MakeConfig(tdb, rx, R"([{"table":"vendas_grande","primary_key":"id"}])");
  // The pending rows as a shop has them: the latest sales (the last 5,000 rows); and, for
  // comparison, 5,000 old rows edited all over the table (every 200th row). Each large pass is
  // paired with a pass over the 5,000-row table run just before it, and the ratio taken pair by
  // pair, so that the machine's drift does not decide the comparison.
  auto timed_pass = [&](const config::Config& c, const std::string& reset) {
    Must(s, reset);
    Must(s, "SET GLOBAL innodb_max_purge_lag_wait = 0");  // both start with the purge caught up
    syncrun::Runner r;
    r.WorkDir = kit.path();
    auto t0 = Clock::now();
    if (r.Run(c) != 0) std::exit(1);
    return Ms(Clock::now() - t0);
  };
  struct Paired {
    double large_ms, ratio;
  };
  auto paired = [&](const char* pending) {
    std::vector<double> times, ratios;
    for (int i = 0; i < 9; ++i) {
      const double small_ms = timed_pass(cfg, reset);
      const double large_ms =
          timed_pass(large, std::string("UPDATE vendas_grande SET sinc_status = 0 WHERE ") + pending);
      times.push_back(large_ms);
      ratios.push_back(large_ms / small_ms);
    }
    return Paired{Median(times), Median(ratios)};
  };
  const Paired large_recent = paired("id > 995000");
  const Paired large_scattered = paired("id % 200 = 0");

  // 300 tables as the setup program leaves them (columns, triggers, index, the delete queue),
  // nothing pending, found by discovery: the whole ovrinpush process against the command-line
  // client running the same 300 pending-rows SELECTs in one session, in turn, pair by pair.
  auto tdb2 = testing::TestDatabase::Create();
  for (int i = 0; i < 300; ++i) {
    Must(tdb2->session(), fmt::format("CREATE TABLE t{:03d} (id INT PRIMARY KEY, v VARCHAR(20))", i));
  }
  testing::TempDir idle_kit;
  idle_kit.Write("config.json", fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":1,)"
                                            R"("empresa_sync_token":"t"}},"batch_limit":5000}})",
                                            tdb2->LocalPDOJSON(), rx.base()));
  {
    auto setup_cfg = config::LoadForSetup(idle_kit.path());
    std::FILE* out = stdout;
    stdout = std::fopen("/dev/null", "w");
    const int code = setup_cfg ? setupsync::Runner{idle_kit.path(), {}}.Run(*setup_cfg) : 1;
    std::fclose(stdout);
    stdout = out;
    if (code != 0) return 1;
  }
  config::Config all = *config::Load(idle_kit.path());
  Must(tdb2->session(), "SET @ovrin_sync_job = 1");
  for (int i = 0; i < 300; ++i) Must(tdb2->session(), fmt::format("UPDATE t{:03d} SET sinc_status = 1", i));
  std::string selects;
  for (int i = 0; i < 300; ++i) {
    selects += fmt::format("SELECT * FROM `t{:03d}` WHERE sinc_status = 0 ORDER BY sinc_criado_em ASC LIMIT 5000;\n", i);
  }
  const std::string selects_file = tmp.Write("idle.sql", selects);
  auto exe = platform::ExecutablePath();
  if (!exe) return 1;
  const std::string ovrinpush =
      platform::FromPath(platform::ToPath(*exe).parent_path().parent_path() / "bin" / "ovrinpush");
  std::vector<std::string> idle_anchor = {"sh", "-c", "exec \"$@\" < \"$0\" > /dev/null", selects_file, "mariadb",
                                          "--no-defaults", "-h", server.host, "-P", std::to_string(server.port), "-u",
                                          server.user, "-p" + server.password, tdb2->name()};
  std::vector<std::string> idle_pass = {"sh", "-c", "exec \"$@\" > /dev/null", "sh", ovrinpush, "-workdir",
                                        idle_kit.path()};
  auto questions = [&] {
    auto rs = tdb2->session().Query("SHOW GLOBAL STATUS LIKE 'Questions'");
    return rs ? std::stoll(rs->rows.at(0).at(1).bytes) : 0LL;
  };
  // The first pass after the setup does its one-time work (rows an older version marked in error
  // for refused credentials go back to pending): the statements counted are a steady pass's.
  run_sh(idle_pass);
  const long long q0 = questions();
  run_sh(idle_pass);
  const long long statements = questions() - q0 - 1;  // the second SHOW counts itself
  std::vector<double> idle_ms, idle_anchor_ms, idle_ratio;
  run_sh(idle_anchor);
  for (int i = 0; i < 15; ++i) {
    const double a = run_sh(idle_pass), b = run_sh(idle_anchor);
    idle_ms.push_back(a);
    idle_anchor_ms.push_back(b);
    idle_ratio.push_back(a / b);
  }
  std::FILE* saved = stdout;
  auto quiet_pass = [&](const config::Config& c) {
    syncrun::Runner r;
    r.WorkDir = kit.path();
    stdout = std::fopen("/dev/null", "w");
    auto t0 = Clock::now();
    int code = r.Run(c);
    const double ms = Ms(Clock::now() - t0);
    std::fclose(stdout);
    stdout = saved;
    if (code != 0) std::exit(1);
    return ms;
  };
  // The 5,000-row pass as a shop runs it: the whole ovrinpush process, start-up included, against
  // the same anchor (the three command-line processes).
  testing::TempDir whole_kit;
  whole_kit.Write("config.json", fmt::format(R"({{"local_pdo":{},"api":{{"base_url":"{}","empresa_vok_codigo":1,)"
                                             R"("empresa_sync_token":"t"}},"batch_limit":5000,)"
                                             R"("tables":[{{"table":"vendas","primary_key":"id"}}]}})",
                                             tdb.LocalPDOJSON(), rx.base()));
  std::vector<double> whole_pass;
  for (int i = 0; i < kRuns + 1; ++i) {
    Must(s, reset);
    const double ms = run_sh({"sh", "-c", "exec \"$@\" > /dev/null", "sh", ovrinpush, "-workdir", whole_kit.path()});
    if (i > 0) whole_pass.push_back(ms);  // the first one keeps the kit's catalogue
  }

  // In process: a service that takes deletes (the pass reads the queue once) and one that does
  // not (the pass prunes old records instead).
  std::vector<double> empty_pass, empty_no_deletes, empty_no_state;
  for (int i = 0; i < 15; ++i) {
    rx.deletes = true;
    empty_pass.push_back(quiet_pass(all));
    rx.deletes = false;
    empty_no_deletes.push_back(quiet_pass(all));
    rx.deletes = true;
    rx.state = false;
    empty_no_state.push_back(quiet_pass(all));
    rx.state = true;
  }

  // 5,000 recorded deletes of one table, and nothing else pending: the pass sends them in one
  // request (batch_limit 5000) after checking that none of the rows exists again.
  Must(s, fmt::format(bench::kShopTable, "vendas_exc"));
  Must(s, tracking::kDeletesTableSQL);
  Must(s, tracking::DeleteTriggerSQL("sinc_delete_vendas_exc", "vendas_exc", {{"id", tracking::KeyKind::kInteger}}));
  config::Config exc = MakeConfig(tdb, rx, R"([{"table":"vendas_exc","primary_key":"id"}])");
  std::vector<double> delete_pass;
  for (int i = 0; i < 7; ++i) {
    Must(s, bench::ShopRows("vendas_exc", 5000));
    Must(s, "UPDATE vendas_exc SET sinc_status = 1");
    Must(s, "DELETE FROM vendas_exc");
    delete_pass.push_back(quiet_pass(exc));
    if (!tdb.Column("SELECT id FROM sinc_exclusoes LIMIT 1").empty()) return 1;
  }

  std::printf("push pass, 5000 rows x 15 columns, body %.1f KiB, median of %d\n", body.size() / 1024.0,
              kRuns);
  std::printf("  pass wall time      %8.1f ms   (%.0f rows/s)\n", p, 5000 / (p / 1000));
  std::printf(
      "  read                %8.1f ms\n  encode              %8.1f ms\n  post                %8.1f ms\n"
      "  mark                %8.1f ms\n",
      Median(read), Median(encode), Median(post), Median(mark));
  std::printf("  peak memory (pass)  %8.1f MiB  (target <= 48)\n", peak_mib);
  std::printf("anchor: mariadb SELECT %.1f ms + curl POST %.1f ms + mariadb UPDATE %.1f ms = %.1f ms\n",
              Median(a_sel), Median(a_post), Median(a_upd), anchor);
  std::printf("  pass / anchor       %8.2f      (in process)\n", p / anchor);
  std::printf("  whole ovrinpush process %.1f ms; / anchor %.2f (median of %d; target <= 1.0)\n", Median(whole_pass),
              Median(whole_pass) / anchor, kRuns);
  std::printf(
      "1,000,000-row table, the latest 5000 rows pending: pass %.1f ms; / 5000-row pass %.2f "
      "(median of 9 pairs; target <= 1.2)\n",
      large_recent.large_ms, large_recent.ratio);
  std::printf("1,000,000-row table, 5000 old rows all over it pending: pass %.1f ms; / 5000-row pass %.2f\n",
              large_scattered.large_ms, large_scattered.ratio);
  std::printf("300 prepared tables, nothing pending, by discovery: ovrinpush %.1f ms, %lld statements; "
              "mariadb client, the 300 SELECTs: %.1f ms\n",
              Median(idle_ms), statements, Median(idle_anchor_ms));
  std::printf("  pass / anchor       %8.2f      (median of 15 pairs; target <= 1.2)\n", Median(idle_ratio));
  std::printf("  in process: %.1f ms with a service that takes deletes and the state report, %.1f ms without "
              "deletes, %.1f ms without the report\n",
              Median(empty_pass), Median(empty_no_deletes), Median(empty_no_state));
  std::printf("5000 recorded deletes, nothing else pending: pass %.1f ms (median of 7; %.0f deletes/s)\n",
              Median(delete_pass), 5000 / (Median(delete_pass) / 1000));
  return 0;
}

// A point-of-sale writer against back-to-back passes; a lost update is a row whose latest
// content the receiver never got although the row is marked synced.
int Probe(testing::TestDatabase& tdb) {
  auto& s = tdb.session();
  Must(s,
       "CREATE TABLE p (id INT PRIMARY KEY, v VARCHAR(20), sinc_status TINYINT NOT NULL DEFAULT 0, "
       "sinc_criado_em DATETIME DEFAULT CURRENT_TIMESTAMP, sinc_erro_msg VARCHAR(500) NULL)");
  Must(s, tracking::InsertTriggerSQL("p_bi", "p"));
  Must(s, tracking::UpdateTriggerSQL("p_bu", "p"));
  Receiver rx;
  rx.record = true;
  config::Config cfg = MakeConfig(tdb, rx, R"([{"table":"p","primary_key":"id"}])");
  testing::TempDir kit;
  std::atomic<bool> stop{false};
  const int kRows = 400;
  std::thread writer([&] {
    auto w = db::Session::Open(tdb.spec());
    std::mt19937 rng(7);
    for (int id = 1; id <= kRows; ++id) {
      const db::Param ins[] = {db::Param::Int(id), db::Param::Text("v1")};
      (void)w->Exec("INSERT INTO p (id, v) VALUES (?, ?)", ins);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
      const db::Param upd[] = {db::Param::Text("v2"), db::Param::Int(id)};
      (void)w->Exec("UPDATE p SET v = ? WHERE id = ?", upd);
    }
    stop = true;
  });
  std::FILE* saved = stdout;
  stdout = std::fopen("/dev/null", "w");
  int passes = 0;
  while (!stop) {
    syncrun::Runner r;
    r.WorkDir = kit.path();
    r.Run(cfg);
    ++passes;
  }
  writer.join();
  for (int i = 0; i < 3; ++i) {
    syncrun::Runner r;
    r.WorkDir = kit.path();
    r.Run(cfg);
  }
  std::fclose(stdout);
  stdout = saved;
  auto rows = s.Query("SELECT id, v, sinc_status FROM p");
  int lost = 0;
  for (auto& row : rows->rows) {
    std::string id = std::to_string(row[0].i);
    std::lock_guard<std::mutex> g(rx.mu);
    if (row[2].i == 1 && rx.last_v[id] != row[1].bytes) ++lost;
  }
  std::printf("lost-update probe: %d rows inserted and updated within 300 ms, %d passes, %d lost updates\n",
              kRows, passes, lost);
  return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::BenchDatabase bench_db = bench::OpenBenchDatabase();
  if (argc > 1 && std::string(argv[1]) == "--probe") return Probe(bench_db.tdb);
  return Benchmark(bench_db.tdb, bench_db.server);
}
