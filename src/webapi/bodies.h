#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"
#include "config/config.h"
#include "db/session.h"
#include "tracking/tracking.h"
#include "webapi/protocol.h"
#include "webapi/state.h"
#include "webapi/verify.h"

// The request bodies of every call to the web service. Every body is compact JSON with the members
// of every object in ascending byte order, and names its shop by "empresa_vok_codigo" and
// "empresa_sync_token" (never a header).
namespace ovrin::webapi {

// The shop as the service knows it.
struct Credentials {
  int64_t codigo = 0;  // "empresa_vok_codigo"
  std::string token;   // "empresa_sync_token"

  static Credentials Of(const config::API& api) { return {api.EmpresaVokCodigo, api.EmpresaSyncToken}; }
};

// The push body for one batch of one table, written straight to text (rows in SELECT order). Each
// cell: null; integers exact; FLOAT and DOUBLE as the shortest number that reads back to the same
// single- or double-precision value; everything else as the server's bytes through
// syncbinary::EncodeCell (flagged when the column is in `byte_columns`). The table's key goes as
// "primary_key" (its first column) and, for a composite key, "primary_keys".
// With `replace`, the batch says "substituir": true (a table copied whole, see kWholeMember).
std::string PushBody(const Credentials& shop, const std::string& origem, const config::TableSpec& table,
                     const std::vector<std::string>& columns, const std::vector<std::vector<db::Value>>& rows,
                     const std::set<std::string>& byte_columns, bool replace = false);

// The deletes body for `table`: "keys", one object per deleted row with each key column's cell as
// a push carries it (`keys[i]` holds the bytes of key column `key[c]` at position c). A key whose
// integer column does not hold an integer cannot be sent: it is left out and its index added to
// `unsendable`.
std::string DeletesBody(const Credentials& shop, const std::string& origem, const std::string& table,
                        const std::vector<tracking::KeyColumn>& key,
                        const std::vector<const std::vector<std::string>*>& keys, std::vector<size_t>& unsendable);

// A pull page request: `limit` rows of `table` after `cursor` (null for the first page), with
// the table's key as "primary_key" (one column) or "primary_keys".
std::string PullPageBody(const Credentials& shop, const std::string& origem, const std::string& table,
                         int64_t limit, const base::RawJson& cursor, const std::vector<std::string>& keys);

// The structure request.
std::string SchemaBody(const Credentials& shop, const std::string& origem);

// The remote commands' list request: the shop alone.
std::string CommandsListBody(const Credentials& shop);

// The state report (see protocol.h): the shop, the origin and "estado" (StateJSON).
std::string StateBody(const Credentials& shop, const std::string& origem, const StateReport& report);

// A table's rows as the verification hashes them: each as a push carries it without the tracking
// columns (webapi::CanonicalRowText of the copy's row gives the same text), and its key as the
// JSON array of its key cells (webapi::RowKeyText).
class RowTexts {
 public:
  // `columns` as read; `key` the table's key columns (found without regard to case).
  RowTexts(const std::vector<std::string>& columns, const std::set<std::string>& byte_columns,
           const std::vector<std::string>& key);
  // Whether every key column is among the columns.
  bool has_key() const { return key_.size() == key_size_; }
  void Row(const std::vector<db::Value>& row, std::string& out) const;
  void Key(const std::vector<db::Value>& row, std::string& out) const;

 private:
  std::vector<size_t> order_;        // columns in byte order of their names, tracking left out
  std::vector<std::string> names_;   // `"name":` of each column
  std::vector<bool> is_byte_;
  std::vector<size_t> key_;
  size_t key_size_ = 0;
};

// The verification request for `table`'s `ranges` (protocol.h).
std::string VerifyBody(const Credentials& shop, const std::string& origem, const config::TableSpec& table,
                       const std::vector<VerifyRange>& ranges);

// The confirmation of command `id` with its outcome and text.
std::string CommandDoneBody(const Credentials& shop, int64_t id, bool ok, const std::string& resultado);

}  // namespace ovrin::webapi
