/*
 * Turns the web service's replies into values the agent can act on. A post goes through PostBatch,
 * which sorts the reply into one Outcome by status first and body second; a ping goes through
 * PingOK to ReadPingAnswer, and a command list through StatusError, the JSON reader and
 * ReadCommands. Transport failures become values or errors here too, so callers look at results
 * and not at the raw reply. Nothing is kept between calls.
 */
#include "webapi/answers.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "webapi/addresses.h"
#include "webapi/protocol.h"

namespace ovrin::webapi {

namespace {

bool Is2xx(long status) { return status >= 200 && status <= 299; }

// Whether `member` of the JSON object `body` is the boolean true.
bool MemberIsTrue(const base::Json& body, std::string_view member) {
  auto it = body.find(member);
  // The type is tested before the value is read, so a member holding "true" or 1 counts as not
  // set.
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The list answer's commands; a member of another type makes the whole answer unreadable.
Result<std::vector<Command>> ReadCommands(const base::Json& list) {
  std::vector<Command> out;
  // A null list, which is also what DecodePendingCommands passes when the member is absent, means
  // no commands and is no error.
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail("\"comandos\" de tipo errado", ErrorKind::kInvalid);
  for (const auto& item : list) {
    const auto id = item.is_object() ? item.find("id") : item.end();
    const auto tipo = item.is_object() ? item.find("tipo") : item.end();
    // The object test comes first because both iterators are item.end() for anything else, and
    // they are dereferenced only after being compared with it. One bad item fails the list, so
    // commands already read are not returned.
    if (!item.is_object() || id == item.end() || !id->is_number_integer() || tipo == item.end() ||
        !tipo->is_string())
      return Fail("comando de formato errado na lista", ErrorKind::kInvalid);
    Command c{id->get<int64_t>(), tipo->get<std::string>(), std::nullopt};
    if (auto t = item.find("tabela"); t != item.end() && !t->is_null()) {
      if (!t->is_string()) return Fail("\"tabela\" de tipo errado", ErrorKind::kInvalid);
      c.Tabela = t->get<std::string>();
    }
    // Commands keep the order of the service's list.
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

PingResult PingOK(httpclient::Client& client, const std::string& push_url) {
  httpclient::Reply r = client.GetJSON(PingURL(push_url));
  if (!r) return {false, 0, r.error().message()};
  return ReadPingAnswer(*r);
}

PingResult ReadPingAnswer(const httpclient::Response& r) {
  PingResult out{.alive = false, .status = r.status, .body = r.body};
  // Another 2xx status, such as 204, does not count as alive; the status and body are still
  // returned for the message.
  if (r.status == 200) {
    auto parsed = base::ParseJSON(r.body);
    if (parsed && parsed->is_object()) {
      out.alive = MemberIsTrue(*parsed, kPongMember);
      // Each capability is tied to `alive`, so an answer without a true "pong" switches none of
      // them on, whatever else it says.
      out.deletes = out.alive && MemberIsTrue(*parsed, kDeletesMember);
      out.state = out.alive && MemberIsTrue(*parsed, kStateMember);
      out.verify = out.alive && MemberIsTrue(*parsed, kVerifyMember);
      out.whole = out.alive && MemberIsTrue(*parsed, kWholeMember);
      out.any_names = out.alive && MemberIsTrue(*parsed, kAnyNamesMember);
    }
  }
  if (r.date) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    // Positive when the shop's clock is ahead: 1000 here against 940 in the answer gives 60. It is
    // taken for any status that carries a date, and includes the time the answer took to arrive.
    out.clock_offset_s = now - *r.date;
  }
  return out;
}

std::string ReachabilityMessage(const std::string& given_url, long status, const std::string& body) {
  // A user and password inside base_url never reach the log or the console.
  const std::string push_url = httpclient::WithoutCredentials(given_url);
  std::string shown = base::ReplaceAll(push_url, std::string(kPushPath), std::string(kPingPath));
  std::string folded;
  bool in_space = false;
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      in_space = true;
      continue;
    }
    // A space is written only when a later visible character arrives, so runs shrink to one space
    // and both ends are trimmed: " a\n\n b " becomes "a b".
    if (in_space && !folded.empty()) folded += ' ';
    in_space = false;
    folded += c;
  }
  // Cut at 200 bytes, but never inside a UTF-8 character: the log files stay valid UTF-8.
  if (folded.size() > 200) folded = std::string(base::TruncateUTF8(folded, 200)) + "…";
  std::string text =
      fmt::format("A API web não respondeu em {} (HTTP {}).\nURL de envio: {}\n", shown, status, push_url);
  if (!folded.empty()) text += "Resposta: " + folded + "\n";
  return text;
}

bool isSyncPausedResponse(long status, std::string_view body) {
  // The status alone settles it, so a 503 counts as paused even when its body is empty or not
  // JSON.
  if (status == kPausedStatus) return true;
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find(kCodeMember);
  return it != parsed->end() && it->is_string() && it->get<std::string>() == kPausedCode;
}

bool PushAccepted(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  return parsed && parsed->is_object() && MemberIsTrue(*parsed, kOkMember);
}

std::string Posted::Refusal() const {
  if (!Is2xx(status)) return fmt::format("HTTP {}: {}", status, base::ClipForLog(body));
  return "resposta inesperada: " + base::ClipForLog(body);
}

std::string Posted::Reason() const { return error ? error->message() : body; }

std::chrono::seconds RetryAfter(std::string_view value) {
  value = base::Trim(value);
  int64_t n = 0;
  const char* end = value.data() + value.size();
  // The whole text must be one non-negative integer: "120" gives 120 s and "7200" is capped at
  // 3600 s, while "", "-5", "1.5", a date or a number too large for int64_t gives kDefaultWait.
  if (auto r = std::from_chars(value.data(), end, n); value.empty() || r.ec != std::errc() || r.ptr != end || n < 0)
    return kDefaultWait;
  return std::min(std::chrono::seconds(n), kMaxWait);
}

Error CredentialsRefused(const Posted& posted) {
  return Error(fmt::format("a API web recusou as credenciais da loja ({}); confira empresa_vok_codigo e "
                           "empresa_sync_token em config.json",
                           posted.Refusal()),
               ErrorKind::kCredentials, static_cast<int>(posted.status));
}

Posted PostBatch(httpclient::Client& client, const std::string& url, const std::string& body) {
  httpclient::Reply reply = client.PostEncoded(url, body);
  Posted out;
  if (!reply) {
    out.error = std::move(reply.error());
    // The outcome is still its initial kTransport and the status 0, so only `error` needed
    // filling.
    return out;
  }
  out.status = reply->status;
  out.body = std::move(reply->body);
  // The order of these tests decides the outcome: 429, 401 and 403 are settled before the body is
  // looked at for a pause, so a 403 whose code is "sync_paused" is still kUnauthorized.
  if (out.status == kWaitStatus) {
    out.outcome = Posted::Outcome::kWait;
    out.wait = RetryAfter(reply->retry_after);
  } else if (out.status == 401 || out.status == 403) {
    out.outcome = Posted::Outcome::kUnauthorized;
  } else if (!Is2xx(out.status)) {
    out.outcome = isSyncPausedResponse(out.status, out.body) ? Posted::Outcome::kPaused : Posted::Outcome::kRefused;
  } else {
    // A 2xx status is not enough: a page of HTML served with 200 is refused, and Refusal() then
    // words it as an unexpected answer.
    out.outcome = PushAccepted(out.body) ? Posted::Outcome::kAccepted : Posted::Outcome::kRefused;
  }
  return out;
}

Status StatusError(const httpclient::Response& r) {
  if (Is2xx(r.status)) return {};
  return Fail(fmt::format("HTTP {}: {}", r.status, base::ClipForLog(base::Trim(r.body))));
}

Result<std::vector<Command>> DecodePendingCommands(const httpclient::Response& reply) {
  // The status is checked before parsing, so an error page yields its HTTP status and not a JSON
  // syntax error.
  if (auto st = StatusError(reply); !st) return Fail(std::move(st.error()));
  auto body = base::ParseJSON(reply.body);
  if (!body) return Fail(std::move(body.error()));
  if (!body->is_object()) return Fail("a resposta não é um objeto JSON", ErrorKind::kInvalid);
  if (MemberIsTrue(*body, kOkMember)) {
    auto list = body->find("comandos");
    return ReadCommands(list != body->end() ? *list : base::Json());
  }
  std::string text;
  if (auto e = body->find(kErrorMember); e != body->end() && e->is_string()) text = e->get<std::string>();
  // Reached when "ok" is missing, false or not a boolean. An "error" that is not a string leaves
  // `text` empty and so gets the general message.
  return Fail(text.empty() ? "resposta inválida ao listar comandos" : base::ClipForLog(text));
}

}  // namespace ovrin::webapi
