#include "syncpull/runner.h"

#include <atomic>
#include <charconv>
#include <future>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/ident.h"
#include "base/json.h"
#include "base/text.h"
#include "logx/logx.h"
#include "platform/env.h"
#include "platform/system.h"
#include "runframe/runframe.h"
#include "schemadiscover/schemadiscover.h"
#include "syncbinary/syncbinary.h"
#include "syncpull/structure.h"
#include "syncpull/upsert.h"
#include "webapi/addresses.h"
#include "webapi/answers.h"
#include "webapi/bodies.h"

namespace ovrin::syncpull {

using webapi::Page;
using webapi::decodePage;

namespace {

using base::RawJson;

constexpr int kAttempts = 4;
constexpr std::chrono::seconds kPauseStep{5};

// The long-running limits of the restore's session: 30 seconds to connect, 15 minutes for each
// read and each write.
db::Limits RestoreLimits() {
  db::Limits l;
  l.connect_s = 30;
  l.read_s = 15 * 60;
  l.write_s = 15 * 60;
  l.lock_wait_s = 0;
  return l;
}
const runframe::OpenTexts kRestoreTexts{"", "", "ping MySQL local: "};
constexpr std::chrono::seconds kStallLimit{60};

// Opens the run's session and readies it for the restore: foreign-key checks off for every
// statement on it, and strict mode added to the server's own sql_mode (its zero-date settings
// kept, so a shop's zero dates come back as they were), so that a value the column cannot hold
// fails its statement instead of being stored changed. Reads the session's max_allowed_packet.
Result<db::Session*> OpenRestoreSession(runframe::Frame& frame, const db::ConnSpec& spec, size_t& max_packet) {
  auto opened = frame.OpenSession(spec, kRestoreTexts);
  if (!opened) return Fail(Error::WrapRaw("Erro MySQL local: ", std::move(opened.error())));
  db::Session& session = **opened;
  if (auto r = session.Exec("SET FOREIGN_KEY_CHECKS = 0"); !r) {
    frame.session.reset();  // nothing to switch back on
    return Fail(Error::WrapRaw("Falha ao desabilitar FK: ", std::move(r.error())));
  }
  if (auto r = session.Exec("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                            "'STRICT_ALL_TABLES')");
      !r) {
    return Fail(Error::WrapRaw("Falha ao ativar o modo estrito do MySQL: ", std::move(r.error())));
  }
  auto packet = maxAllowedPacket(session);
  if (!packet) return Fail(Error::WrapRaw("Falha ao ler max_allowed_packet: ", std::move(packet.error())));
  max_packet = *packet;
  return &session;
}

// The run's session, replaced (and readied again) when it was lost with an earlier step: a server
// restarted, a connection killed.
Status EnsureRestoreSession(runframe::Frame& frame, const db::ConnSpec& spec, size_t& max_packet) {
  if (frame.session && frame.session->Ping()) return {};
  auto reopened = OpenRestoreSession(frame, spec, max_packet);
  if (!reopened) return Fail(std::move(reopened.error()));
  return {};
}

// A cursor's fingerprint: a run remembers those it used, not the cursors themselves.
uint64_t CursorHash(std::string_view written) { return std::hash<std::string_view>{}(written); }

constexpr size_t kMaxCursorBytes = 64 * 1024;
// A page answer larger than this is written before the next page is asked for, so that two such
// answers are never held at once.
constexpr size_t kPrefetchLimit = 8 * 1024 * 1024;
// Pages grow while their answers stay under this size, up to the most rows the service gives.
constexpr size_t kGrowPageBytes = 4 * 1024 * 1024;
constexpr int64_t kMaxPageRows = 10000;

void printBatchLine(UI& ui, size_t position, size_t count, const std::string& table, int64_t page,
                    size_t rows, int64_t imported, int64_t total) {
  const std::string p = fmt::format("{}/{}", position, count);
  if (total < 1) {
    ui.SetProgress(-1);
    ui.SetStatus(fmt::format("[{}] {} | lote {} (acum: {})", p, table, page, imported));
    ui.Linef("[{}] {} | lote {}: +{} (acum: {})", p, table, page, rows, imported);
    return;
  }
  const double pct = static_cast<double>(imported) * 100.0 / static_cast<double>(total);
  ui.SetProgress(static_cast<int>(pct));
  ui.SetStatus(fmt::format("[{}] {} | {} / {} ({:.1f}%)", p, table, imported, total, pct));
  ui.Linef("[{}] {} | lote {}: +{} ({} / {} | {:.1f}%)", p, table, page, rows, imported, total, pct);
}

}  // namespace

std::string buildOrigem(const config::Config& cfg) {
  if (std::string fixed = base::TrimCopy(cfg.SyncOrigem); !fixed.empty())
    return fixed + "; script=ovrinfetch";
  std::vector<std::string> items;
  if (std::string v = platform::GetEnv("COMPUTERNAME"); !v.empty()) items.push_back("hostname=" + v);
  if (std::string v = platform::GetEnv("HOSTNAME"); !v.empty()) items.push_back("node=" + v);
  items.push_back(std::string("os=") + platform::OSName());
  items.push_back("script=ovrinfetch");
  return fmt::format("{}", fmt::join(items, "; "));
}

bool isRetryableHTTPError(const Error* error) {
  if (error == nullptr) return false;
  for (ErrorKind k : {ErrorKind::kTimeout, ErrorKind::kRefused, ErrorKind::kReset, ErrorKind::kClosedEarly}) {
    if (error->Is(k)) return true;
  }
  const std::string text = base::ToLowerASCII(error->message());
  for (const char* word :
       {"timeout", "deadline exceeded", "connection reset", "connection refused", "broken pipe", "eof"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<LocalResume> detectLocalResume(db::Session& session, const std::string& table,
                                             const std::vector<std::string>& key_columns) {
  auto counted = session.Query("SELECT COUNT(*) FROM " + db::QuoteIdent(table));
  if (!counted || counted->rows.size() != 1) return std::nullopt;
  auto count = counted->rows[0][0].ToInt64();
  if (!count || *count <= 0 || key_columns.size() != 1) return std::nullopt;
  const std::string& key = key_columns.front();
  auto max = session.QueryExact("SELECT MAX(" + db::QuoteIdent(key) + ") FROM " + db::QuoteIdent(table));
  if (!max || max->rows.size() != 1 || max->rows[0][0].is_null()) return std::nullopt;
  const db::Value& v = max->rows[0][0];
  RawJson value;
  switch (v.kind) {
    case db::Value::Kind::kInt:
      value = RawJson::Number(std::to_string(v.i));
      break;
    case db::Value::Kind::kUInt:
      value = RawJson::Number(std::to_string(v.u));
      break;
    case db::Value::Kind::kFloat:
    case db::Value::Kind::kDouble:
      value = RawJson::Number(fmt::format("{}", v.d));
      break;
    case db::Value::Kind::kBytes: {
      auto binary = schemadiscover::BinaryColumnSet(session, table);
      const bool is_binary = binary && binary->count(key) > 0;
      value = RawJson::String(syncbinary::EncodeCell(v.bytes, is_binary));
      break;
    }
    case db::Value::Kind::kNull:
      return std::nullopt;
  }
  LocalResume out;
  out.cursor = RawJson::Object();
  out.cursor.members.emplace_back(key, std::move(value));
  out.count = *count;
  return out;
}

Result<httpclient::Response> Runner::postJSONWithRetry(httpclient::Client& client, UI& ui,
                                                       const std::string& url, const std::string& body,
                                                       httpclient::Cancel* cancel) const {
  std::optional<Error> last;
  for (int k = 1; k <= kAttempts; ++k) {
    if (k > 1) {
      const auto pause = kPauseStep * (k - 1);
      ui.Linef("  … nova tentativa {}/{} em {}s (erro: {})", k, kAttempts, pause.count(), last->message());
      bool cancelled = false;
      if (Sleep) {
        Sleep(pause);
      } else if (cancel != nullptr) {
        cancelled = cancel->WaitFor(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
      if (cancelled || (cancel != nullptr && cancel->raised()))
        return Fail("requisição cancelada", ErrorKind::kCancelled);
    }
    auto reply = client.PostEncoded(url, body, cancel);
    if (!reply) {
      if (!isRetryableHTTPError(&reply.error())) return Fail(std::move(reply.error()));
      last = std::move(reply.error());
      continue;
    }
    if (reply->status >= 200 && reply->status <= 299) return std::move(*reply);
    Error e(fmt::format("HTTP {}: {}", reply->status, base::ClipForLog(base::Trim(reply->body))));
    const long s = reply->status;
    if (s != 408 && s != 429 && s != 502 && s != 503 && s != 504) return Fail(std::move(e));
    last = std::move(e);
  }
  return FailWrap(fmt::format("após {} tentativa(s)", kAttempts), *last);
}

namespace {

// A page as the fetching thread hands it over: what the request had to say (its retries), and the
// page read and checked, or why not.
struct Fetched {
  int64_t asked = 0;  // the rows asked for
  std::vector<std::string> lines;
  std::optional<Error> error;  // of the request
  size_t answer_bytes = 0;
  std::string refusal_body;    // the answer, kept only when it is a refusal without a text
  Result<Page> page = Fail("");
  PreparedPage prepared;  // the page's rows, checked
};

}  // namespace

Runner::Pulled Runner::pullTable(db::Session& session, const RunContext& run, const TableJob& job) const {
  UI& ui = run.ui;
  const std::string& table = job.table;
  int64_t page = 1, imported = 0, total = job.total;
  RawJson cursor;  // null
  bool from_checkpoint = false;
  // A table without a primary key comes whole, keyed at the service by its rows' places: what the
  // local table holds (a fresh install's rows, a page of an interrupted run) goes first, and
  // every page is inserted as it is.
  const bool whole = job.keys.size() == 1 && job.keys[0] == webapi::kWholeKeyColumn;
  const std::vector<std::string> row_keys = whole ? std::vector<std::string>{} : job.keys;
  if (whole) {
    if (auto r = session.Exec("DELETE FROM " + db::QuoteIdent(table)); !r) {
      return Pulled{0, Error::Wrap(fmt::format("[{}] erro ao esvaziar a tabela sem PRIMARY KEY", table), r.error())};
    }
  } else if (auto r = run.checkpoint.TableResume(table)) {
    page = r->LastBatch + 1;
    imported = r->Imported;
    cursor = r->Cursor;
    from_checkpoint = true;
    ui.Linef("Retomando do checkpoint: lote {}, {} linha(s) já importada(s).", page, imported);
  } else if (!run.fresh) {
    // With -fresh every table starts from the beginning: local rows that are not a prefix of the
    // web's order would otherwise hide every web row below the largest local key.
    if (auto local = detectLocalResume(session, table, job.keys)) {
      imported = local->count;
      cursor = std::move(local->cursor);
      ui.Linef("Retomando do MySQL local: ~{} linha(s), continuando após última PK.", imported);
    }
  }
  const bool from_start = cursor.kind == RawJson::Kind::kNull;
  auto failed = [&](Error e) { return Pulled{imported, std::move(e)}; };
  // The cursors this run has asked with: a service that hands one out again would be followed
  // for ever.
  std::unordered_set<uint64_t> used{CursorHash(base::WriteRawJSON(cursor, true))};
  int64_t announced = 0, received = 0;
  bool said_oversized = false;

  // The next page is asked for, read and checked while the current one is written; what the
  // request had to say (its retries) is shown when its turn comes, on this thread.
  httpclient::Cancel cancel;
  // Pages start at the configured size and double, up to what the service gives at most, while
  // they come back full and small; the service's byte budget per page still bounds each one.
  std::atomic<int64_t> page_size{run.page_size};
  auto fetch = [&, this](RawJson at) {
    struct Buffered : UI {
      std::vector<std::string>* lines;
      void Line(std::string_view text) override { lines->emplace_back(text); }
      void SetProgress(int) override {}
      void SetStatus(std::string_view) override {}
    };
    Fetched f;
    f.asked = page_size.load();
    Buffered buffered;
    buffered.lines = &f.lines;
    auto reply = postJSONWithRetry(
        run.client, buffered, run.pull_url,
        webapi::PullPageBody(webapi::Credentials::Of(run.cfg.API), run.origem, table, f.asked, at, job.keys),
        &cancel);
    if (!reply) {
      f.error = std::move(reply.error());
      return f;
    }
    f.answer_bytes = reply->body.size();
    f.page = decodePage(reply->body);
    if (f.page && !f.page->ok && base::Trim(f.page->error).empty()) f.refusal_body = std::move(reply->body);
    reply->body = std::string();  // the page holds what it needs
    if (f.page) f.prepared = preparePage(table, row_keys, std::move(f.page->rows));
    return f;
  };
  std::future<Fetched> next = std::async(std::launch::async, fetch, cursor);
  // On every way out, a page still being asked for is cancelled, then waited for.
  struct StopFetching {
    std::future<Fetched>& next;
    httpclient::Cancel& cancel;
    ~StopFetching() {
      if (next.valid()) {
        cancel.Raise();
        next.wait();
      }
    }
  } stop{next, cancel};

  while (true) {
    Fetched f = next.get();
    for (const auto& line : f.lines) ui.Line(line);
    if (f.error) return failed(Error::Wrap(fmt::format("falha HTTP (lote {})", page), std::move(*f.error)));
    if (!f.page) {
      return failed(Error::Wrap(fmt::format("resposta inválida (lote {})", page), std::move(f.page.error())));
    }
    Page& p = *f.page;
    if (!p.ok) {
      const std::string_view text = base::Trim(p.error);
      return failed(Error(fmt::format("lote {}: {}", page, base::ClipForLog(text.empty() ? f.refusal_body : text))));
    }
    if (page == 1 && !from_checkpoint && p.total_rows) {
      const double t = *p.total_rows;
      const int64_t said = t >= 9.2e18 || t <= 0 ? 0 : static_cast<int64_t>(t);
      if (from_start) announced = said;
      if (total == 0) {
        total = said;
        if (total > 0) ui.Linef("Total na web: {} linha(s)", total);
      }
    }
    const size_t page_rows = f.prepared.rows;
    if (static_cast<int64_t>(page_rows) >= f.asked && f.answer_bytes < kGrowPageBytes)
      page_size.store(std::min<int64_t>(kMaxPageRows, std::max(page_size.load(), f.asked * 2)));
    if (page_rows == 0) {
      if (p.has_more) {
        return failed(Error(fmt::format("lote {}: o serviço disse que há mais linhas (has_more) e enviou um lote "
                                        "vazio",
                                        page)));
      }
      break;
    }
    // A "has_more" without a cursor ends the table after this page: there is no way to ask on.
    const bool more = p.has_more && p.next_cursor.is_object() && !p.next_cursor.members.empty();
    if (more) {
      const std::string written = base::WriteRawJSON(p.next_cursor, true);
      if (written.size() > kMaxCursorBytes) {
        return failed(Error(fmt::format("lote {}: next_cursor grande demais ({} bytes; o máximo é {})", page,
                                        written.size(), kMaxCursorBytes)));
      }
      if (!used.insert(CursorHash(written)).second) {
        return failed(Error(fmt::format("lote {}: o serviço repetiu um cursor já usado nesta tabela ({})", page,
                                        base::ClipForLog(written, 200))));
      }
      if (f.answer_bytes <= kPrefetchLimit) next = std::async(std::launch::async, fetch, p.next_cursor);
    }
    if (static_cast<int64_t>(page_rows) > f.asked && !said_oversized) {
      said_oversized = true;
      const std::string note = fmt::format("[{}] o serviço enviou {} linha(s) num lote de {} pedida(s); gravando "
                                           "assim mesmo.",
                                           table, page_rows, f.asked);
      ui.Line(note);
      logx::LogPullSuccess(WorkDir, table, note);
    }
    if (auto st = writePreparedPage(session, table, std::move(f.prepared), run.max_packet); !st) {
      return failed(Error::Wrap(fmt::format("gravar lote {}", page), std::move(st.error())));
    }
    imported += static_cast<int64_t>(page_rows);
    received += static_cast<int64_t>(page_rows);
    printBatchLine(ui, job.position, job.count, table, page, page_rows, imported, total);
    if (!more) break;
    if (auto st = run.checkpoint.SaveBatch(table, p.next_cursor, imported, page); !st) {
      return failed(Error::Wrap(fmt::format("checkpoint lote {}", page), std::move(st.error())));
    }
    if (!next.valid()) next = std::async(std::launch::async, fetch, p.next_cursor);
    ++page;
  }
  if (announced > received) {
    const std::string note =
        fmt::format("[{}] o serviço anunciou {} linha(s) e enviou {}", table, announced, received);
    ui.Line(note);
    logx::LogPullSuccess(WorkDir, table, note);
  }
  return Pulled{imported, std::nullopt};
}

bool Runner::pullTables(runframe::Frame& frame, const db::ConnSpec& spec, RunContext& run,
                        const std::vector<config::TableSpec>& tables, const std::map<std::string, int64_t>& totals,
                        int64_t& run_total) const {
  UI& ui = run.ui;
  const size_t n = tables.size();
  ui.Linef("\nImportando dados de {} tabela(s)...\n", n);
  size_t already = 0;
  for (const auto& t : tables) already += run.checkpoint.IsTableCompleted(t.Table) ? 1 : 0;
  if (already > 0) ui.Linef("{} tabela(s) ja concluida(s) no checkpoint | pulando.", already);

  bool failed = false;
  for (size_t j = 1; j <= n; ++j) {
    TableJob job;
    job.table = tables[j - 1].Table;
    job.keys = tables[j - 1].PKColumns();
    job.position = j;
    job.count = n;
    const std::string& table = job.table;
    // Names go into statements: a name from the web that is no identifier is refused.
    if (!base::IsSQLName(table)) {
      std::string quoted;
      base::AppendJSONString(quoted, base::ClipForLog(table, 256));
      logx::PullError(WorkDir, fmt::format("tabela com nome inválido: {}", quoted));
      failed = true;
      continue;
    }
    if (job.keys.empty()) {
      logx::PullError(WorkDir, fmt::format("[{}] tabela sem primary key.", table));
      failed = true;
      continue;
    }
    if (auto bad = std::find_if_not(job.keys.begin(), job.keys.end(), base::IsSQLName); bad != job.keys.end()) {
      std::string quoted;
      base::AppendJSONString(quoted, base::ClipForLog(*bad, 256));
      logx::PullError(WorkDir, fmt::format("[{}] coluna PK com nome inválido: {}", table, quoted));
      failed = true;
      continue;
    }
    if (run.checkpoint.IsTableCompleted(table)) continue;
    if (auto st = EnsureRestoreSession(frame, spec, run.max_packet); !st) {
      logx::PullError(WorkDir, fmt::format("[{}] {}", table, st.error().message()));
      failed = true;
      continue;
    }
    const auto found = totals.find(table);
    job.total = found == totals.end() ? 0 : found->second;
    ui.SetProgress(0);
    ui.SetStatus(fmt::format("Tabela {}/{}: {}", j, n, table));
    ui.Linef("\n--- [{}/{}] {} ---", j, n, table);
    if (job.total > 0) ui.Linef("Total na web: {} linha(s)", job.total);
    Pulled pulled = pullTable(*frame.session, run, job);
    if (pulled.error) {
      logx::PullError(WorkDir, fmt::format("[{}] {}", table, pulled.error->message()));
      failed = true;
      continue;
    }
    if (auto st = run.checkpoint.MarkTableCompleted(table); !st) {
      logx::PullError(WorkDir, "Falha ao gravar checkpoint: " + st.error().message());
    }
    ui.Linef("[{}] concluida | {} linha(s) importada(s).", table, pulled.imported);
    logx::PullSuccess(WorkDir, table, fmt::format("[{}] restauradas {} linha(s).", table, pulled.imported));
    run_total += pulled.imported;
  }
  return !failed;
}

int Runner::Run(const config::Config& cfg, bool fresh, UI* given_ui) const {
  ConsoleUI console;
  UI& ui = given_ui != nullptr ? *given_ui : console;
  // On every way out: foreign-key checks back on, the database closed, old logs pruned.
  runframe::Frame frame(WorkDir, nullptr, /*prune_logs=*/true);
  struct ChecksBackOn {
    std::optional<db::Session>& session;
    ~ChecksBackOn() {
      if (session) (void)session->Exec("SET FOREIGN_KEY_CHECKS = 1");
    }
  } checks_back_on{frame.session};
  auto fail = [&](const std::string& message) {
    logx::PullError(WorkDir, message);
    return 1;
  };

  const std::string pull_url = webapi::ResolvePullURL(cfg.API);
  const std::string schema_url = webapi::ResolvePullSchemaURL(cfg.API);
  const std::string push_url = webapi::ResolvePushURL(cfg.API);
  std::optional<httpclient::Client> own_client;
  httpclient::Client* client = Client;
  if (client == nullptr) {
    client = &own_client.emplace(std::chrono::minutes(15));
    client->SetStallLimit(kStallLimit);
  }

  webapi::PingResult ping = webapi::PingOK(*client, push_url);
  if (!ping.alive) return fail(webapi::ReachabilityMessage(push_url, ping.status, ping.body));

  auto spec = runframe::ConnectionSpec(cfg, RestoreLimits());
  if (!spec) return fail("Erro MySQL local: " + spec.error().message());
  size_t max_packet = 0;
  if (auto opened = OpenRestoreSession(frame, *spec, max_packet); !opened) return fail(opened.error().message());

  Checkpoint checkpoint = Checkpoint::LoadCheckpoint(WorkDir);
  // A checkpoint left by a restore of another shop, service or database says nothing of this one;
  // it is kept aside, even with -fresh: it may be that restore's only record.
  const CheckpointIdentity identity{cfg.API.EmpresaVokCodigo, pull_url,
                                    fmt::format("{}:{}", spec->host, spec->port), spec->database};
  if (auto stored = checkpoint.Identity(); stored && *stored != identity && checkpoint.HasProgress()) {
    auto aside = checkpoint.SetAside();
    if (!aside) return fail("Falha ao pôr de lado o checkpoint de outro restore: " + aside.error().message());
    ui.Line("Checkpoint de outro restore (" + stored->Describe() + ") posto de lado em " + *aside +
            "; recomeçando do zero.");
  }
  checkpoint.SetIdentity(identity);
  if (fresh) {
    if (auto st = checkpoint.Clear(); !st) return fail("Falha ao limpar checkpoint: " + st.error().message());
    ui.Line("Checkpoint ignorado (-fresh): recomeçando do zero.");
  } else if (checkpoint.HasProgress()) {
    ui.Line("Checkpoint encontrado | retomando de onde parou.");
    ui.Line("  " + checkpoint.Path());
    ui.Line("  " + checkpoint.Summary());
    ui.Line("  (use -fresh para recomeçar do zero)");
  }
  const std::string origem = buildOrigem(cfg);

  ui.SetStatus("Preparando estrutura do banco…");
  ui.Line("\nPreparando estrutura do banco (tabelas, views, functions; triggers após os dados)...");
  auto structure = setupStructureFromWeb(WorkDir, *frame.session, ui, *client, schema_url, cfg, origem);
  if (!structure) return fail(structure.error().message());

  RunContext run{*client,  ui,         cfg,   pull_url, origem, cfg.BatchLimit < 1 ? 500 : std::min<int64_t>(cfg.BatchLimit, 5000),
                 checkpoint, fresh, max_packet};
  int64_t run_total = 0;
  bool ok = pullTables(frame, *spec, run, structure->tables, structure->totals, run_total);

  size_t refused = structure->refused;
  if (ok) {
    auto applied = [&]() -> Result<Applied> {
      if (auto st = EnsureRestoreSession(frame, *spec, run.max_packet); !st) return Fail(std::move(st.error()));
      return applyTriggersFromWeb(*frame.session, ui, structure->triggers, structure->target, WorkDir);
    }();
    if (!applied) {
      logx::PullError(WorkDir, applied.error().message());
      ok = false;
    } else {
      refused += applied->refused.size();
      // With objects refused the restore is not done: the checkpoint stays for the next run.
      if (refused == 0) {
        if (auto st = checkpoint.Clear(); !st)
          logx::PullError(WorkDir, "Falha ao remover checkpoint: " + st.error().message());
      }
    }
  }
  if (refused > 0) {
    // The rest was restored; what the service sent for these was not run.
    const std::string said = fmt::format(
        "Estrutura da web: {} objeto(s) recusado(s); nada foi executado para eles (ver log).", refused);
    ui.Line("\n" + said);
    logx::PullError(WorkDir, said);
    ok = false;
  }
  if (!ok) {
    ui.SetStatus("Restore com erros | veja o log.");
    ui.Linef("\nRestore com erros ({} linha(s) OK). Execute novamente para retomar. Ver log.", run_total);
    return 1;
  }
  ui.SetProgress(100);
  ui.SetStatus("Restore concluído.");
  ui.Linef("\nRestore concluído: {} linha(s) em {} tabela(s).", run_total, structure->tables.size());
  return 0;
}

}  // namespace ovrin::syncpull
