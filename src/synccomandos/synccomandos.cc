#include "synccomandos/synccomandos.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "logx/logx.h"
#include "retryrun/retryrun.h"

namespace ovrin::synccomandos {

namespace {

base::Json Identity(const config::Config& cfg) {
  return base::Json{{"empresa_vok_codigo", cfg.API.EmpresaVokCodigo},
                    {"empresa_sync_token", cfg.API.EmpresaSyncToken}};
}

Status StatusError(const httpclient::Response& r) {
  if (r.status >= 200 && r.status <= 299) return {};
  return Fail(fmt::format("HTTP {}: {}", r.status, base::ClipForLog(base::Trim(r.body))));
}

// The list answer's commands; a member of another type makes the whole answer unreadable.
Result<std::vector<Command>> ReadCommands(const base::Json& list) {
  std::vector<Command> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail("\"comandos\" de tipo errado", ErrorKind::kInvalid);
  for (const auto& item : list) {
    const auto id = item.is_object() ? item.find("id") : item.end();
    const auto tipo = item.is_object() ? item.find("tipo") : item.end();
    if (!item.is_object() || id == item.end() || !id->is_number_integer() || tipo == item.end() ||
        !tipo->is_string())
      return Fail("comando de formato errado na lista", ErrorKind::kInvalid);
    Command c{id->get<int64_t>(), tipo->get<std::string>(), std::nullopt};
    if (auto t = item.find("tabela"); t != item.end() && !t->is_null()) {
      if (!t->is_string()) return Fail("\"tabela\" de tipo errado", ErrorKind::kInvalid);
      c.Tabela = t->get<std::string>();
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::string apiBaseFromPush(const std::string& push_url) {
  const std::string lower = base::ToLowerASCII(push_url);
  if (size_t at = lower.rfind("/sync/push"); at != std::string::npos) return push_url.substr(0, at);
  return std::string(base::TrimRightChar(push_url, '/'));
}

Result<std::vector<Command>> PollPending(const config::Config& cfg, httpclient::Client& client) {
  const std::string url = apiBaseFromPush(config::ResolvePushURL(cfg.API)) + "/sync/comandos/pendentes";
  auto reply = client.PostJSON(url, Identity(cfg));
  if (!reply) return Fail(std::move(reply.error()));
  return decodePending(*reply);
}

Result<std::vector<Command>> decodePending(const httpclient::Response& reply) {
  if (auto st = StatusError(reply); !st) return Fail(std::move(st.error()));
  auto body = base::ParseJSON(reply.body);
  if (!body) return Fail(std::move(body.error()));
  if (!body->is_object()) return Fail("a resposta não é um objeto JSON", ErrorKind::kInvalid);
  const auto ok = body->find("ok");
  if (ok != body->end() && ok->is_boolean() && ok->get<bool>()) {
    auto list = body->find("comandos");
    return ReadCommands(list != body->end() ? *list : base::Json());
  }
  std::string text;
  if (auto e = body->find("error"); e != body->end() && e->is_string()) text = e->get<std::string>();
  return Fail(text.empty() ? "resposta inválida ao listar comandos" : base::ClipForLog(text));
}

std::pair<bool, std::string> executeOne(const std::string& kit, const config::Config& cfg,
                                        const std::string& tipo, const std::optional<std::string>& tabela) {
  if (base::Trim(tipo) != "retry_erros") return {false, "Tipo de comando não suportado: " + base::ClipForLog(tipo, 256)};
  const std::string filter = tabela ? base::TrimCopy(*tabela) : "";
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
  const std::string url = apiBaseFromPush(config::ResolvePushURL(cfg.API)) + "/sync/comandos/concluir";
  base::Json body = Identity(cfg);
  body["id"] = id;
  body["ok"] = ok;
  body["resultado"] = resultado;
  auto reply = client.PostJSON(url, body);
  if (!reply) return Fail(std::move(reply.error()));
  return StatusError(*reply);
}

void ProcessPending(const std::string& kit, const config::Config& cfg, httpclient::Client* client) {
  std::optional<httpclient::Client> own;
  if (client == nullptr) client = &own.emplace(std::chrono::seconds(120));
  auto commands = PollPending(cfg, *client);
  if (!commands) {
    logx::AgentError(kit, "Falha ao consultar comandos remotos: " + commands.error().message());
    return;
  }
  for (const auto& c : *commands) {
    auto [ok, text] = executeOne(kit, cfg, c.Tipo, c.Tabela);
    if (auto st = Complete(cfg, *client, c.ID, ok, text); !st)
      logx::AgentError(kit, fmt::format("Falha ao confirmar comando #{}: {}", c.ID, st.error().message()));
  }
}

}  // namespace ovrin::synccomandos
