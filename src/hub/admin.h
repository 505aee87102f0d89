#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "hub/store.h"

// The support view: per shop, whether it is paused, when it last sent and from where, the rows
// held per table, the commands waiting and the last results. Times are local.
namespace ovrin::hub {

[[nodiscard]] Result<std::string> StatusText(Store& store, int64_t now_ms);
// The same as JSON: {"lojas":[{"codigo","nome","pausada","ultimo_envio","tabelas":[{"tabela",
// "chaves","linhas","ultimo_envio","origem"}],"comandos":[{"id","tipo","tabela","criado",
// "concluido","ok","resultado"}]}]}; times as "AAAA-MM-DD HH:MM:SS" or null.
[[nodiscard]] Result<std::string> StatusJSON(Store& store);

}  // namespace ovrin::hub
