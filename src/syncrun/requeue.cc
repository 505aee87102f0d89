/*
 * Moves rows and queued deletes whose stored error text matches the refused-credentials pattern
 * from failed back to pending, tables first and the delete queue after. The pass calls it before
 * probing for pending rows, so the rows it frees can go out in that same pass; an error from it is
 * only logged there.
 */
#include "syncrun/requeue.h"

#include <fmt/format.h>

#include "logx/logx.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tracking/queue.h"
#include "tracking/tracking.h"
#include "webapi/answers.h"

namespace ovrin::syncrun {

// A retry after a failure halfway starts again at the first table; rows already put back no longer
// have the failed status, so the UPDATE passes over them.
Status RequeueCredentialMarks(db::Session& session, const std::string& work_dir,
                              const std::vector<config::TableSpec>& tables,
                              const schemadiscover::Catalogue* catalogue) {
  // Only whether this file can be read matters; its text is not examined.
  const std::string marker = platform::JoinPath(platform::JoinPath(work_dir, "log"), kCredentialsRequeuedFile);
  if (platform::ReadFile(marker)) return {};
  const db::Param pattern[] = {db::Param::Text(std::string(webapi::kCredentialsMarkPattern))};
  for (const auto& table : tables) {
    auto columns = schemadiscover::TableColumns(session, table.Table, catalogue);
    if (!columns) return FailWrap(fmt::format("erro ao ler colunas de {}", table.Table), columns.error());
    const std::string error_column = db::QuoteIdent(table.ErrorColumn);
    auto changed = [&]() -> Result<uint64_t> {
      auto job = tracking::JobGuard::Begin(session);
      if (!job) return Fail(std::move(job.error()));
      return session.Exec(fmt::format("UPDATE {} SET `{}` = {}, {} = NULL{} WHERE `{}` = {} AND {} LIKE ?",
                                      db::QuoteIdent(table.Table), tracking::kStatusColumn,
                                      static_cast<int>(tracking::Status::kPending), error_column,
                                      tracking::KeepAssignments(schemadiscover::OnUpdateColumns(*columns)),
                                      tracking::kStatusColumn, static_cast<int>(tracking::Status::kFailed),
                                      error_column),
                          pattern);
    }();
    // The job guard is local to the lambda, so it is gone before this check, the logging and the
    // next table.
    if (!changed) return FailWrap(fmt::format("erro ao devolver linhas de {}", table.Table), changed.error());
    if (*changed > 0) {
      logx::AgentError(work_dir, fmt::format("[{}] {} linha(s) marcada(s) em erro por credenciais recusadas "
                                             "voltaram a pendentes.",
                                             table.Table, *changed));
    }
  }
  // Runs once after the loop, even when `tables` is empty.
  auto deletes = tracking::RequeueRefusedDeletes(session, "", webapi::kCredentialsMarkPattern);
  if (!deletes) return FailWrap("erro ao devolver exclusões", deletes.error());
  if (*deletes > 0) {
    logx::AgentError(work_dir, fmt::format("{} exclusão(ões) recusada(s) por credenciais voltaram à fila.", *deletes));
  }
  // Must stay last: written earlier, it would make the next pass skip whatever a failure left
  // undone.
  return platform::ReplaceFile(marker, "Linhas e exclusões marcadas em erro por credenciais recusadas (HTTP 401/403) "
                                       "já voltaram a pendentes.\n");
}

}  // namespace ovrin::syncrun
