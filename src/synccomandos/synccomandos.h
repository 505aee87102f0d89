#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "httpclient/httpclient.h"

// Remote commands: the web service queues commands for a shop; the tray agent fetches them at the
// start of every pass, runs each one and confirms it with its outcome and a short Portuguese text.
// One command type exists, "retry_erros": the error retry, for every table or for one.
namespace ovrin::synccomandos {

struct Command {
  int64_t ID = 0;
  std::string Tipo;
  std::optional<std::string> Tabela;  // absent or null: every table
};

// The commands' address base from the push address: the push address up to its last
// "/sync/push" (any letter case), or, without one, the push address without trailing "/".
std::string apiBaseFromPush(const std::string& push_url);

// Asks base + "/sync/comandos/pendentes" for the shop's commands. Errors: the transport's, "HTTP
// %d: %s" (status, body trimmed), the JSON reader's for an answer of another shape, the service's
// "error" (as received) or "resposta inválida ao listar comandos" when "ok" is not true.
// What PollPending makes of the service's answer.
[[nodiscard]] Result<std::vector<Command>> decodePending(const httpclient::Response& reply);
[[nodiscard]] Result<std::vector<Command>> PollPending(const config::Config& cfg, httpclient::Client& client);

// Runs one command in the kit folder: (success, result text) as the service is told.
std::pair<bool, std::string> executeOne(const std::string& kit, const config::Config& cfg,
                                        const std::string& tipo, const std::optional<std::string>& tabela);

// Confirms a command to base + "/sync/comandos/concluir". Errors: the transport's, "HTTP %d: %s".
[[nodiscard]] Status Complete(const config::Config& cfg, httpclient::Client& client, int64_t id, bool ok,
                              const std::string& resultado);

// Fetches, runs and confirms the pending commands in order; failures go to the agent error log
// ("Falha ao consultar comandos remotos: %s", "Falha ao confirmar comando #%d: %s") and never stop
// the pass. Without a client, one with a 120-second limit serves the whole call.
void ProcessPending(const std::string& kit, const config::Config& cfg, httpclient::Client* client = nullptr);

}  // namespace ovrin::synccomandos
