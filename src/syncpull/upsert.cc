#include "syncpull/upsert.h"

#include <algorithm>
#include <map>
#include <span>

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

std::string quoteColumns(const std::vector<std::string>& columns) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += "`" + columns[i] + "`";
  }
  return out;
}

PreparedPage preparePage(const std::string& table, const std::vector<std::string>& key_columns,
                         PageRows rows) {
  PreparedPage page;
  page.rows = rows.size();
  if (rows.empty()) return page;

  // Which names are kept, and their order: byte order of the names.
  std::vector<bool> kept(rows.names.size());
  for (size_t n = 0; n < rows.names.size(); ++n)
    kept[n] = base::IsIdentifier(rows.names[n]) && !rows.names[n].starts_with("sinc_");
  auto by_name = [&](uint32_t a, uint32_t b) { return rows.names[a] < rows.names[b]; };

  // A row's kept cells in the page's column order: (name number, cell index), the last of equal
  // names winning.
  using Cells = std::vector<std::pair<uint32_t, size_t>>;
  auto clean = [&](size_t begin, size_t end) {
    Cells cells;
    for (size_t c = begin; c < end; ++c) {
      if (kept[rows.name_of[c]]) cells.emplace_back(rows.name_of[c], c);
    }
    std::stable_sort(cells.begin(), cells.end(),
                     [&](const auto& a, const auto& b) { return by_name(a.first, b.first); });
    Cells unique;
    for (const auto& c : cells) {
      if (!unique.empty() && unique.back().first == c.first) {
        unique.back() = c;
      } else {
        unique.push_back(c);
      }
    }
    return unique;
  };

  const Cells first = clean(0, rows.ends[0]);
  for (const auto& [n, c] : first) page.columns.push_back(rows.names[n]);
  for (const auto& k : key_columns) {
    if (std::find(page.columns.begin(), page.columns.end(), k) == page.columns.end()) {
      page.refused = Error(fmt::format("falta coluna PK {} na tabela {}", k, table), ErrorKind::kInvalid);
      return page;
    }
  }
  const size_t width = first.size();
  std::vector<size_t> cells;  // the cells to bind, row after row
  cells.reserve(rows.size() * width);
  size_t begin = 0;
  for (size_t r = 0; r < rows.size(); begin = rows.ends[r++]) {
    const size_t end = rows.ends[r];
    // A row named exactly as the first one, in the same order, takes the same cells.
    if (end - begin == rows.ends[0] &&
        std::equal(rows.name_of.begin() + begin, rows.name_of.begin() + end, rows.name_of.begin())) {
      for (const auto& [n, c] : first) cells.push_back(begin + c);
      continue;
    }
    const Cells own = clean(begin, end);
    if (own.size() != width || !std::equal(own.begin(), own.end(), first.begin(),
                                           [](const auto& a, const auto& b) { return a.first == b.first; })) {
      page.refused = Error(fmt::format("linhas do lote com colunas diferentes na tabela {}", table),
                           ErrorKind::kInvalid);
      return page;
    }
    for (const auto& [n, c] : own) cells.push_back(c);
  }
  for (const auto& c : page.columns) {
    if (std::find(key_columns.begin(), key_columns.end(), c) == key_columns.end())
      page.update_columns.push_back(c);
  }

  page.params.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    if (std::binary_search(rows.lists.begin(), rows.lists.end(), cells[i])) {
      base::RawJson list;
      list.kind = base::RawJson::Kind::kArray;
      page.bad_row = i / width;
      page.bad_value = Error::Wrap(fmt::format("coluna {}", page.columns[i % width]),
                                   syncbinary::DecodeRawCell(list, false).error());
      break;
    }
    page.params.push_back(std::move(rows.values[cells[i]]));
  }
  return page;
}

Status writePreparedPage(db::Session& session, const std::string& table, PreparedPage page) {
  if (page.rows == 0) return {};
  auto binary = schemadiscover::BinaryColumnSet(session, table);
  if (!binary) return FailWrap(fmt::format("ler colunas binárias de {}", table), binary.error());
  if (page.refused) return Fail(std::move(*page.refused));

  const size_t width = page.columns.size();
  std::vector<size_t> byte_columns;
  for (size_t i = 0; i < width; ++i) {
    if (binary->count(page.columns[i]) > 0) byte_columns.push_back(i);
  }
  if (!byte_columns.empty()) {
    for (size_t r = 0; r * width < page.params.size(); ++r) {
      for (size_t i : byte_columns) {
        db::Param& p = page.params[r * width + i];
        if (p.kind == db::Param::Kind::kText) p.kind = db::Param::Kind::kBytes;
      }
    }
  }

  const size_t full = std::min(kUpsertChunk, page.rows);
  const std::string full_chunk = ChunkSQL(table, page.columns, page.update_columns, full);
  for (size_t start = 0; start < page.rows; start += kUpsertChunk) {
    const size_t n = std::min(kUpsertChunk, page.rows - start);
    if (page.bad_value && page.bad_row < start + n) return Fail(std::move(*page.bad_value));
    const std::string sql = n == full ? full_chunk : ChunkSQL(table, page.columns, page.update_columns, n);
    std::span<const db::Param> args(page.params.data() + start * width, n * width);
    if (auto r = session.Exec(sql, args); !r) return Fail(std::move(r.error()));
  }
  return {};
}

Status upsertBatch(db::Session& session, const std::string& table,
                   const std::vector<std::string>& key_columns, std::vector<Row> rows) {
  PageRows page;
  for (auto& row : rows) page.Add(std::move(row));
  return writePreparedPage(session, table, preparePage(table, key_columns, std::move(page)));
}

}  // namespace ovrin::syncpull
