#include "syncpull/upsert.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/ident.h"
#include "schemadiscover/schemadiscover.h"
#include "syncbinary/syncbinary.h"

namespace ovrin::syncpull {

namespace {

// The statement text for `n` rows of `columns`.
std::string ChunkSQL(const std::string& table, const std::vector<std::string>& columns,
                     const std::vector<std::string>& update_columns, size_t n) {
  std::string group = "(";
  for (size_t i = 0; i < columns.size(); ++i) group += i == 0 ? "?" : ",?";
  group += ")";
  std::string groups;
  groups.reserve(n * (group.size() + 1));
  for (size_t r = 0; r < n; ++r) {
    if (r > 0) groups += ',';
    groups += group;
  }
  if (update_columns.empty()) {
    return fmt::format("INSERT IGNORE INTO {} ({}) VALUES {}", db::QuoteIdent(table), quoteColumns(columns),
                       groups);
  }
  std::string updates;
  for (size_t i = 0; i < update_columns.size(); ++i) {
    if (i > 0) updates += ',';
    updates += fmt::format("`{0}`=VALUES(`{0}`)", update_columns[i]);
  }
  return fmt::format("INSERT INTO {} ({}) VALUES {} ON DUPLICATE KEY UPDATE {}", db::QuoteIdent(table),
                     quoteColumns(columns), groups, updates);
}

}  // namespace

Row stripSincColumns(const Row& row) {
  Row out = Row::Object();
  for (const auto& [name, value] : row.members) {
    if (!base::IsIdentifier(name) || name.starts_with("sinc_")) continue;
    out.members.emplace_back(name, value);
  }
  return out;
}

std::string quoteColumns(const std::vector<std::string>& columns) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += "`" + columns[i] + "`";
  }
  return out;
}

Status upsertBatch(db::Session& session, const std::string& table,
                   const std::vector<std::string>& key_columns, std::vector<Row> rows) {
  if (rows.empty()) return {};
  auto binary = schemadiscover::BinaryColumnSet(session, table);
  if (!binary) return FailWrap(fmt::format("ler colunas binárias de {}", table), binary.error());

  // Each row as its kept cells in byte order of their names (the last of equal names wins), as
  // pointers into the page: nothing is copied until the values are bound.
  using Cells = std::vector<std::pair<std::string_view, base::RawJson*>>;
  auto clean = [](Row& row) {
    Cells cells;
    cells.reserve(row.members.size());
    for (auto& [name, value] : row.members) {
      if (base::IsIdentifier(name) && !name.starts_with("sinc_")) cells.emplace_back(name, &value);
    }
    std::stable_sort(cells.begin(), cells.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Equal names: keep the last one.
    Cells unique;
    unique.reserve(cells.size());
    for (const auto& c : cells) {
      if (!unique.empty() && unique.back().first == c.first) {
        unique.back() = c;
      } else {
        unique.push_back(c);
      }
    }
    return unique;
  };
  std::vector<Cells> cleaned;
  cleaned.reserve(rows.size());
  for (auto& row : rows) cleaned.push_back(clean(row));

  std::vector<std::string> columns;
  for (const auto& [name, value] : cleaned.front()) columns.emplace_back(name);  // byte order
  for (const auto& row : cleaned) {
    if (row.size() != columns.size() ||
        !std::equal(columns.begin(), columns.end(), row.begin(),
                    [](const std::string& c, const auto& m) { return c == m.first; })) {
      return Fail(fmt::format("linhas do lote com colunas diferentes na tabela {}", table),
                  ErrorKind::kInvalid);
    }
  }
  for (const auto& k : key_columns) {
    if (std::find(columns.begin(), columns.end(), k) == columns.end()) {
      return Fail(fmt::format("falta coluna PK {} na tabela {}", k, table), ErrorKind::kInvalid);
    }
  }
  std::vector<std::string> update_columns;
  for (const auto& c : columns) {
    if (std::find(key_columns.begin(), key_columns.end(), c) == key_columns.end())
      update_columns.push_back(c);
  }

  std::vector<bool> is_binary(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) is_binary[i] = binary->count(columns[i]) > 0;
  const std::string full_chunk =
      ChunkSQL(table, columns, update_columns, std::min(kUpsertChunk, cleaned.size()));
  std::vector<db::Param> params;
  for (size_t start = 0; start < cleaned.size(); start += kUpsertChunk) {
    const size_t n = std::min(kUpsertChunk, cleaned.size() - start);
    params.clear();
    params.reserve(n * columns.size());
    for (size_t r = start; r < start + n; ++r) {
      size_t i = 0;
      for (const auto& [name, value] : cleaned[r]) {
        auto p = syncbinary::DecodeRawCell(std::move(*value), is_binary[i++]);
        if (!p) return FailWrap(fmt::format("coluna {}", name), p.error());
        params.push_back(std::move(*p));
      }
    }
    const std::string sql = n == std::min(kUpsertChunk, cleaned.size())
                                ? full_chunk
                                : ChunkSQL(table, columns, update_columns, n);
    if (auto r = session.Exec(sql, params); !r) return Fail(std::move(r.error()));
  }
  return {};
}

}  // namespace ovrin::syncpull
