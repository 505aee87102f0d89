#include "hub/calls/pushbody.h"

#include <new>
#include <optional>

#include <fmt/format.h>

#include "base/ident.h"
#include "base/json.h"
#include "base/rapidjson_reader.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "hub/store/sortkey.h"
#include "webapi/protocol.h"
#include "webapi/verify.h"

namespace ovrin::hub::calls {

using store::StoredRow;
using store::TableRows;
using store::EncodeKey;

namespace {

using base::RawJson;

// One batch of a push as it is read. Its rows are keyed as they arrive when its table and key
// columns came first (as the agent sends them), otherwise when the batch ends.
struct Batch {
  std::optional<RawJson> table;
  std::optional<std::string> single;  // "primary_key"
  std::vector<std::string> list;      // "primary_keys"
  bool list_ok = true, rows_given = false, not_object = false;
  TableRows rows;
  std::vector<std::string> keyed_with;  // the key columns the rows so far were keyed with
  std::vector<size_t> pending;          // rows not keyed yet
};

// The body's shape, level by level: {"batches":[{"table":..,"primary_keys":[..],"rows":[{row}]}]}.
// Events of any other member are skipped; a row is built as a tree of its own and kept as text.
class PushReader : public base::ScalarsAsRawJson<PushReader> {
 public:
  explicit PushReader(size_t largest_row) : largest_(largest_row) {}

  bool Key(const char* t, unsigned n, bool copy) {
    if (row_) return row_->Key(t, n, copy);
    if (skip_ == 0) key_.assign(t, n);
    return true;
  }

  bool StartObject() {
    if (row_) return row_->StartObject();
    if (skip_ > 0) return ++skip_, true;
    switch (level_) {
      case Level::kTop:
        level_ = Level::kRoot;
        return true;
      case Level::kBatches:
        if (++batches_ > kMaxPushTables) return ++skip_, true;  // only counted from here on
        batch_.emplace();
        level_ = Level::kBatch;
        return true;
      case Level::kRows:
        row_.emplace();
        return row_->StartObject();
      case Level::kKeyList:
        batch_->list_ok = false;
        return Skip();
      default:
        return Skip();
    }
  }

  bool EndObject(unsigned members) {
    if (row_) {
      if (!row_->EndObject(members)) return false;
      if (row_->result().kind != RawJson::Kind::kObject) return true;  // an object inside the row
      RawJson row = std::move(row_->result());
      row_.reset();
      return TakeRow(row);
    }
    if (skip_ > 0) return --skip_, true;
    if (level_ == Level::kBatch) {
      level_ = Level::kBatches;
      return EndBatch();
    }
    level_ = Level::kTop;
    return true;
  }

  bool StartArray() {
    if (row_) return row_->StartArray();
    if (skip_ > 0) return ++skip_, true;
    if (level_ == Level::kRoot && key_ == "batches") {
      // A later "batches" replaces an earlier one, as a later member wins everywhere.
      tables_.clear();
      batches_ = 0;
      batches_seen_ = true;
      level_ = Level::kBatches;
      return true;
    }
    if (level_ == Level::kBatch && key_ == "rows") {
      batch_->rows_given = true;
      batch_->rows.rows.clear();
      batch_->pending.clear();
      batch_->not_object = false;
      level_ = Level::kRows;
      return true;
    }
    if (level_ == Level::kBatch && key_ == "primary_keys") {
      batch_->list.clear();
      batch_->list_ok = true;
      level_ = Level::kKeyList;
      return true;
    }
    if (level_ == Level::kBatches) return Refuse(400, "\"batches\" ausente ou inválido");
    if (level_ == Level::kRows) return NotObject() && Skip();
    if (level_ == Level::kKeyList) batch_->list_ok = false;
    return Skip();
  }

  bool EndArray(unsigned members) {
    if (row_) return row_->EndArray(members);
    if (skip_ > 0) return --skip_, true;
    switch (level_) {
      case Level::kBatches:
        level_ = Level::kRoot;
        return true;
      case Level::kRows:
      case Level::kKeyList:
        level_ = Level::kBatch;
        return true;
      default:
        return true;
    }
  }

  bool too_deep() const { return false; }  // the credentials' reading refused deep bodies already

  std::optional<PushRefusal> refusal;

  std::expected<PushBody, PushRefusal> Result() {
    if (batches_ > kMaxPushTables)
      return std::unexpected(PushRefusal{
          413, fmt::format("tabelas demais num envio ({}; o máximo é {})", batches_, kMaxPushTables)});
    if (!batches_seen_) return std::unexpected(PushRefusal{400, "\"batches\" ausente ou inválido"});
    PushBody body{std::move(tables_), std::string(base::TruncateUTF8(origem_, 500)), rows_};
    return body;
  }

 private:
  friend class base::ScalarsAsRawJson<PushReader>;
  enum class Level { kTop, kRoot, kBatches, kBatch, kKeyList, kRows };

  // A value of no interest: its events are counted away until it ends.
  bool Skip() {
    ++skip_;
    return true;
  }

  bool Refuse(int status, std::string text) {
    refusal = PushRefusal{status, std::move(text)};
    return false;
  }

  bool TooLarge(std::string_view table, size_t bytes) {
    return Refuse(413, fmt::format("linha grande demais na tabela {} ({} bytes; o limite é {}): o serviço nunca a "
                                   "aceitará",
                                   table, bytes, largest_));
  }

  bool Scalar(RawJson v) {
    if (row_) return row_->Value(std::move(v));
    if (skip_ > 0) return true;
    switch (level_) {
      case Level::kRoot:
        if (key_ == webapi::kOrigemMember) origem_ = v.kind == RawJson::Kind::kString ? std::move(v.text) : "";
        if (key_ == "batches") return Refuse(400, "\"batches\" ausente ou inválido");
        return true;
      case Level::kBatches:
        return Refuse(400, "\"batches\" ausente ou inválido");
      case Level::kBatch:
        if (key_ == "table") batch_->table = std::move(v);
        if (key_ == "primary_key") {
          batch_->single = v.kind == RawJson::Kind::kString ? std::optional(std::move(v.text)) : std::nullopt;
        }
        if (key_ == "primary_keys") {
          batch_->list.clear();
          batch_->list_ok = true;
        }
        if (key_ == "rows") batch_->rows_given = false;
        if (key_ == webapi::kReplaceMember) batch_->rows.replace = v.kind == RawJson::Kind::kBool && v.boolean;
        return true;
      case Level::kKeyList:
        if (v.kind == RawJson::Kind::kString && base::IsSQLName(v.text)) {
          batch_->list.push_back(std::move(v.text));
        } else {
          batch_->list_ok = false;
        }
        return true;
      case Level::kRows:
        return NotObject();
      default:
        return true;
    }
  }

  // The table's name when it is a valid one.
  const std::string* TableName() const {
    const auto& t = batch_->table;
    return t && t->kind == RawJson::Kind::kString && base::IsSQLName(t->text) ? &t->text : nullptr;
  }

  // The key columns as they stand: "primary_keys" when a non-empty list, else "primary_key".
  std::vector<std::string> Keys() const {
    if (!batch_->list.empty()) return batch_->list_ok ? batch_->list : std::vector<std::string>{};
    if (batch_->single && base::IsSQLName(*batch_->single)) return {*batch_->single};
    return {};
  }

  bool NotObject() {
    if (const std::string* table = TableName(); table != nullptr && !Keys().empty())
      return Refuse(400, fmt::format("linha que não é objeto na tabela {}", *table));
    batch_->not_object = true;  // said once the table and its key are known to be right
    return true;
  }

  // Keys `row` with `keys` and keeps it; false with a refusal when it cannot be.
  bool KeyRow(const RawJson& row, const std::vector<std::string>& keys, const std::string& table, StoredRow& out) {
    std::vector<const RawJson*> values(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      values[i] = row.Find(keys[i]);
      if (values[i] == nullptr || values[i]->kind == RawJson::Kind::kNull)
        return Refuse(400, fmt::format("linha sem a coluna de chave {} na tabela {}", keys[i], table));
    }
    auto key = EncodeKey(values);
    if (!key) return Refuse(400, fmt::format("tabela {}: {}", table, key.error().message()));
    out.key = std::move(*key);
    if (out.key.size() + out.json.size() > largest_) return TooLarge(table, out.key.size() + out.json.size());
    return true;
  }

  bool TakeRow(const RawJson& row) {
    StoredRow stored;
    base::AppendRawJSON(stored.json, row, true);
    // The text grew by doubling: kept at its size, the push's rows take about the body's bytes,
    // not up to twice them.
    stored.json.shrink_to_fit();
    // Kept with the row, so that a verification compares without reading the text again.
    stored.hash = webapi::RowHash(webapi::CanonicalRowText(row));
    const std::string* table = TableName();
    std::vector<std::string> keys = Keys();
    if (table != nullptr && !keys.empty() && !batch_->not_object) {
      if (!KeyRow(row, keys, *table, stored)) return false;
      batch_->keyed_with = std::move(keys);
    } else if (!keys.empty() && !batch_->not_object && KeyRow(row, keys, "", stored)) {
      // The agent names the table after its rows: the key columns are enough to key a row now.
      batch_->keyed_with = std::move(keys);
    } else {
      // Keyed when the batch ends, where a refusal can name its table.
      refusal.reset();
      batch_->pending.push_back(batch_->rows.rows.size());
    }
    batch_->rows.rows.push_back(std::move(stored));
    return true;
  }

  bool EndBatch() {
    Batch& b = *batch_;
    const std::string* table = TableName();
    if (table == nullptr) {
      return Refuse(400, fmt::format("nome de tabela inválido: {}",
                                     b.table && b.table->kind == RawJson::Kind::kString ? b.table->text : ""));
    }
    std::vector<std::string> keys = Keys();
    if (keys.empty()) return Refuse(400, fmt::format("chave primária ausente ou inválida na tabela {}", *table));
    if (!b.rows_given) return Refuse(400, fmt::format("\"rows\" ausente ou inválido na tabela {}", *table));
    if (b.not_object) return Refuse(400, fmt::format("linha que não é objeto na tabela {}", *table));
    // Rows read before the key columns were known (or keyed with columns a later member
    // replaced) are read again from their text and keyed now.
    std::vector<size_t> again = std::move(b.pending);
    if (!b.keyed_with.empty() && b.keyed_with != keys) {
      again.clear();
      for (size_t i = 0; i < b.rows.rows.size(); ++i) again.push_back(i);
    }
    for (size_t i : again) {
      StoredRow& r = b.rows.rows[i];
      if (r.json.size() > largest_) return TooLarge(*table, r.json.size());  // not worth reading again
      auto row = base::ParseRawJSON(r.json);
      if (!row) return Refuse(400, fmt::format("tabela {}: {}", *table, row.error().message()));
      if (!KeyRow(*row, keys, *table, r)) return false;
    }
    b.rows.table = *table;
    b.rows.keys = std::move(keys);
    rows_ += b.rows.rows.size();
    tables_.push_back(std::move(b.rows));
    batch_.reset();
    return true;
  }

  const size_t largest_;
  Level level_ = Level::kTop;
  std::string key_;
  size_t skip_ = 0;
  std::optional<base::RawJsonBuilder> row_;
  std::optional<Batch> batch_;
  std::vector<TableRows> tables_;
  std::string origem_;
  size_t batches_ = 0, rows_ = 0;
  bool batches_seen_ = false;
};

}  // namespace

std::expected<PushBody, PushRefusal> ReadPushBody(std::string_view text, size_t largest_row) {
  PushReader reader(largest_row);
  if (auto st = base::ReadJSONEvents(text, reader); !st) {
    if (reader.refusal) return std::unexpected(std::move(*reader.refusal));
    if (st.error().kind() == ErrorKind::kResource)
      return std::unexpected(PushRefusal{503, "serviço sem memória no momento; tente novamente mais tarde"});
    return std::unexpected(PushRefusal{400, "corpo inválido: " + st.error().message()});
  }
  return reader.Result();
}

}  // namespace ovrin::hub::calls
