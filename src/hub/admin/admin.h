#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "hub/store/store.h"

// The support view: per shop, whether it is paused, when it last sent and from where, the rows
// held per table, the commands waiting and the last results. Times are local.
namespace ovrin::hub::admin {

// What the support views show of one shop: its tables, all its commands, its latest push.
struct ShopView {
  store::Shop shop;
  std::vector<store::TableInfo> tables;
  std::vector<store::Command> commands;
  int64_t last_push_ms = 0;  // 0 never
  int64_t rows_held = 0;     // of every table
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
// "concluido","ok","resultado"}]}]}; times as "AAAA-MM-DD HH:MM:SS" or null.
[[nodiscard]] Result<std::string> StatusJSON(store::Store& store);

}  // namespace ovrin::hub::admin
