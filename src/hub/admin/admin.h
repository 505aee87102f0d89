#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "hub/store/store.h"
#include "webapi/state.h"

// The support view: per shop, whether it is paused, when it last sent and from where, the rows
// held per table, the commands waiting and the last results. Times are local.
namespace ovrin::hub::admin {

// A clock further than this from the service's is flagged.
inline constexpr int64_t kClockToleranceS = 300;

// What the shop's agent last said of the shop's side.
struct ShopState {
  int64_t received_ms = 0;
  webapi::StateReport report;
  std::vector<store::StoredState> history;  // newest first, the last one included
  int64_t failing_passes = 0;  // the latest reports in a row whose pass failed
  int64_t pending = 0;         // of every table
  int64_t failed = 0;          // rows in error, of every table
  bool counts_known = true;    // false when the pass counted no table (it did not reach the database)
  int64_t drift = 0;           // rows the tables' last verifications found different, repaired
  int64_t verified_ms = 0;     // the newest table verification (0: none)
  bool problem = false;        // LocalProblem
  bool clock_off = false;      // more than kClockToleranceS from the service's clock
};
// Whether the report tells of trouble on the shop's side: a failed pass, an error before its
// tables, a table's error, rows in error, or a table without its tracking columns or triggers.
bool LocalProblem(const webapi::StateReport& report);
// What the shop's agent last reported, with its `history` newest reports (at least the last one);
// nothing when it never reported, or its last report does not read. The failed passes in a row
// are the number the service kept with the last report (counted over the history for reports of
// an earlier version).
// A count of the shop's side as shown: "?" when the last pass counted nothing.
std::string CountText(const ShopState& state, int64_t n);

[[nodiscard]] Result<std::optional<ShopState>> LoadShopState(store::Store& store, int64_t shop, size_t history = 1);

// The shop's clock against the service's: "em dia" within kClockToleranceS, else how far ahead
// or behind ("2 h 5 min adiantado", "45 s atrasado" below a minute).
std::string ClockText(int64_t offset_s);
// A table's change tracking: "completo", or what is missing ("sem colunas de rastreamento",
// "sem gatilhos", "exclusões não rastreadas"), joined by "; ".
std::string TrackingText(const webapi::TableState& table);
// A table's last verification: "—" never; "17/12 13:59: 120.000 linha(s), nenhuma diferença";
// "...: 3 diferente(s), 2 só na web, 1 só na loja (reparadas)"; "...: só pela contagem, 10 na loja,
// 12 na web".
std::string VerificationText(const std::optional<webapi::TableVerification>& v);

// What the support views show of one shop: its tables, all its commands, its latest push, and
// what its agent last reported.
struct ShopView {
  store::Shop shop;
  std::vector<store::TableInfo> tables;
  std::vector<store::Command> commands;
  int64_t last_push_ms = 0;  // 0 never
  int64_t rows_held = 0;     // of every table
  std::optional<ShopState> state{};
};
// Every shop, by code; `with_commands` false leaves `commands` empty (one query a shop less).
[[nodiscard]] Result<std::vector<ShopView>> GatherShops(store::Store& store, bool with_commands = true);

// "AAAA-MM-DD HH:MM:SS" in local time; empty for 0.
std::string LocalTime(int64_t ms);
// How long ago: "há 5 s", "há 5 min", "há 3 h", "há 2 dia(s)".
std::string Age(int64_t now_ms, int64_t then_ms);

[[nodiscard]] Result<std::string> StatusText(store::Store& store, int64_t now_ms);
// The same as JSON: {"lojas":[{"codigo","nome","pausada","ultimo_envio","tabelas":[{"tabela",
// "chaves","linhas","ultimo_envio","origem"}],"comandos":[{"id","tipo","tabela","criado",
// "concluido","ok","resultado"}],"estado":null or the agent's last report (webapi/state.h) with
// "recebido", "problema", "relogio_fora" and "passagens_com_falha"}]}; times as
// "AAAA-MM-DD HH:MM:SS" or null.
[[nodiscard]] Result<std::string> StatusJSON(store::Store& store);

}  // namespace ovrin::hub::admin
