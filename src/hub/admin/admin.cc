#include "hub/admin/admin.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

}  // namespace

Result<std::vector<ShopView>> GatherShops(Store& store, bool with_commands) {
  auto shops = store.Shops();
  if (!shops) return Fail(std::move(shops.error()));
  std::vector<ShopView> out;
  for (auto& shop : *shops) {
    auto tables = store.Tables(shop.codigo);
    if (!tables) return Fail(std::move(tables.error()));
    ShopView v{std::move(shop), std::move(*tables), {}, 0, 0};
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
  for (const auto& [shop, tables, commands, last, rows] : *shops) {
    out += fmt::format("Loja {} ({}) — {} — último envio: {}\n", shop.codigo, shop.nome,
                       shop.paused ? "PAUSADA" : "ativa",
                       last > 0 ? fmt::format("{} ({})", LocalTime(last), Age(now_ms, last)) : "nunca");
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
  for (const auto& [shop, tables, commands, last, rows] : *shops) {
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
                    {"comandos", std::move(c)}});
  }
  return nlohmann::json{{"lojas", std::move(list)}}.dump(2, ' ', false,
                                                         nlohmann::json::error_handler_t::replace) +
         "\n";
}

}  // namespace ovrin::hub::admin
