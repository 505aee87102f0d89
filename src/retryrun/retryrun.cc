/*
 * Puts rows marked as failed back to pending, table by table, and then does the same for refused
 * deletes. Run opens the log and the frame, connects, resolves the tables and calls retryTable on
 * those that pass the filter, then retryDeletes with the same filter. A failure before the loop
 * ends the run at once, while a failing table only turns the exit code into 1 and the others are
 * still handled. The counts of both functions add up to the total in the closing line.
 */
#include "retryrun/retryrun.h"

#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "runframe/runframe.h"
#include "schemadiscover/schemadiscover.h"
#include "tracking/queue.h"
#include "tracking/tracking.h"

namespace ovrin::retryrun {

Result<int64_t> retryTable(db::Session& session, Logger& log, const config::TableSpec& table) {
  const std::string qtable = db::QuoteIdent(table.Table);
  constexpr int kFailed = static_cast<int>(tracking::Status::kFailed);
  constexpr int kPending = static_cast<int>(tracking::Status::kPending);
  auto counted =
      session.Query(fmt::format("SELECT COUNT(*) FROM {} WHERE sinc_status = {}", qtable, kFailed));
  if (!counted) {
    log.Error(fmt::format("[{}] falha ao contar sinc_status=9: {}", table.Table, counted.error().message()));
    return Fail(std::move(counted.error()));
  }
  // Anything but exactly one row with one cell becomes an error, so a malformed answer is not
  // taken for zero rows.
  auto read_count =
      counted->rows.size() == 1 && counted->rows[0].size() == 1
          ? counted->rows[0][0].ToInt64()
          : Result<int64_t>(std::unexpected(Error("contagem sem resultado", ErrorKind::kInvalid)));
  if (!read_count) {
    log.Error(
        fmt::format("[{}] falha ao contar sinc_status=9: {}", table.Table, read_count.error().message()));
    return Fail(std::move(read_count.error()));
  }
  const int64_t count = *read_count;
  if (count == 0) {
    log.log(false, fmt::format("[{}] nenhum registro com sinc_status=9.", table.Table));
    return 0;
  }
  auto failed = [&](Error e) {
    log.Error(fmt::format("[{}] falha ao atualizar: {}", table.Table, e.message()));
    return std::unexpected<Error>(std::move(e));
  };
  auto columns = schemadiscover::TableColumns(session, table.Table);
  if (!columns) return failed(columns.error());
  // The lambda is called on the spot and bounds the life of the JobGuard: it is held while the
  // UPDATE runs and gone before the outcome is logged.
  auto changed = [&]() -> Result<uint64_t> {
    auto job = tracking::JobGuard::Begin(session);
    if (!job) return Fail(std::move(job.error()));
    return session.Exec("UPDATE " + qtable + " SET sinc_status = " + std::to_string(kPending) + ", " +
                        db::QuoteIdent(table.ErrorColumn) + " = NULL" +
                        tracking::KeepAssignments(schemadiscover::OnUpdateColumns(*columns)) +
                        " WHERE sinc_status = " + std::to_string(kFailed));
  }();
  if (!changed) return failed(changed.error());
  // With 5 rows counted, a server that reports 0 changed gives 5; one that reports 3 gives 3.
  const int64_t n = *changed >= 1 ? static_cast<int64_t>(*changed) : count;
  log.log(false,
          fmt::format("[{}] {} registro(s) marcado(s) como pendente (sinc_status=0).", table.Table, n));
  return n;
}

Result<int64_t> retryDeletes(db::Session& session, Logger& log, const std::string& table) {
  auto changed = tracking::RequeueRefusedDeletes(session, table);
  if (!changed) {
    log.Error(fmt::format("[{}] falha ao atualizar: {}", tracking::kDeletesTable, changed.error().message()));
    return Fail(std::move(changed.error()));
  }
  const int64_t n = *changed;
  // Unlike retryTable, an empty result is not logged here.
  if (n > 0) {
    log.log(false, fmt::format("[{}] {} exclusão(ões) recusada(s) de volta à fila de envio.",
                               tracking::kDeletesTable, n));
  }
  return n;
}

int Runner::Run(const config::Config& cfg) const {
  Logger log(WorkDir);
  // The frame keeps working with the log through a pointer, so the log is declared first and
  // destroyed last.
  runframe::Frame frame(WorkDir, &log, /*prune_logs=*/false);
  auto early = [&](const std::string& message) {
    log.Error(message);
    return frame.Exit(1);
  };

  auto opened = frame.Connect(cfg, Limits, runframe::kRetryTexts);
  if (!opened) return early(opened.error().message());
  db::Session& session = **opened;

  auto tables = cfg.ResolveRunTables(session);
  if (!tables) return early(tables.error().error.message());
  for (const auto& w : tables->warnings) log.log(false, w);

  const std::string filter = base::TrimCopy(TableFilter);
  int64_t total = 0;
  int code = 0;
  for (const auto& table : tables->tables) {
    // The comparison is exact: with the filter "a", a table "A" is skipped.
    if (!filter.empty() && filter != table.Table) continue;
    auto n = retryTable(session, log, table);
    if (!n) {
      code = 1;
      continue;
    }
    total += *n;
  }
  // This runs even when a table failed or the filter matched none; an empty filter means the
  // deletes of every table.
  auto deletes = retryDeletes(session, log, filter);
  if (deletes) {
    total += *deletes;
  } else {
    code = 1;
  }
  if (total < 1) {
    log.log(false, "Nenhum registro com sinc_status=9 encontrado nas tabelas do config.");
  } else {
    log.log(
        false,
        fmt::format("Total: {} registro(s) prontos para reenvio. Use Sincronizar agora no ovrinbar.", total));
  }
  return frame.Exit(code);
}

}  // namespace ovrin::retryrun
