/*
 * Fetches a shop's queued remote commands, runs them one after another and reports the outcomes
 * over the same HTTP client. ProcessPending drives the pass: PollPending gives the list,
 * executeOne turns a command into a success flag and a text, and Complete posts both under the
 * command's id. A command that fails is still confirmed, with false and the reason, so only a
 * failed poll ends the pass early.
 */
#include "synccomandos/synccomandos.h"

#include <fmt/format.h>

#include "base/ident.h"
#include "base/text.h"
#include "logx/logx.h"
#include "retryrun/retryrun.h"
#include "setupsync/setupsync.h"
#include "syncrun/verify.h"
#include "webapi/addresses.h"
#include "webapi/bodies.h"
#include "webapi/protocol.h"

namespace ovrin::synccomandos {

Result<std::vector<Command>> PollPending(const config::Config& cfg, httpclient::Client& client) {
  auto reply = client.PostEncoded(webapi::ResolveCommandsPendingURL(cfg.API),
                                  webapi::CommandsListBody(webapi::Credentials::Of(cfg.API)));
  if (!reply) return Fail(std::move(reply.error()));
  return webapi::DecodePendingCommands(*reply);
}

std::pair<bool, std::string> executeOne(const std::string& kit, const config::Config& cfg,
                                        const std::string& tipo, const std::optional<std::string>& tabela) {
  // An absent table and one made of blanks both become the empty filter, which the branches below
  // read as no single table asked for; " vendas " becomes "vendas".
  const std::string filter = tabela ? base::TrimCopy(*tabela) : "";
  if (base::Trim(tipo) == webapi::kVerify) {
    if (!filter.empty() && !base::IsSQLName(filter))
      return {false, "Nome de tabela inválido: " + base::ClipForLog(filter, 256)};
    // This only queues the verification, an empty list standing for every table, so success here
    // means scheduled and not that the copy matched.
    if (auto queued = syncrun::QueueVerification(kit, filter.empty() ? std::vector<std::string>{}
                                                                       : std::vector<std::string>{filter});
        !queued)
      return {false, "Verificação não agendada: " + queued.error().message()};
    return {true, filter.empty() ? "Verificação de todas as tabelas agendada; começa na próxima passagem."
                                 : fmt::format("Verificação da tabela {} agendada; começa na próxima passagem.",
                                               filter)};
  }
  if (base::Trim(tipo) == webapi::kPrepare) {
    // The setup program's own run, for one table or for the setup list; its session log says
    // each step.
    setupsync::Runner setup{kit, {}};
    setup.Quiet = true;
    if (!filter.empty()) setup.Only = {filter};
    if (int code = setup.Run(cfg); code != 0)
      return {false, fmt::format("preparar concluído com código {} (ver Log_Sync_Atualiza_Tabelas_).", code)};
    if (filter.empty()) return {true, "Tabelas do kit preparadas (colunas sinc_* e gatilhos)."};
    return {true, fmt::format("Tabela {} preparada (colunas sinc_* e gatilhos).", filter)};
  }
  // The type is trimmed but its case counts: " retry_erros " runs, while "RETRY_ERROS" ends here
  // as unsupported.
  if (base::Trim(tipo) != webapi::kRetryErros) return {false, "Tipo de comando não suportado: " + base::ClipForLog(tipo, 256)};
  retryrun::Runner runner;
  runner.WorkDir = kit;
  runner.TableFilter = filter;
  if (int code = runner.Run(cfg); code != 0)
    return {false, fmt::format("retry_erros concluído com código {} (ver log).", code)};
  if (filter.empty())
    return {true, "Registros com erro marcados para reenvio (sinc_status=0) em todas as tabelas do kit."};
  return {true,
          fmt::format("Registros com erro na tabela {} marcados para reenvio (sinc_status=0).", filter)};
}

Status Complete(const config::Config& cfg, httpclient::Client& client, int64_t id, bool ok,
                const std::string& resultado) {
  auto reply = client.PostEncoded(webapi::ResolveCommandsDoneURL(cfg.API),
                                  webapi::CommandDoneBody(webapi::Credentials::Of(cfg.API), id, ok, resultado));
  // A reply that arrived can still carry a refusal, so StatusError judges it after the transport's
  // own error is ruled out.
  if (!reply) return Fail(std::move(reply.error()));
  return webapi::StatusError(*reply);
}

void ProcessPending(const std::string& kit, const config::Config& cfg, httpclient::Client* client) {
  std::optional<httpclient::Client> own;
  // emplace builds the client inside `own`, which lives until the function returns, so the pointer
  // holds for the poll and for each confirmation.
  if (client == nullptr) client = &own.emplace(std::chrono::seconds(120));
  auto commands = PollPending(cfg, *client);
  if (!commands) {
    logx::AgentError(kit, "Falha ao consultar comandos remotos: " + commands.error().message());
    return;
  }
  for (const auto& c : *commands) {
    auto [ok, text] = executeOne(kit, cfg, c.Tipo, c.Tabela);
    // The command has already run by now; a failed confirmation is logged, nothing is undone, and
    // the loop goes on.
    if (auto st = Complete(cfg, *client, c.ID, ok, text); !st)
      logx::AgentError(kit, fmt::format("Falha ao confirmar comando #{}: {}", c.ID, st.error().message()));
  }
}

}  // namespace ovrin::synccomandos
