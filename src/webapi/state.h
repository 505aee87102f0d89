#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "webapi/protocol.h"

// The shop's state report (the "estado" object of the state call, see protocol.h) as both sides
// hold it: the agent writes it, the service reads it, checks it and keeps it as it writes it.
namespace ovrin::webapi {

// A table's last verification against the copy.
struct TableVerification {
  int64_t quando_ms = 0;  // when it ended, milliseconds since 1970 (UTC)
  int64_t linhas = 0;     // the shop's rows
  int64_t diferentes = 0, so_web = 0, so_loja = 0;  // what differed, repaired
  bool contagem = false;  // compared by count alone (a key that cannot travel exactly)
  int64_t linhas_web = 0;  // contagem: the copy's count
  int64_t Found() const { return diferentes + so_web + so_loja; }
};

// One table as the shop's side sees it.
struct TableState {
  std::string tabela;
  std::optional<int64_t> pendentes{};  // none: could not be counted
  std::optional<int64_t> em_erro{};
  int64_t exclusoes_pendentes = 0;
  std::optional<std::string> ultimo_erro{};  // this pass's last error on the shop's side
  bool colunas = false;
  bool gatilhos = false;
  bool exclusoes = false;
  std::optional<TableVerification> verificacao{};  // none: never verified
};

// A table of the shop's database that the agent does not copy, and why.
struct LeftOutTable {
  std::string tabela;
  std::string motivo;
  bool operator==(const LeftOutTable&) const = default;
};

// The agent and its last pass.
struct StateReport {
  std::string versao;
  std::string sistema;
  std::optional<std::string> servidor_banco{};
  std::optional<int64_t> codigo{};  // none: no pass ran (a paused agent)
  std::optional<std::string> erro{};
  int64_t duracao_ms = 0;
  std::optional<int64_t> relogio_diferenca_s{};
  bool pausado = false;
  bool sem_tls = false;  // the service's address is http:// and not this computer: the token travels in clear
  int64_t pasta_log_bytes = 0;
  std::optional<std::string> ultima_verificacao{};
  std::vector<TableState> tabelas;
  std::vector<LeftOutTable> tabelas_fora{};  // at most kMaxStateTables are written
};

// The "estado" object. Texts are cut by base::ClipForLog at kMaxStateText bytes, and only the
// first kMaxStateTables tables are written.
base::Json StateJSON(const StateReport& report);

// Reads an "estado" object: every member of the shape above, each of its kind (a member missing
// takes its empty value; members not named are ignored). Texts longer than 2 × kMaxStateText bytes
// are cut there, and bytes that are not UTF-8 replaced. Errors: "relatório de estado inválido:
// <member>" for a member of the wrong kind or a negative count, "relatório de estado com tabelas
// demais (N; no máximo kMaxStateTables)".
[[nodiscard]] Result<StateReport> ReadState(const base::Json& estado);

}  // namespace ovrin::webapi
