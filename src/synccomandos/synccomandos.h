#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "httpclient/httpclient.h"
#include "webapi/answers.h"

// Remote commands: the web service queues commands for a shop; the tray agent fetches them at the
// start of every pass, runs each one and confirms it with its outcome and a short Portuguese text.
// Three command types exist, each for every table or for one: "retry_erros", the error retry,
// "preparar", the setup of the change tracking, and "verificar", the verification against the
// copy, queued for the passes that follow.
namespace ovrin::synccomandos {

using Command = webapi::Command;

// Asks the service for the shop's commands (webapi::ResolveCommandsPendingURL). Errors: the
// transport's, and those of webapi::DecodePendingCommands.
[[nodiscard]] Result<std::vector<Command>> PollPending(const config::Config& cfg, httpclient::Client& client);

// Runs one command in the kit folder: (success, result text) as the service is told.
std::pair<bool, std::string> executeOne(const std::string& kit, const config::Config& cfg,
                                        const std::string& tipo, const std::optional<std::string>& tabela);

// Confirms a command (webapi::ResolveCommandsDoneURL). Errors: the transport's, "HTTP %d: %s".
[[nodiscard]] Status Complete(const config::Config& cfg, httpclient::Client& client, int64_t id, bool ok,
                              const std::string& resultado);

// Fetches, runs and confirms the pending commands in order; failures go to the agent error log
// ("Falha ao consultar comandos remotos: %s", "Falha ao confirmar comando #%d: %s") and never stop
// the pass. Without a client, one with a 120-second limit serves the whole call.
void ProcessPending(const std::string& kit, const config::Config& cfg, httpclient::Client* client = nullptr);

}  // namespace ovrin::synccomandos
