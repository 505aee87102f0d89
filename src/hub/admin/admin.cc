#include "hub/admin/admin.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "platform/times.h"

namespace ovrin::hub::admin {

using store::Store;
using store::Command;

std::string LocalTime(int64_t ms) {
  if (ms <= 0) return "";
  const platform::LocalTm local =
      platform::LocalTime(platform::TimePoint(std::chrono::duration_cast<platform::TimePoint::duration>(
          std::chrono::milliseconds(ms))));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local.tm);
  return buf;
}

// "há 5 min", "há 3 h", "há 2 dia(s)".
std::string Age(int64_t now_ms, int64_t then_ms) {
  const int64_t s = std::max<int64_t>(0, (now_ms - then_ms) / 1000);
  if (s < 120) return fmt::format("há {} s", s);
  if (s < 7200) return fmt::format("há {} min", s / 60);
  if (s < 172800) return fmt::format("há {} h", s / 3600);
  return fmt::format("há {} dia(s)", s / 86400);
}

namespace {

nlohmann::json TimeOrNull(int64_t ms) { return ms > 0 ? nlohmann::json(LocalTime(ms)) : nlohmann::json(); }

nlohmann::json StateJSON(const std::optional<ShopState>& state) {
  if (!state) return nullptr;
  nlohmann::json out = webapi::StateJSON(state->report);
  out["recebido"] = TimeOrNull(state->received_ms);
  out["problema"] = state->problem;
  out["relogio_fora"] = state->clock_off;
  out["passagens_com_falha"] = state->failing_passes;
  out["pendentes_total"] = state->counts_known ? nlohmann::json(state->pending) : nlohmann::json();
  out["em_erro_total"] = state->counts_known ? nlohmann::json(state->failed) : nlohmann::json();
  return out;
}

}  // namespace

bool LocalProblem(const webapi::StateReport& report) {
  if ((report.codigo && *report.codigo != 0) || report.erro) return true;
  // A table the copy lacks is one a restore would not give back.
  if (!report.tabelas_fora.empty()) return true;
  for (const auto& t : report.tabelas) {
    if (t.ultimo_erro || !t.colunas || !t.gatilhos || t.em_erro.value_or(0) > 0) return true;
  }
  return false;
}

std::string ClockText(int64_t offset_s) {
  if (offset_s >= -kClockToleranceS && offset_s <= kClockToleranceS) return "em dia";
  const int64_t s = offset_s < 0 ? -offset_s : offset_s;
  std::string amount;
  if (s >= 86400) {
    amount = fmt::format("{} dia(s) {} h", s / 86400, s % 86400 / 3600);
  } else if (s >= 3600) {
    amount = s % 3600 / 60 > 0 ? fmt::format("{} h {} min", s / 3600, s % 3600 / 60) : fmt::format("{} h", s / 3600);
  } else {
    amount = fmt::format("{} min", s / 60);
  }
  return amount + (offset_s > 0 ? " adiantado" : " atrasado");
}

std::string TrackingText(const webapi::TableState& t) {
  std::string out;
  auto add = [&](std::string_view what) { out += (out.empty() ? "" : "; ") + std::string(what); };
  if (!t.colunas) add("sem colunas de rastreamento");
  if (!t.gatilhos) add("sem gatilhos");
  if (!t.exclusoes) add("exclusões não rastreadas");
  return out.empty() ? "completo" : out;
}

std::string VerificationText(const std::optional<webapi::TableVerification>& v) {
  if (!v) return "—";
  const std::string when = LocalTime(v->quando_ms);
  if (v->contagem) return fmt::format("{}: só pela contagem, {} na loja, {} na web", when, v->linhas, v->linhas_web);
  if (v->Found() == 0) return fmt::format("{}: {} linha(s), nenhuma diferença", when, v->linhas);
  return fmt::format("{}: {} diferente(s), {} só na web, {} só na loja (reparadas)", when, v->diferentes, v->so_web,
                     v->so_loja);
}

std::string CountText(const ShopState& state, int64_t n) { return state.counts_known ? std::to_string(n) : "?"; }

Result<std::optional<ShopState>> LoadShopState(Store& store, int64_t shop, size_t history) {
  struct Read {
    webapi::StateReport report;
    std::optional<int64_t> failing, pending, failed;  // as the service kept them with the report
  };
  auto read = [](const store::StoredState& s) -> std::optional<Read> {
    auto json = base::ParseJSON(s.json);
    if (!json) return std::nullopt;
    auto report = webapi::ReadState(*json);
    if (!report) return std::nullopt;
    Read out{std::move(*report), {}, {}, {}};
    auto number = [&](const char* member) -> std::optional<int64_t> {
      auto it = json->find(member);
      if (it == json->end() || !it->is_number_integer()) return std::nullopt;
      return it->get<int64_t>();
    };
    out.failing = number(store::kFailingMember);
    out.pending = number(store::kPendingTotalMember);
    out.failed = number(store::kFailedTotalMember);
    return out;
  };
  history = std::max<size_t>(1, history);
  auto newest = store.States(shop, history);
  if (!newest) return Fail(std::move(newest.error()));
  if (newest->empty()) return std::optional<ShopState>();
  auto last = read(newest->front());
  if (!last) return std::optional<ShopState>();
  ShopState st;
  st.received_ms = newest->front().received_ms;
  st.report = std::move(last->report);
  for (const auto& t : st.report.tabelas) {
    st.pending += t.pendentes.value_or(0);
    st.failed += t.em_erro.value_or(0);
    if (t.verificacao) {
      st.drift += t.verificacao->Found();
      st.verified_ms = std::max(st.verified_ms, t.verificacao->quando_ms);
    }
  }
  if (last->pending) st.pending = *last->pending;
  if (last->failed) st.failed = *last->failed;
  // A pass that did not reach the database counted nothing: its zeros are unknowns.
  const bool counted = last->pending || std::ranges::any_of(st.report.tabelas, [](const webapi::TableState& t) {
                         return t.pendentes.has_value() || t.em_erro.has_value();
                       });
  st.counts_known = counted || (st.report.tabelas.empty() && st.report.servidor_banco && !st.report.erro);
  st.problem = LocalProblem(st.report);
  st.clock_off = st.report.relogio_diferenca_s && (*st.report.relogio_diferenca_s > kClockToleranceS ||
                                                   *st.report.relogio_diferenca_s < -kClockToleranceS);
  if (last->failing) {
    st.failing_passes = *last->failing;
  } else if (st.report.codigo.value_or(0) != 0 || !st.report.codigo) {
    // Reports kept by an earlier version carry no count: counted over the shop's history, up to
    // the last pass without errors; a paused agent's report (no pass) neither counts nor breaks
    // the run.
    auto all = history >= store::kStateHistory ? *newest : store.States(shop, store::kStateHistory);
    if (!all) return Fail(std::move(all.error()));
    for (const auto& stored : *all) {
      auto r = read(stored);
      if (!r || !r->report.codigo) continue;
      if (*r->report.codigo == 0) break;
      ++st.failing_passes;
    }
  }
  st.history = std::move(*newest);
  return std::optional<ShopState>(std::move(st));
}

Result<std::vector<ShopView>> GatherShops(Store& store, bool with_commands) {
  auto shops = store.Shops();
  if (!shops) return Fail(std::move(shops.error()));
  std::vector<ShopView> out;
  for (auto& shop : *shops) {
    auto tables = store.Tables(shop.codigo);
    if (!tables) return Fail(std::move(tables.error()));
    ShopView v{std::move(shop), std::move(*tables), {}, 0, 0};
    auto state = LoadShopState(store, v.shop.codigo);
    if (!state) return Fail(std::move(state.error()));
    v.state = std::move(*state);
    if (with_commands) {
      auto commands = store.Commands(v.shop.codigo, false);
      if (!commands) return Fail(std::move(commands.error()));
      v.commands = std::move(*commands);
    }
    for (const auto& t : v.tables) {
      v.last_push_ms = std::max(v.last_push_ms, t.last_push_ms);
      v.rows_held += std::max<int64_t>(0, t.rows);
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::string> StatusText(Store& store, int64_t now_ms) {
  auto shops = GatherShops(store);
  if (!shops) return Fail(std::move(shops.error()));
  if (shops->empty()) return std::string("Nenhuma loja cadastrada (ovrinhub add-shop).\n");
  std::string out;
  for (const auto& [shop, tables, commands, last, rows, state] : *shops) {
    out += fmt::format("Loja {} ({}) — {} — último envio: {}\n", shop.codigo, shop.nome,
                       shop.paused ? "PAUSADA" : "ativa",
                       last > 0 ? fmt::format("{} ({})", LocalTime(last), Age(now_ms, last)) : "nunca");
    if (!state) {
      out += "  agente: nenhum relatório de estado\n";
    } else {
      const webapi::StateReport& r = state->report;
      out += fmt::format("  agente: {} em {}; banco: {}; relatório de {} ({}): {}{}{}{}\n", r.versao, r.sistema,
                         r.servidor_banco.value_or("não alcançado"), LocalTime(state->received_ms),
                         Age(now_ms, state->received_ms),
                         r.codigo ? fmt::format("passagem com código {}", *r.codigo) : "sem passagem",
                         r.pausado ? "; AGENTE PAUSADO" : "",
                         state->clock_off ? "; relógio da loja " + ClockText(*r.relogio_diferenca_s) : "",
                         r.sem_tls ? "; SEM TLS (base_url http:// fora da loja)" : "");
      out += fmt::format("  na loja: {} pendente(s), {} em erro", CountText(*state, state->pending),
                         CountText(*state, state->failed));
      if (state->failing_passes > 0) out += fmt::format("; {} passagem(ns) seguida(s) com falha", state->failing_passes);
      out += state->problem ? " — PROBLEMA NA LOJA\n" : "\n";
      if (!r.tabelas_fora.empty()) {
        out += fmt::format("  fora da cópia: {} tabela(s):", r.tabelas_fora.size());
        for (const auto& t : r.tabelas_fora) out += fmt::format(" {} ({});", t.tabela, t.motivo);
        out += "\n";
      }
      if (r.erro) out += "  erro na loja: " + *r.erro + "\n";
      for (const auto& t : r.tabelas) {
        if (t.ultimo_erro) out += fmt::format("  [{}] erro na loja: {}\n", t.tabela, *t.ultimo_erro);
        if (!t.colunas || !t.gatilhos) out += fmt::format("  [{}] rastreamento: {}\n", t.tabela, TrackingText(t));
        if (t.verificacao) out += fmt::format("  [{}] verificação: {}\n", t.tabela, VerificationText(t.verificacao));
      }
    }
    if (!tables.empty())
      out += fmt::format("  {:<24} {:>10} {:>10}  {:<19}  {}\n", "tabela", "linhas", "exclusões", "último envio",
                         "origem");
    for (const auto& t : tables) {
      out += fmt::format("  {:<24} {:>10} {:>10}  {:<19}  {}\n", t.table, t.rows, t.deletes, LocalTime(t.last_push_ms),
                         t.last_origem);
    }
    size_t waiting = 0;
    const Command* latest = nullptr;
    for (const auto& c : commands) {
      if (c.done_ms == 0) ++waiting;
      if (c.done_ms > 0 && (latest == nullptr || c.done_ms >= latest->done_ms)) latest = &c;
    }
    out += fmt::format("  comandos aguardando: {}", waiting);
    if (latest != nullptr) {
      out += fmt::format("; último concluído: #{} {}{} em {}: {} — {}", latest->id, latest->tipo,
                         latest->tabela ? " (" + *latest->tabela + ")" : "", LocalTime(latest->done_ms),
                         latest->ok ? "ok" : "FALHOU", latest->resultado);
    }
    out += "\n";
  }
  return out;
}

Result<std::string> StatusJSON(Store& store) {
  auto shops = GatherShops(store);
  if (!shops) return Fail(std::move(shops.error()));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [shop, tables, commands, last, rows, state] : *shops) {
    nlohmann::json t = nlohmann::json::array();
    for (const auto& info : tables) {
      t.push_back({{"tabela", info.table},
                   {"chaves", info.primary_keys},
                   {"linhas", info.rows},
                   {"exclusoes", info.deletes},
                   {"ultimo_envio", TimeOrNull(info.last_push_ms)},
                   {"origem", info.last_origem}});
    }
    nlohmann::json c = nlohmann::json::array();
    for (const auto& cmd : commands) {
      c.push_back({{"id", cmd.id},
                   {"tipo", cmd.tipo},
                   {"tabela", cmd.tabela ? nlohmann::json(*cmd.tabela) : nlohmann::json()},
                   {"criado", TimeOrNull(cmd.created_ms)},
                   {"concluido", TimeOrNull(cmd.done_ms)},
                   {"ok", cmd.done_ms > 0 ? nlohmann::json(cmd.ok) : nlohmann::json()},
                   {"resultado", cmd.resultado}});
    }
    list.push_back({{"codigo", shop.codigo},
                    {"nome", shop.nome},
                    {"pausada", shop.paused},
                    {"ultimo_envio", TimeOrNull(last)},
                    {"tabelas", std::move(t)},
                    {"comandos", std::move(c)},
                    {"estado", StateJSON(state)}});
  }
  return nlohmann::json{{"lojas", std::move(list)}}.dump(2, ' ', false,
                                                         nlohmann::json::error_handler_t::replace) +
         "\n";
}

}  // namespace ovrin::hub::admin
