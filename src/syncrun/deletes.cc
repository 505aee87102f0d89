// The push pass's deletes: the keys recorded in sinc_exclusoes go to the service before the
// table's pending rows.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "schemadiscover/schemadiscover.h"
#include "tracking/queue.h"
#include "syncrun/mark.h"
#include "syncrun/runner.h"
#include "webapi/answers.h"

namespace ovrin::syncrun {

namespace {

// Keys looked up in the table per statement when checking which deleted rows exist again.
constexpr size_t kLookupKeys = 500;

// One queued delete whose key text could be decoded. The text is compared with the keys found in
// the table, the cells become lookup parameters and part of the request body, and the id names the
// queue entry to remove or refuse.
struct Record {
  uint64_t id = 0;
  std::string text;                // the key text as recorded
  std::vector<std::string> cells;  // its cells' bytes
};

db::Param KeyParam(const tracking::KeyColumn& c, const std::string& bytes) {
  return c.kind == tracking::KeyKind::kBytes ? db::Param::Bytes(bytes) : db::Param::Text(bytes);
}

// The key texts, among `records`, of rows that exist in the table now, compared byte for byte.
Result<std::set<std::string>> ExistingKeys(db::Session& session, const std::string& table,
                                           const std::vector<tracking::KeyColumn>& key,
                                           const std::vector<Record>& records) {
  std::set<std::string> found;
  // Each turn takes the next 500 records: 1,200 records are looked up as 0-499, 500-999 and
  // 1000-1199. With no records the loop does not run and no statement is sent.
  for (size_t start = 0; start < records.size(); start += kLookupKeys) {
    const size_t end = std::min(records.size(), start + kLookupKeys);
    std::vector<db::Param> params;
    std::string where;
    if (key.size() == 1) {
      where = fmt::format("{} IN ({})", db::QuoteIdent(key[0].name), placeholders(end - start));
      for (size_t r = start; r < end; ++r) params.push_back(KeyParam(key[0], records[r].cells[0]));
    } else {
      // A composite key gives "(`a` = ? AND `b` = ?) OR (`a` = ? AND `b` = ?)". The parameters are
      // pushed in the same nested order as the marks, so the two loops must change together.
      for (size_t r = start; r < end; ++r) {
        where += r > start ? " OR (" : "(";
        for (size_t c = 0; c < key.size(); ++c) {
          where += fmt::format("{}{} = ?", c > 0 ? " AND " : "", db::QuoteIdent(key[c].name));
          params.push_back(KeyParam(key[c], records[r].cells[c]));
        }
        where += ")";
      }
    }
    // The server compares under the column's collation, so looking up 'abc' may also find a row
    // 'ABC'. The statement returns each row's own key text, and the caller matches that text
    // exactly, so such a row does not count as the deleted one.
    auto rs = session.Query(fmt::format("SELECT {} FROM {} WHERE {}", tracking::KeyTextSQL(key, "t"),
                                        db::QuoteIdent(table) + " AS t", where),
                            params);
    if (!rs) return Fail(std::move(rs.error()));
    for (const auto& row : rs->rows) found.insert(row[0].bytes);
  }
  return found;
}

}  // namespace

// Returns how many deletes the service accepted. `wait` is written only when the service asks for
// a pause, and that return is a success, so the caller has to look at `wait` as well as at the
// count.
Result<int64_t> SyncDeletes(const Pass& pass, const config::TableSpec& table, const std::string& recorded,
                            std::chrono::seconds& wait) {
  db::Session& session = pass.session;
  auto columns = schemadiscover::TableColumns(session, table.Table, pass.catalogue);
  if (!columns) return FailWrap(fmt::format("erro ao ler colunas de {}", table.Table), columns.error());
  std::string why;
  const std::vector<tracking::KeyColumn> key = schemadiscover::KeyColumns(*columns, table.PKColumns(), why);
  if (key.empty()) {
    return Fail(fmt::format("[{}] exclusões não enviadas: {}", table.Table, why), ErrorKind::kInvalid);
  }
  auto refuse = [&](const std::vector<uint64_t>& ids, const std::string& message) -> Status {
    if (auto st = tracking::RefuseQueuedDeletes(session, ids, message); !st)
      return FailWrap(fmt::format("[{}] erro ao marcar exclusões recusadas", table.Table), st.error());
    return {};
  };
  // Called with empty lists too, as when no key of a batch exists again, so RemoveQueuedDeletes
  // has to accept one.
  auto remove = [&](const std::vector<uint64_t>& ids) -> Status {
    if (auto st = tracking::RemoveQueuedDeletes(session, ids); !st)
      return FailWrap(fmt::format("[{}] erro ao remover exclusões enviadas", table.Table), st.error());
    return {};
  };
  const std::string read_error = fmt::format("[{}] erro ao ler sinc_exclusoes", table.Table);

  // Up to the last record present when the table's turn began: deletes made meanwhile wait for
  // the next pass, and the loop ends.
  auto last = tracking::LastQueuedDelete(session, recorded);
  if (!last) return FailWrap(read_error, last.error());
  if (!*last) return 0;

  int64_t sent = 0;
  uint64_t after = 0;
  for (;;) {
    auto queued = tracking::ReadQueuedDeletes(session, recorded, after, **last, pass.batch_limit);
    if (!queued) return FailWrap(read_error, queued.error());
    if (queued->empty()) break;

    std::vector<Record> records;
    std::vector<uint64_t> bad;
    for (auto& q : *queued) {
      // Advances for every entry read, unreadable ones included. Entries that stay in the queue
      // after being refused are therefore not read again in this loop, which relies on entries
      // coming in rising id order.
      after = q.id;
      auto cells = tracking::DecodeKeyText(q.key, key.size());
      if (!cells) {
        bad.push_back(q.id);
        continue;
      }
      // The key text is moved only now, after DecodeKeyText has read it.
      records.push_back({q.id, std::move(q.key), std::move(*cells)});
    }
    auto existing = ExistingKeys(session, table.Table, key, records);
    if (!existing) return FailWrap(fmt::format("[{}] erro ao conferir exclusões", table.Table), existing.error());
    std::vector<uint64_t> obsolete;
    std::vector<const Record*> sending;
    for (const auto& r : records) {
      // The row is back in the table, so sending this delete would ask the service to drop a row
      // the shop has. The entry is removed from the queue unsent.
      if (existing->count(r.text) > 0) {
        obsolete.push_back(r.id);
      } else {
        // Points into `records`, which must not grow or be reordered until the batch is finished.
        sending.push_back(&r);
      }
    }
    if (auto st = remove(obsolete); !st) return Fail(std::move(st.error()));
    std::vector<const std::vector<std::string>*> keys;
    for (const Record* r : sending) keys.push_back(&r->cells);
    std::vector<size_t> unsendable;
    const std::string body = webapi::DeletesBody(pass.shop, pass.origem, table.Table, key, keys, unsendable);
    std::vector<uint64_t> ids;
    // Splits `sending` in one walk over two lists; `unsendable` holds positions in `sending` and
    // must be in rising order. With four keys and unsendable {1, 3}, positions 0 and 2 go to `ids`
    // and positions 1 and 3 to `bad`.
    for (size_t i = 0, u = 0; i < sending.size(); ++i) {
      if (u < unsendable.size() && unsendable[u] == i) {
        bad.push_back(sending[i]->id);
        ++u;
      } else {
        ids.push_back(sending[i]->id);
      }
    }
    if (auto st = refuse(bad, "chave registrada ilegível"); !st) return Fail(std::move(st.error()));
    // Nothing in this batch can be sent, but later batches may hold usable keys, and `after` has
    // already moved past this one.
    if (ids.empty()) continue;

    const webapi::Posted posted = webapi::PostBatch(pass.client, pass.deletes_url, body);
    switch (posted.outcome) {
      // The result of marking the entries is dropped on purpose here and under kRefused: the error
      // worth returning is the one from sending.
      case webapi::Posted::Outcome::kTransport:
        (void)refuse(ids, posted.Reason());
        return FailWrap(fmt::format("[{}] falha HTTP ao enviar exclusões", table.Table), *posted.error);
      case webapi::Posted::Outcome::kRefused:
        (void)refuse(ids, posted.Reason());
        return Fail(fmt::format("[{}] exclusões: {}", table.Table, posted.Refusal()));
      case webapi::Posted::Outcome::kPaused:
        return Fail(fmt::format("[{}] exclusões: {}", table.Table, posted.Refusal()));
      case webapi::Posted::Outcome::kUnauthorized:
        return Fail(webapi::CredentialsRefused(posted));  // the deletes stay queued
      // The entries of this batch are neither removed nor refused, so they remain queued. The
      // count covers the batches accepted before it.
      case webapi::Posted::Outcome::kWait:
        wait = posted.wait;
        return sent;
      case webapi::Posted::Outcome::kAccepted:
        break;
    }
    // Entries leave the queue only after the service has accepted them. Removing them earlier
    // would lose the deletes if the request failed.
    if (auto st = remove(ids); !st) return Fail(std::move(st.error()));
    sent += static_cast<int64_t>(ids.size());
  }
  return sent;
}

}  // namespace ovrin::syncrun
