#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

// What the agent and the web service must agree on, named once for both sides: the calls'
// address endings, the members that name a shop, the ping's members, the shape of a refusal, the
// paused code and the remote command types. The service's routes and answers and the agent's
// requests and readers are built from these names.
namespace ovrin::webapi {

// ---- Calls: the ending of each address, below the service's "/api/v1" ----------------------------
inline constexpr std::string_view kPingPath = "/ping";
inline constexpr std::string_view kPushPath = "/sync/push";
inline constexpr std::string_view kPullPath = "/sync/pull";
inline constexpr std::string_view kSchemaPath = "/sync/pull/schema";
inline constexpr std::string_view kDeletesPath = "/sync/exclusoes";
inline constexpr std::string_view kCommandsPendingPath = "/sync/comandos/pendentes";
inline constexpr std::string_view kCommandsDonePath = "/sync/comandos/concluir";
inline constexpr std::string_view kStatePath = "/sync/estado";
inline constexpr std::string_view kVerifyPath = "/sync/verificar";

// ---- The shop, in the body of every POST (never in a header) --------------------------------------
inline constexpr std::string_view kCodigoMember = "empresa_vok_codigo";  // integer
inline constexpr std::string_view kTokenMember = "empresa_sync_token";   // text
inline constexpr std::string_view kOrigemMember = "sync_origem";         // push, deletes, pull, schema

// ---- Ping ---------------------------------------------------------------------------------------
// Alive: status 200 and a JSON object whose "pong" is the boolean true. "exclusoes": true says the
// service takes deleted rows (the deletes call); "estado": true that it takes the shop's state
// report (the state call); "verificacao": true that it compares the shop's tables with its copy
// (the verification call).
inline constexpr std::string_view kPongMember = "pong";
inline constexpr std::string_view kDeletesMember = "exclusoes";
inline constexpr std::string_view kStateMember = "estado";
inline constexpr std::string_view kVerifyMember = "verificacao";
// "tabelas_inteiras": true says that it takes a table without a primary key copied whole: a push
// batch with "substituir": true replaces every row the copy holds of its table (the batches that
// follow it in later requests add to it), its rows keyed by their place in the table's reading,
// in the member kWholeKeyColumn, which no restore writes (it starts with "sinc_").
inline constexpr std::string_view kWholeMember = "tabelas_inteiras";
// "nomes_quaisquer": true says that it takes tables and columns of any name MySQL allows (accents,
// spaces, dashes, a leading digit); a service that does not say so gets only names of the pattern
// "^[A-Za-z_][A-Za-z0-9_]{0,63}$", and the agent leaves out the other tables, saying so.
inline constexpr std::string_view kAnyNamesMember = "nomes_quaisquer";
inline constexpr std::string_view kReplaceMember = "substituir";
inline constexpr std::string_view kWholeKeyColumn = "sinc_linha";

// ---- Answers ------------------------------------------------------------------------------------
// Accepted: a 2xx JSON object whose "ok" is true. A refusal: {"ok":false,"error":TEXT} with a
// non-2xx status, "code" naming a refusal the agent acts on.
inline constexpr std::string_view kOkMember = "ok";
inline constexpr std::string_view kErrorMember = "error";
inline constexpr std::string_view kCodeMember = "code";
// A push or a delete of a shop paused by the service: 503 with this "code". The agent leaves the
// rows waiting (neither synced nor in error).
inline constexpr std::string_view kPausedCode = "sync_paused";
inline constexpr int kPausedStatus = 503;
inline constexpr std::string_view kPausedText = "Sincronização pausada para esta loja pelo serviço.";

// The body of a refusal: {"ok":false,"error":TEXT}, or {"ok":false,"code":CODE,"error":TEXT}.
inline std::string RefusalBody(std::string_view text, std::string_view code = {}) {
  std::string body = R"({"ok":false,)";
  if (!code.empty()) {
    body += R"("code":)";
    base::AppendJSONString(body, code);
    body += ',';
  }
  body += R"("error":)";
  base::AppendJSONString(body, text);
  body += '}';
  return body;
}

// A shop over its share of the service: 429 with "Retry-After" (seconds) and this "code". The
// agent leaves the rows waiting and sends again after the wait.
inline constexpr int kWaitStatus = 429;
inline constexpr std::string_view kWaitCode = "sync_aguarde";

// ---- The shop's state -------------------------------------------------------------------------
// At the end of every pass the agent tells the service what it sees on the shop's side: the
// shop's members and "sync_origem", and under "estado" an object with
//   "versao"              the agent's version (text)
//   "sistema"             the operating system (text)
//   "servidor_banco"      the shop's database server and version (text, or null when unreached)
//   "codigo"              the pass's exit code (0, 1), or null when no pass ran (a paused agent)
//   "erro"                why the pass failed before its tables (text, or null)
//   "duracao_ms"          how long the pass took
//   "relogio_diferenca_s" the shop's clock minus the service's "Date", in seconds (or null)
//   "sem_tls"            true when the agent reaches the service by http:// off this computer
//   "pausado"             the tray agent's timer is paused (boolean)
//   "pasta_log_bytes"     the size of the kit's log folder
//   "ultima_verificacao"  when the last table's verification against the copy ended (UTC text
//                         "AAAA-MM-DD HH:MM:SS", or null: never)
//   "tabelas"             per table: "tabela", "pendentes" and "em_erro" (rows, or null when they
//                         could not be counted), "exclusoes_pendentes", "ultimo_erro" (this pass's
//                         last error on the shop's side, or null), and the tracking state:
//                         "colunas" (the tracking columns), "gatilhos" (the insert and update
//                         triggers), "exclusoes" (delete tracking), each a boolean; and
//                         "verificacao", its last verification (null: never): "quando_ms",
//                         "linhas", "diferentes", "so_web", "so_loja" (what differed, repaired),
//                         "contagem" (by count alone) and "linhas_web" (the copy's count then).
//   "tabelas_fora"        the shop's tables the agent does not copy: "tabela" and "motivo" ("sem
//                         PRIMARY KEY", "nome fora do padrão de identificador", ...)
// Texts are cut at kMaxStateText bytes, at most kMaxStateTables tables go, and the body stays
// under kMaxStateBytes. The service answers {"ok":true}, or refuses (400, 413) without keeping it.
// Both sides read and write the object through webapi/state.h.
inline constexpr size_t kMaxStateText = 500;
inline constexpr size_t kMaxStateTables = 2000;
inline constexpr size_t kMaxStateBytes = 2u << 20;

// ---- Verification -------------------------------------------------------------------------------
// POST kVerifyPath: {"empresa_vok_codigo","empresa_sync_token","sync_origem","table",
// "primary_key"/"primary_keys" (as a push names them),"faixas":[range...]}. A range names the rows
// of the table whose key lies after "de" and up to "ate" in the copy's key order (a key is a JSON
// array of the key columns' cells as a push carries them; null: from the first row, to the last
// one), with "linhas" and "resumo", the count and the digest (webapi/verify.h) the shop has there
// of its rows that are synced, and "ignorar", the keys of its other rows there (pending or in
// error: they differ legitimately and are left out on both sides). "detalhar": true asks, when the
// range differs, for its rows: "detalhe" lists [key, row hash] in key order after
// "detalhar_depois" (a key; the range's start when absent), at most kMaxVerifyDetail, with "mais"
// true when rows follow. Without "resumo", the range is compared by its count alone.
// The answer: {"ok":true,"faixas":[{"igual":bool,"linhas":N,"detalhe":[...],"mais":bool}]}, one
// per range in order; "linhas" is the copy's count, which stops early (a lower bound) once a
// detailed range is known to differ.
inline constexpr size_t kMaxVerifyRanges = 1000;
inline constexpr size_t kMaxVerifySkip = 50000;
inline constexpr size_t kMaxVerifyDetail = 2000;
inline constexpr size_t kMaxVerifyBytes = 8u << 20;

// ---- Remote commands ----------------------------------------------------------------------------
// The command types, each for every table or for one ("tabela"): the error retry, the setup of the
// change tracking (for a table the shop's software created again without it), and the
// verification against the copy (queued for the tray agent's next passes).
inline constexpr std::string_view kRetryErros = "retry_erros";
inline constexpr std::string_view kPrepare = "preparar";
inline constexpr std::string_view kVerify = "verificar";
// Whether `tipo` is a command type the agent runs.
inline bool KnownCommand(std::string_view tipo) { return tipo == kRetryErros || tipo == kPrepare || tipo == kVerify; }

}  // namespace ovrin::webapi
