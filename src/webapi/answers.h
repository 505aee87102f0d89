#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpclient/httpclient.h"

// The web service's answers as the agent reads them, and the calls whose answer is judged the
// same way wherever they are made: the ping, and the post of a batch (rows or deletes).
namespace ovrin::webapi {

// ---- Ping ---------------------------------------------------------------------------------------

struct PingResult {
  bool alive = false;
  long status = 0;
  std::string body{};    // the body, or the error's text after a transport failure
  bool deletes = false;  // the answer says "exclusoes": true: the service takes deleted rows
  bool state = false;    // the answer says "estado": true: the service takes the state report
  bool verify = false;   // the answer says "verificacao": true: the service verifies tables
  bool whole = false;    // the answer says "tabelas_inteiras": true: it takes keyless tables whole
  bool any_names = false;  // the answer says "nomes_quaisquer": true: it takes any table and column name
  // The shop's clock minus the answer's "Date", in seconds, when the answer has one.
  std::optional<int64_t> clock_offset_s{};
};

// Pings the service at PingURL(push_url) with a GET. Alive when the status is 200 and the body is a
// JSON object whose "pong" is the boolean true. A transport failure is (false, 0, its text).
PingResult PingOK(httpclient::Client& client, const std::string& push_url);
// What PingOK makes of the service's answer.
PingResult ReadPingAnswer(const httpclient::Response& reply);

// The multi-line text logged when the ping said no: "A API web não respondeu em %s (HTTP
// %d).\nURL de envio: %s\n" and, for a non-empty body, "Resposta: " + the body folded to one line
// and cut at 200 bytes (with "…") + "\n".
std::string ReachabilityMessage(const std::string& push_url, long status, const std::string& body);

// ---- Push and deletes ---------------------------------------------------------------------------

// Whether a non-2xx answer means the account is paused on the web side: status 503, or a JSON
// object whose "code" is the string "sync_paused".
bool isSyncPausedResponse(long status, std::string_view body);
// A 2xx answer accepts what was sent when it is a JSON object whose "ok" is true.
bool PushAccepted(std::string_view body);

// How the service took a batch.
struct Posted {
  enum class Outcome {
    kAccepted,   // 2xx with "ok" true
    kPaused,     // the shop is paused: what was sent stays waiting, neither synced nor refused
    kWait,       // 429: the service asks the shop to wait `wait` before it sends again
    kUnauthorized,  // 401 or 403: the shop's credentials were refused; what was sent stays waiting
    kRefused,    // any other answer: what was sent is refused with the answer as its reason
    kTransport,  // no usable answer: the transport's error in `error`
  };
  Outcome outcome = Outcome::kTransport;
  long status = 0;
  std::string body;
  std::optional<Error> error;  // kTransport only
  std::chrono::seconds wait{0};  // kWait: Retry-After in seconds (kDefaultWait when it says none)

  // For a paused or refused batch, what the logs say: "HTTP %d: %s" for a non-2xx status, else
  // "resposta inesperada: %s", the answer cut by base::ClipForLog.
  std::string Refusal() const;
  // The text kept with rows refused or failed in transport: the answer as received, or the
  // transport's error.
  std::string Reason() const;
};

// The wait when a 429 names none (or names a date), and the longest taken from one.
inline constexpr std::chrono::seconds kDefaultWait{60};
inline constexpr std::chrono::seconds kMaxWait{3600};
// Seconds of a Retry-After value: its whole number of seconds, at most kMaxWait; kDefaultWait for
// any other text.
std::chrono::seconds RetryAfter(std::string_view value);

// The error of a call whose answer refused the shop's credentials (kind kCredentials): "a API web
// recusou as credenciais da loja (HTTP %d: %s); confira empresa_vok_codigo e empresa_sync_token em
// config.json".
Error CredentialsRefused(const Posted& posted);

// The text a row or a delete was marked with, in error, by versions that took a refusal of the
// shop's credentials for a refusal of the rows: such marks are undone (a LIKE pattern).
inline constexpr std::string_view kCredentialsMarkPattern = "%loja ou token inv_lido%";

// Posts an encoded batch to `url` and judges the answer as above. Blocks for the request.
Posted PostBatch(httpclient::Client& client, const std::string& url, const std::string& body);

// ---- Remote commands ----------------------------------------------------------------------------

// A command the service queued for the shop.
struct Command {
  int64_t ID = 0;
  std::string Tipo;
  std::optional<std::string> Tabela;  // absent or null: every table
};

// The list answer's commands. Errors: "HTTP %d: %s" (status, body trimmed), the JSON reader's for
// an answer of another shape, the service's "error" (as received) or "resposta inválida ao listar
// comandos" when "ok" is not true.
[[nodiscard]] Result<std::vector<Command>> DecodePendingCommands(const httpclient::Response& reply);

// A 2xx status, else the error "HTTP %d: %s" (status, body trimmed and cut by base::ClipForLog).
[[nodiscard]] Status StatusError(const httpclient::Response& reply);

}  // namespace ovrin::webapi
