#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "hub/store/store.h"

// The body of a push read as a stream of events straight into the rows to store: the memory it
// takes is the rows' own text, never a tree of the whole body (a row's tree lives while that row is
// read).
namespace ovrin::hub::calls {

// The most tables one push may carry.
inline constexpr size_t kMaxPushTables = 1000;

struct PushBody {
  std::vector<store::TableRows> tables;
  std::string origem;  // "sync_origem", at most 500 bytes
  size_t rows = 0;
};

// Why a push is refused: the status to answer and the text.
struct PushRefusal {
  int status = 400;
  std::string text;
};

// Reads a push body whose JSON is known to be well formed (its credentials were read first). Each
// row is kept as its compact JSON text with its members in name order, with its key (sortkey.h).
// Refusals, checked table by table in the order sent: "\"batches\" ausente ou inválido", "nome de
// tabela inválido: %s", "chave primária ausente ou inválida na tabela %s", "\"rows\" ausente ou
// inválido na tabela %s", "linha que não é objeto na tabela %s", "linha sem a coluna de chave %s na
// tabela %s", "tabela %s: <key error>" (400); "tabelas demais num envio (...)" and "linha grande
// demais na tabela %s (...): o serviço nunca a aceitará" when key and text pass `largest_row`
// (413); "serviço sem memória no momento; tente novamente mais tarde" (503).
std::expected<PushBody, PushRefusal> ReadPushBody(std::string_view text, size_t largest_row);

}  // namespace ovrin::hub::calls
