#include "syncpull/runner.h"

#include <charconv>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "logx/logx.h"
#include "platform/env.h"
#include "platform/system.h"
#include "runframe/runframe.h"
#include "schemadiscover/schemadiscover.h"
#include "syncbinary/syncbinary.h"
#include "syncpull/structure.h"
#include "syncpull/upsert.h"

namespace ovrin::syncpull {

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

// Opens the restore's session with foreign-key checks off for every statement on it.
Result<db::Session> OpenRestoreSession(const db::ConnSpec& spec) {
  auto session = runframe::OpenAndPing(spec, kRestoreTexts);
  if (!session) return session;
  if (auto r = session->Exec("SET FOREIGN_KEY_CHECKS = 0"); !r) {
    return Fail(Error::WrapRaw("Falha ao desabilitar FK: ", std::move(r.error())));
  }
  return session;
}

std::string PageRequest(const config::Config& cfg, const std::string& origem, const std::string& table,
                        int64_t limit, const RawJson& cursor, const std::vector<std::string>& keys) {
  RawJson body = RawJson::Object();
  body.members.emplace_back("empresa_vok_codigo", RawJson::Number(std::to_string(cfg.API.EmpresaVokCodigo)));
  body.members.emplace_back("empresa_sync_token", RawJson::String(cfg.API.EmpresaSyncToken));
  body.members.emplace_back("sync_origem", RawJson::String(origem));
  body.members.emplace_back("table", RawJson::String(table));
  body.members.emplace_back("limit", RawJson::Number(std::to_string(limit)));
  body.members.emplace_back("cursor", cursor);
  if (keys.size() == 1) {
    body.members.emplace_back("primary_key", RawJson::String(keys.front()));
  } else {
    RawJson list;
    list.kind = RawJson::Kind::kArray;
    for (const auto& k : keys) list.items.push_back(RawJson::String(k));
    body.members.emplace_back("primary_keys", std::move(list));
  }
  return base::WriteRawJSON(body, true);
}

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
                                                       const std::string& url,
                                                       const std::string& body) const {
  std::optional<Error> last;
  for (int k = 1; k <= kAttempts; ++k) {
    if (k > 1) {
      const auto pause = kPauseStep * (k - 1);
      ui.Linef("  … nova tentativa {}/{} em {}s (erro: {})", k, kAttempts, pause.count(), last->message());
      if (Sleep) {
        Sleep(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
    auto reply = client.PostEncoded(url, body);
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

Runner::Pulled Runner::pullTable(db::Session& session, httpclient::Client& client, UI& ui,
                                 const std::string& pull_url, const config::Config& cfg,
                                 const std::string& table, int64_t page_size,
                                 const std::vector<std::string>& key_columns, const std::string& origem,
                                 size_t position, size_t count, int64_t total, Checkpoint& checkpoint,
                                 bool fresh) const {
  int64_t page = 1, imported = 0;
  RawJson cursor;  // null
  bool resumed_from_checkpoint = false;
  if (auto r = checkpoint.TableResume(table)) {
    page = r->LastBatch + 1;
    imported = r->Imported;
    cursor = r->Cursor;
    resumed_from_checkpoint = true;
    ui.Linef("Retomando do checkpoint: lote {}, {} linha(s) já importada(s).", page, imported);
  } else if (!fresh) {
    // With -fresh every table starts from the beginning: local rows that are not a prefix of the
    // web's order would otherwise hide every web row below the largest local key.
    if (auto local = detectLocalResume(session, table, key_columns)) {
      imported = local->count;
      cursor = std::move(local->cursor);
      ui.Linef("Retomando do MySQL local: ~{} linha(s), continuando após última PK.", imported);
    }
  }
  auto failed = [&](Error e) { return Pulled{imported, std::move(e)}; };
  // The next page is asked for, read and checked while the current one is written; what the request
  // had to say (its retries) is kept and shown when its turn comes, on this thread.
  struct Fetched {
    std::vector<std::string> lines;
    std::string body;
    std::optional<Error> error;  // of the request
    Result<Page> page = Fail("");
    PreparedPage prepared;  // the page's rows, checked and decoded
  };
  auto fetch = [&, this](RawJson at) {
    struct Buffered : UI {
      std::vector<std::string>* lines;
      void Line(std::string_view text) override { lines->emplace_back(text); }
      void SetProgress(int) override {}
      void SetStatus(std::string_view) override {}
    };
    Fetched f;
    Buffered buffered;
    buffered.lines = &f.lines;
    auto reply = postJSONWithRetry(client, buffered, pull_url,
                                   PageRequest(cfg, origem, table, page_size, at, key_columns));
    if (!reply) {
      f.error = std::move(reply.error());
      return f;
    }
    f.body = std::move(reply->body);
    f.page = decodePage(f.body);
    if (f.page) f.prepared = preparePage(table, key_columns, std::move(f.page->rows));
    return f;
  };
  std::future<Fetched> next = std::async(std::launch::async, fetch, cursor);
  while (true) {
    Fetched f = next.get();
    for (const auto& line : f.lines) ui.Line(line);
    if (f.error) return failed(Error::Wrap(fmt::format("falha HTTP (lote {})", page), std::move(*f.error)));
    if (!f.page) {
      return failed(Error::Wrap(fmt::format("resposta inválida (lote {})", page), std::move(f.page.error())));
    }
    Page& p = *f.page;
    if (!p.ok) {
      std::string text = base::TrimCopy(p.error);
      return failed(Error(fmt::format("lote {}: {}", page, text.empty() ? base::ClipForLog(f.body) : text)));
    }
    if (page == 1 && total == 0 && !resumed_from_checkpoint && p.total_rows) {
      const double t = *p.total_rows;
      total = t >= 9.2e18 || t <= 0 ? 0 : static_cast<int64_t>(t);
      if (total > 0) ui.Linef("Total na web: {} linha(s)", total);
    }
    if (f.prepared.rows == 0) return Pulled{imported, std::nullopt};
    const bool more = p.has_more && p.next_cursor.is_object() && !p.next_cursor.members.empty();
    if (more) next = std::async(std::launch::async, fetch, p.next_cursor);
    // On a way out below, the page being fetched is waited for and dropped.
    const size_t page_rows = f.prepared.rows;
    if (auto st = writePreparedPage(session, table, std::move(f.prepared)); !st) {
      return failed(Error::Wrap(fmt::format("gravar lote {}", page), std::move(st.error())));
    }
    imported += static_cast<int64_t>(page_rows);
    printBatchLine(ui, position, count, table, page, page_rows, imported, total);
    if (!more) return Pulled{imported, std::nullopt};
    if (auto st = checkpoint.SaveBatch(table, p.next_cursor, imported, page); !st) {
      return failed(Error::Wrap(fmt::format("checkpoint lote {}", page), std::move(st.error())));
    }
    ++page;
  }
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

  const std::string pull_url = config::ResolvePullURL(cfg.API);
  const std::string schema_url = config::ResolvePullSchemaURL(cfg.API);
  const std::string push_url = config::ResolvePushURL(cfg.API);
  std::optional<httpclient::Client> own_client;
  httpclient::Client* client = Client;
  if (client == nullptr) client = &own_client.emplace(std::chrono::minutes(15));

  httpclient::PingResult ping = httpclient::PingOK(*client, push_url);
  if (!ping.alive) return fail(httpclient::ReachabilityMessage(push_url, ping.status, ping.body));

  auto spec = runframe::ConnectionSpec(cfg, RestoreLimits());
  if (!spec) return fail("Erro MySQL local: " + spec.error().message());
  {
    auto opened = runframe::OpenAndPing(*spec, kRestoreTexts);
    if (!opened) return fail("Erro MySQL local: " + opened.error().message());
    frame.session.emplace(std::move(*opened));
  }
  if (auto r = frame.session->Exec("SET FOREIGN_KEY_CHECKS = 0"); !r) {
    frame.session.reset();  // nothing to switch back on
    return fail("Falha ao desabilitar FK: " + r.error().message());
  }

  Checkpoint checkpoint = Checkpoint::LoadCheckpoint(WorkDir);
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

  const auto& tables = structure->tables;
  const size_t n = tables.size();
  ui.Linef("\nImportando dados de {} tabela(s)...\n", n);
  size_t already = 0;
  for (const auto& t : tables) already += checkpoint.IsTableCompleted(t.Table) ? 1 : 0;
  if (already > 0) ui.Linef("{} tabela(s) ja concluida(s) no checkpoint | pulando.", already);

  // A session lost with an earlier table (server restarted, connection killed) is replaced before
  // the next use, with the foreign-key checks off again.
  auto ensure_session = [&]() -> Status {
    if (frame.session && frame.session->Ping()) return {};
    frame.session.reset();
    auto reopened = OpenRestoreSession(*spec);
    if (!reopened) return Fail(Error::WrapRaw("Erro MySQL local: ", std::move(reopened.error())));
    frame.session.emplace(std::move(*reopened));
    return {};
  };
  int64_t page_size = cfg.BatchLimit < 1 ? 500 : std::min<int64_t>(cfg.BatchLimit, 5000);
  bool run_failed = false;
  int64_t run_total = 0;
  for (size_t j = 1; j <= n; ++j) {
    const auto& spec_t = tables[j - 1];
    const std::string& table = spec_t.Table;
    const std::vector<std::string> keys = spec_t.PKColumns();
    if (keys.empty()) {
      logx::PullError(WorkDir, fmt::format("[{}] tabela sem primary key.", table));
      run_failed = true;
      continue;
    }
    if (checkpoint.IsTableCompleted(table)) continue;
    if (auto st = ensure_session(); !st) {
      logx::PullError(WorkDir, fmt::format("[{}] {}", table, st.error().message()));
      run_failed = true;
      continue;
    }
    const auto found = structure->totals.find(table);
    const int64_t total = found == structure->totals.end() ? 0 : found->second;
    ui.SetProgress(0);
    ui.SetStatus(fmt::format("Tabela {}/{}: {}", j, n, table));
    ui.Linef("\n--- [{}/{}] {} ---", j, n, table);
    if (total > 0) ui.Linef("Total na web: {} linha(s)", total);
    Pulled pulled = pullTable(*frame.session, *client, ui, pull_url, cfg, table, page_size, keys, origem, j,
                              n, total, checkpoint, fresh);
    if (pulled.error) {
      logx::PullError(WorkDir, fmt::format("[{}] {}", table, pulled.error->message()));
      run_failed = true;
      continue;
    }
    if (auto st = checkpoint.MarkTableCompleted(table); !st) {
      logx::PullError(WorkDir, "Falha ao gravar checkpoint: " + st.error().message());
    }
    ui.Linef("[{}] concluida | {} linha(s) importada(s).", table, pulled.imported);
    logx::PullSuccess(WorkDir, table, fmt::format("[{}] restauradas {} linha(s).", table, pulled.imported));
    run_total += pulled.imported;
  }

  if (!run_failed) {
    Status applied = ensure_session();
    if (applied) applied = applyTriggersFromWeb(*frame.session, ui, structure->triggers);
    if (!applied) {
      logx::PullError(WorkDir, applied.error().message());
      run_failed = true;
    } else if (auto st = checkpoint.Clear(); !st) {
      logx::PullError(WorkDir, "Falha ao remover checkpoint: " + st.error().message());
    }
  }
  if (run_failed) {
    ui.SetStatus("Restore com erros | veja o log.");
    ui.Linef("\nRestore com erros ({} linha(s) OK). Execute novamente para retomar. Ver log.", run_total);
    return 1;
  }
  ui.SetProgress(100);
  ui.SetStatus("Restore concluído.");
  ui.Linef("\nRestore concluído: {} linha(s) em {} tabela(s).", run_total, n);
  return 0;
}

}  // namespace ovrin::syncpull
