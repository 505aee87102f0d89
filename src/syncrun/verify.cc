#include "syncrun/verify.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <system_error>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/rawjson.h"
#include "logx/logx.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "base/text.h"
#include "cipher/cipher.h"
#include "schemadiscover/schemadiscover.h"
#include "syncbinary/syncbinary.h"
#include "tracking/tracking.h"
#include "webapi/answers.h"
#include "webapi/bodies.h"
#include "webapi/verify.h"

namespace ovrin::syncrun {

namespace {

using Clock = std::chrono::steady_clock;

// One row of a chunk as compared.
struct Entry {
  std::string key;   // JSON array of its key cells
  std::string hash;  // webapi::RowHash
  bool synced = false;
};

// A chunk of rows in key order, after `after` up to `upto` (to the end of the table when not
// given), and the service's answer for its whole range, awaited.
struct Chunk {
  std::vector<Entry> entries;
  std::optional<std::string> after, upto;
  webapi::VerifyRange whole{};
  std::future<Result<std::vector<webapi::RangeAnswer>>> answer{};
};

// "120.000": thousands apart, as a shop reads numbers.
std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

class TableVerifier {
 public:
  TableVerifier(const Pass& pass, const config::TableSpec& table, std::string url, VerifyProgress& progress,
                std::optional<Clock::time_point> deadline)
      : pass_(pass),
        table_(table),
        url_(std::move(url)),
        name_(db::QuoteIdent(table.Table)),
        progress_(progress),
        deadline_(deadline),
        drift_(progress.drift) {}

  Result<bool> Run() {
    db::Session& session = pass_.session;
    auto columns = schemadiscover::TableColumns(session, table_.Table, pass_.catalogue);
    if (!columns) return FailWrap(fmt::format("erro ao ler as colunas de {}", table_.Table), columns.error());
    pk_ = table_.PKColumns();
    std::string why;
    key_ = schemadiscover::KeyColumns(*columns, pk_, why);
    byte_columns_ = schemadiscover::ByteColumns(*columns);
    keep_ = schemadiscover::OnUpdateColumns(*columns);
    select_ = schemadiscover::SelectAll(*columns);
    if (key_.empty()) {
      auto counted = ByCount();
      if (!counted) return Fail(std::move(counted.error()));
      progress_.drift = drift_;
      return true;
    }

    // The copy orders keys by their cells: integers by value, everything else by its bytes as
    // sent. The shop's rows are read in that order.
    std::vector<std::string> order;
    for (const auto& k : key_) {
      const std::string c = db::QuoteIdent(k.name);
      order.push_back(k.kind == tracking::KeyKind::kInteger || k.kind == tracking::KeyKind::kBytes
                          ? c
                          : fmt::format("CAST(CONVERT({} USING utf8mb4) AS BINARY)", c));
    }
    for (size_t i = 0; i < key_.size(); ++i) {
      if (i > 0) where_key_ += " AND ";
      where_key_ += db::QuoteIdent(key_[i].name) + " = ?";
    }
    // After a key (k1, k2): k1 > a OR (k1 = a AND k2 > b).
    std::string after;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i > 0) after += " OR ";
      after += '(';
      for (size_t j = 0; j < i; ++j) after += order[j] + " = ? AND ";
      after += order[i] + " > ?)";
    }
    const std::string order_by = fmt::format("{}", fmt::join(order, ", "));

    int64_t chunk = kVerifyFirstChunk;
    std::optional<std::string> previous = progress_.after;  // the last key read
    std::vector<db::Param> previous_values;
    if (previous) {
      auto values = KeyParams(*previous);
      if (!values) return Fail(std::move(values.error()));
      previous_values = std::move(*values);
    }
    // The service compares a chunk while the next one is read: one chunk in flight at most.
    std::optional<Chunk> in_flight;
    for (;;) {
      WaitWhileBusy();
      std::vector<db::Param> params;
      for (size_t i = 0; previous && i < order.size(); ++i) {
        for (size_t j = 0; j <= i; ++j) params.push_back(previous_values[j]);
      }
      const auto started = Clock::now();
      // Each row is hashed as it arrives: the chunk's rows are never held, only their keys and
      // hashes.
      Chunk next;
      next.entries.reserve(static_cast<size_t>(chunk));
      bool unkeyed = false;
      auto read = session.QueryExactEach(
          fmt::format("SELECT {} FROM {}{} ORDER BY {} LIMIT {}", select_, name_, previous ? " WHERE " + after : "", order_by,
                      chunk),
          params, [&](const std::vector<std::string>& columns, const std::vector<db::Value>& row) -> Status {
            if (!texts_) {
              texts_.emplace(columns, byte_columns_, pk_);
              for (size_t i = 0; i < columns.size(); ++i) {
                if (base::EqualFoldASCII(columns[i], tracking::kStatusColumn)) status_ = i;
              }
            }
            if (!texts_->has_key() || !status_) {
              unkeyed = true;
              return Fail("sem chave");
            }
            next.entries.push_back(Read(row));
            return {};
          });
      if (unkeyed) return Fail(fmt::format("[{}] colunas de chave ou de rastreamento ausentes", table_.Table));
      if (!read) return FailWrap(fmt::format("erro ao ler {}", table_.Table), read.error());
      const bool last = static_cast<int64_t>(next.entries.size()) < chunk;
      next.after = previous;
      if (!last && !next.entries.empty()) next.upto = next.entries.back().key;
      if (in_flight) {
        if (auto st = Finish(*in_flight); !st) return Fail(std::move(st.error()));
      }
      Send(next);
      in_flight = std::move(next);
      if (last) break;
      previous = in_flight->entries.back().key;
      auto values = KeyParams(*previous);
      if (!values) return Fail(std::move(values.error()));
      previous_values = std::move(*values);
      // At least one chunk a call, so that a table always moves on.
      if (deadline_ && Clock::now() >= *deadline_) {
        if (auto st = Finish(*in_flight); !st) return Fail(std::move(st.error()));
        return false;
      }
      // Chunks of about a quarter of a second of reading.
      const auto took = Clock::now() - started;
      if (took < std::chrono::milliseconds(120)) chunk = std::min(kVerifyMaxChunk, chunk * 2);
      if (took > std::chrono::milliseconds(500)) chunk = std::max<int64_t>(kVerifyLeafRows, chunk / 2);
    }
    if (auto st = Finish(*in_flight); !st) return Fail(std::move(st.error()));
    progress_.after.reset();
    progress_.drift = drift_;
    return true;
  }

 private:
  // The values to bind for a key as its cells travel.
  Result<std::vector<db::Param>> KeyParams(const std::string& key) const {
    auto parsed = base::ParseRawJSON(key);
    if (!parsed || parsed->kind != base::RawJson::Kind::kArray || parsed->items.size() != key_.size())
      return Fail("verificação: ponto de retomada inválido: " + base::ClipForLog(key));
    std::vector<db::Param> out;
    for (size_t i = 0; i < key_.size(); ++i) {
      auto cell = syncbinary::DecodeRawCell(parsed->items[i], key_[i].kind == tracking::KeyKind::kBytes);
      if (!cell) return Fail("verificação: ponto de retomada inválido: " + base::ClipForLog(key));
      out.push_back(std::move(*cell));
    }
    return out;
  }

  Entry Read(const std::vector<db::Value>& row) {
    Entry e;
    texts_->Key(row, e.key);
    std::string text;
    texts_->Row(row, text);
    e.hash = webapi::RowHash(text);
    const db::Value& status = row[*status_];
    e.synced = status.kind == db::Value::Kind::kInt && status.i == static_cast<int>(tracking::Status::kSynced);
    return e;
  }

  // The server is busy when many statements run at once: the verification waits (a few seconds
  // at most) so that the shop's own work goes first.
  void WaitWhileBusy() {
    for (int i = 0; i < 20; ++i) {
      auto rs = pass_.session.Query("SHOW GLOBAL STATUS LIKE 'Threads_running'");
      if (!rs || rs->rows.empty() || rs->rows[0].size() < 2) return;
      auto n = rs->rows[0][1].ToInt64();
      if (!n || *n < 8) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  webapi::VerifyRange RangeOf(const std::vector<Entry>& entries, size_t begin, size_t end,
                              const std::optional<std::string>& after, const std::optional<std::string>& upto) {
    webapi::VerifyRange r;
    r.after = after;
    r.upto = upto;
    webapi::RangeDigest digest;
    for (size_t i = begin; i < end; ++i) {
      if (entries[i].synced) {
        digest.Add(entries[i].hash);
      } else {
        r.skip.push_back(entries[i].key);
      }
    }
    r.rows = digest.rows;
    r.digest = digest.Hex();
    return r;
  }


  Result<std::vector<webapi::RangeAnswer>> Ask(const std::vector<webapi::VerifyRange>& ranges) {
    auto reply = pass_.client.PostEncoded(url_, webapi::VerifyBody(pass_.shop, pass_.origem, table_, ranges));
    if (!reply) return FailWrap("verificação", reply.error());
    if (auto st = webapi::StatusError(*reply); !st) return FailWrap("verificação", st.error());
    return webapi::ReadVerifyAnswer(reply->body, ranges.size());
  }

  // Asks for a chunk's whole range; the answer is awaited by Finish. A chunk of a leaf or less
  // has its rows listed at once, where they differ.
  void Send(Chunk& c) {
    c.whole = RangeOf(c.entries, 0, c.entries.size(), c.after, c.upto);
    c.whole.detail = c.entries.size() <= static_cast<size_t>(kVerifyLeafRows);
    try {
      c.answer = std::async(std::launch::async, [this, range = c.whole] { return Ask({range}); });
    } catch (const std::system_error&) {
      // No thread to spare: asked when it is awaited.
    }
  }

  // The answer of a chunk sent, what differs reconciled (the chunk's leaves asked for one after
  // the other), and the chunk counted in `progress_`: a later call goes on after it.
  Status Finish(Chunk& c) {
    auto answer = c.answer.valid() ? c.answer.get() : Ask({c.whole});
    if (!answer) return Fail(std::move(answer.error()));
    drift_.rows += static_cast<int64_t>(c.entries.size());
    if (auto st = Compare(c, (*answer)[0]); !st) return st;
    progress_.after = c.upto;
    progress_.drift = drift_;
    return {};
  }

  // A chunk against the service's answer for its whole range.
  Status Compare(const Chunk& c, const webapi::RangeAnswer& answer) {
    const std::vector<Entry>& entries = c.entries;
    const size_t begin = 0, end = entries.size();
    const std::optional<std::string>& after = c.after;
    const std::optional<std::string>& upto = c.upto;
    if (c.whole.detail) return Reconcile(entries, begin, end, c.whole, answer);
    if (answer.same) return {};
    // Leaves of kVerifyLeafRows rows, their rows listed where they differ.
    struct Leaf {
      size_t begin, end;
      webapi::VerifyRange range;
    };
    std::vector<Leaf> leaves;
    for (size_t b = begin; b < end; b += kVerifyLeafRows) {
      const size_t e = std::min(end, b + kVerifyLeafRows);
      Leaf leaf{b, e, RangeOf(entries, b, e, b == begin ? after : std::optional(entries[b - 1].key),
                              e == end ? upto : std::optional(entries[e - 1].key))};
      leaf.range.detail = true;
      leaves.push_back(std::move(leaf));
    }
    for (size_t at = 0; at < leaves.size(); at += 500) {
      std::vector<webapi::VerifyRange> ranges;
      for (size_t i = at; i < std::min(leaves.size(), at + 500); ++i) ranges.push_back(leaves[i].range);
      auto answers = Ask(ranges);
      if (!answers) return Fail(std::move(answers.error()));
      for (size_t i = 0; i < ranges.size(); ++i) {
        const Leaf& leaf = leaves[at + i];
        if (auto st = Reconcile(entries, leaf.begin, leaf.end, leaf.range, (*answers)[i]); !st) return st;
      }
    }
    return {};
  }

  // A range's rows against the copy's list of them, page by page.
  Status Reconcile(const std::vector<Entry>& entries, size_t begin, size_t end, webapi::VerifyRange range,
                   webapi::RangeAnswer answer) {
    if (answer.same) return {};
    std::map<std::string_view, const Entry*> mine;
    for (size_t i = begin; i < end; ++i) mine[entries[i].key] = &entries[i];
    std::set<std::string_view> seen;
    for (int pages = 0;; ++pages) {
      for (const auto& [key, hash] : answer.detail) {
        auto it = mine.find(key);
        if (it == mine.end()) {
          if (auto st = QueueDelete(key); !st) return st;
          continue;
        }
        seen.insert(it->first);
        if (it->second->synced && cipher::Hex(it->second->hash) != hash) {
          auto marked = MarkPending(*it->second);
          if (!marked) return Fail(std::move(marked.error()));
          drift_.different += *marked ? 1 : 0;
        }
      }
      if (!answer.more) break;
      // The copy lists at most kMaxVerifyDetail rows an answer: the next page after its last. A
      // list that does not move on, or that never ends, is a lie.
      if (pages + 1 >= kVerifyMaxPages) return Fail("resposta de verificação inválida: listas demais numa faixa");
      if (range.detail_after == answer.detail.back().first)
        return Fail("resposta de verificação inválida: a lista não avança");
      range.detail_after = answer.detail.back().first;
      auto next = Ask({range});
      if (!next) return Fail(std::move(next.error()));
      answer = std::move((*next)[0]);
    }
    for (size_t i = begin; i < end; ++i) {
      if (!entries[i].synced || seen.contains(entries[i].key)) continue;
      auto marked = MarkPending(entries[i]);
      if (!marked) return Fail(std::move(marked.error()));
      drift_.only_shop += *marked ? 1 : 0;
    }
    return {};
  }

  // Marks the row pending when it is still as it was read and synced (a row changed since went
  // through the triggers, or by hand: it is no drift of the copy). True when it was marked.
  Result<bool> MarkPending(const Entry& e) {
    auto values = KeyParams(e.key);
    if (!values) return Fail(std::move(values.error()));
    auto now = pass_.session.QueryExact(fmt::format("SELECT {} FROM {} WHERE {}", select_, name_, where_key_), *values);
    if (!now) return FailWrap(fmt::format("erro ao reler {}", table_.Table), now.error());
    if (now->rows.size() != 1 || Read(now->rows[0]).hash != e.hash) return false;
    // Marked as the update trigger would, with the session switched, so that the application's own
    // update triggers do not take the marking for an edit; columns kept on update keep their value.
    std::string set = fmt::format("`{}` = {}, `{}` = NOW()", tracking::kStatusColumn,
                                  static_cast<int>(tracking::Status::kPending), tracking::kQueuedAtColumn);
    for (const auto& k : keep_) set += fmt::format(", {0} = {0}", db::QuoteIdent(k));
    auto job = tracking::JobGuard::Begin(pass_.session);
    if (!job) return FailWrap(fmt::format("erro ao marcar {}", table_.Table), job.error());
    auto changed = pass_.session.Exec(fmt::format("UPDATE {} SET {} WHERE {} AND `{}` = {}", name_, set, where_key_,
                                                  tracking::kStatusColumn,
                                                  static_cast<int>(tracking::Status::kSynced)),
                                      *values);
    if (!changed) return FailWrap(fmt::format("erro ao marcar {}", table_.Table), changed.error());
    return *changed > 0;
  }

  // Queues a key only the copy holds as a delete, recorded as the delete trigger records one:
  // each cell's bytes in hexadecimal, joined by ",". The deletes call sends it unless the row
  // exists again by then.
  Status QueueDelete(const std::string& key) {
    ++drift_.only_web;
    auto parsed = base::ParseRawJSON(key);
    if (!parsed || parsed->items.size() != key_.size()) return Fail("verificação: chave da cópia inválida: " + base::ClipForLog(key));
    std::string text;
    for (size_t i = 0; i < key_.size(); ++i) {
      auto cell = syncbinary::DecodeRawCell(parsed->items[i], key_[i].kind == tracking::KeyKind::kBytes);
      if (!cell) return Fail("verificação: chave da cópia inválida: " + base::ClipForLog(key));
      std::string bytes = cell->kind == db::Param::Kind::kInt    ? std::to_string(cell->i)
                          : cell->kind == db::Param::Kind::kUInt ? std::to_string(cell->u)
                                                                 : cell->s;
      if (i > 0) text += ',';
      std::string hex = cipher::Hex(bytes);
      std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
      text += hex;
    }
    auto queued = pass_.session.Exec(
        fmt::format("INSERT INTO `{}` (`tabela`, `chave`) VALUES (?, ?)", tracking::kDeletesTable),
        std::vector<db::Param>{db::Param::Text(std::string(base::Trim(table_.Table))), db::Param::Text(text)});
    if (!queued) drift_.deletes_queued = false;
    return {};
  }

  Result<Drift> ByCount() {
    drift_.count_only = true;
    auto counted = pass_.session.Query(fmt::format("SELECT COUNT(*) FROM {}", name_));
    if (!counted || counted->rows.empty()) {
      return FailWrap(fmt::format("erro ao contar {}", table_.Table),
                      counted ? Error("sem resposta") : counted.error());
    }
    auto n = counted->rows[0][0].ToInt64();
    if (!n) return Fail(std::move(n.error()));
    drift_.rows = *n;
    webapi::VerifyRange all;
    all.rows = *n;
    auto answer = Ask({all});
    if (!answer) return Fail(std::move(answer.error()));
    drift_.copy_rows = (*answer)[0].rows;
    return drift_;
  }

  const Pass& pass_;
  const config::TableSpec& table_;
  const std::string url_;
  const std::string name_;
  std::vector<std::string> pk_;
  std::vector<tracking::KeyColumn> key_;
  std::set<std::string> byte_columns_;
  std::string select_;  // every column, the invisible ones too
  std::vector<std::string> keep_;
  std::string where_key_;
  std::optional<webapi::RowTexts> texts_;
  std::optional<size_t> status_;
  VerifyProgress& progress_;
  const std::optional<Clock::time_point> deadline_;
  Drift drift_;
};

}  // namespace

Result<bool> VerifyTable(const Pass& pass, const config::TableSpec& table, const std::string& url,
                         VerifyProgress& progress, std::optional<Clock::time_point> deadline) {
  return TableVerifier(pass, table, url, progress, deadline).Run();
}

namespace {

constexpr const char* kQueueFile = "verificacao.json";

base::Json DriftJSON(const Drift& d) {
  return {{"linhas", d.rows},           {"diferentes", d.different}, {"so_web", d.only_web},
          {"so_loja", d.only_shop},     {"contagem", d.count_only},  {"linhas_web", d.copy_rows},
          {"exclusoes_na_fila", d.deletes_queued}};
}

Drift DriftOf(const base::Json& j) {
  Drift d;
  if (!j.is_object()) return d;
  d.rows = j.value("linhas", int64_t{0});
  d.different = j.value("diferentes", int64_t{0});
  d.only_web = j.value("so_web", int64_t{0});
  d.only_shop = j.value("so_loja", int64_t{0});
  d.count_only = j.value("contagem", false);
  d.copy_rows = j.value("linhas_web", int64_t{0});
  d.deletes_queued = j.value("exclusoes_na_fila", true);
  return d;
}

}  // namespace

VerifyQueue LoadVerifyQueue(const std::string& work_dir) {
  VerifyQueue q;
  auto text = platform::ReadFile(platform::JoinPath(logx::LogDir(work_dir), kQueueFile));
  if (!text) return q;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return q;
  try {
    for (const auto& t : j->value("aguardando", base::Json::array())) {
      if (t.is_string()) q.waiting.push_back(t.get<std::string>());
    }
    if (auto it = j->find("atual"); it != j->end() && it->is_object() && it->value("tabela", base::Json()).is_string()) {
      q.current = (*it)["tabela"].get<std::string>();
      if (auto after = it->find("depois"); after != it->end() && after->is_string()) q.progress.after = after->get<std::string>();
      q.progress.drift = DriftOf(it->value("achado", base::Json()));
    }
    q.all = j->value("todas", false);
    q.last_all_ms = j->value("todas_em_ms", int64_t{0});
    if (auto last = j->find("ultimas"); last != j->end() && last->is_object()) {
      for (const auto& [table, v] : last->items()) {
        if (v.is_object()) q.last[table] = {v.value("quando_ms", int64_t{0}), DriftOf(v.value("achado", base::Json()))};
      }
    }
  } catch (const std::exception&) {
    return VerifyQueue{};
  }
  return q;
}

Status SaveVerifyQueue(const std::string& work_dir, const VerifyQueue& q) {
  base::Json j = base::Json::object();
  j["aguardando"] = q.waiting;
  if (q.current) {
    j["atual"] = {{"tabela", *q.current}, {"achado", DriftJSON(q.progress.drift)}};
    if (q.progress.after) j["atual"]["depois"] = *q.progress.after;
  }
  j["todas"] = q.all;
  j["todas_em_ms"] = q.last_all_ms;
  base::Json last = base::Json::object();
  for (const auto& [table, v] : q.last) last[table] = {{"quando_ms", v.when_ms}, {"achado", DriftJSON(v.drift)}};
  j["ultimas"] = std::move(last);
  const std::string dir = logx::LogDir(work_dir);
  std::error_code ec;
  std::filesystem::create_directories(platform::ToPath(dir), ec);
  return platform::ReplaceFile(platform::JoinPath(dir, kQueueFile), base::WriteJSON(j));
}

Status QueueVerification(const std::string& work_dir, const std::vector<std::string>& tables) {
  VerifyQueue q = LoadVerifyQueue(work_dir);
  if (tables.empty()) {
    q.all = true;
    q.waiting.clear();
    q.waiting.push_back("*");
  }
  for (const auto& t : tables) {
    if (std::find(q.waiting.begin(), q.waiting.end(), t) == q.waiting.end() && q.current != t) q.waiting.push_back(t);
  }
  return SaveVerifyQueue(work_dir, q);
}

std::string DriftLine(const std::string& table, const Drift& d) {
  if (d.count_only) {
    return fmt::format("[{}] verificada só pela contagem (a chave não viaja exata): {} linha(s) na loja, {} na web.",
                       table, Grouped(d.rows), Grouped(d.copy_rows));
  }
  if (d.Found() == 0) return fmt::format("[{}] verificada: {} linha(s); nenhuma diferença.", table, Grouped(d.rows));
  return fmt::format("[{}] verificada: {} linha(s); {} diferente(s), {} só na web, {} só na loja; {}.", table,
                     Grouped(d.rows), Grouped(d.different), Grouped(d.only_web), Grouped(d.only_shop),
                     d.deletes_queued ? "reparo enviado" : "reparo enviado, exceto as exclusões (fila ausente; rode ovrinprep)");
}

}  // namespace ovrin::syncrun
