/*
 * Turns a page of JSON rows into parameterised INSERT statements for one table. preparePage works
 * out, without a database, which cell holds each column of each row; writePreparedPage then reads
 * the local column types, gathers rows into statements that fit the packet and runs them in row
 * order. A failed check travels inside PreparedPage and surfaces when the page is written. The
 * page owns its cells throughout, and CellOf leads from a row and column to a value.
 */
#include "syncpull/upsert.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/ident.h"
#include "base/text.h"
#include "schemadiscover/schemadiscover.h"
#include "syncbinary/syncbinary.h"

namespace ovrin::syncpull {

using webapi::PageRows;

namespace {

// The statement text for `n` rows of `columns`.
std::string ChunkSQL(const std::string& table, const std::vector<std::string>& columns,
                     const std::vector<std::string>& update_columns, size_t n) {
  // Placeholders run row by row, in column order, and the caller must bind in that same order: two
  // columns and three rows give (?,?),(?,?),(?,?).
  std::string group = "(";
  for (size_t i = 0; i < columns.size(); ++i) group += i == 0 ? "?" : ",?";
  group += ")";
  std::string groups;
  groups.reserve(n * (group.size() + 1));
  for (size_t r = 0; r < n; ++r) {
    if (r > 0) groups += ',';
    groups += group;
  }
  // With only key columns there is nothing to overwrite, and an empty update list would not parse,
  // so IGNORE lets an existing key stand.
  if (update_columns.empty()) {
    return fmt::format("INSERT IGNORE INTO {} ({}) VALUES {}", db::QuoteIdent(table), quoteColumns(columns),
                       groups);
  }
  std::string updates;
  for (size_t i = 0; i < update_columns.size(); ++i) {
    if (i > 0) updates += ',';
    updates += fmt::format("{0}=VALUES({0})", db::QuoteIdent(update_columns[i]));
  }
  return fmt::format("INSERT INTO {} ({}) VALUES {} ON DUPLICATE KEY UPDATE {}", db::QuoteIdent(table),
                     quoteColumns(columns), groups, updates);
}

}  // namespace

std::string quoteColumns(const std::vector<std::string>& columns) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += db::QuoteIdent(columns[i]);
  }
  return out;
}

size_t PreparedPage::CellOf(size_t r, size_t c) const {
  // Odd cells are absolute indexes, layout offsets are relative to the row. With two columns and
  // odd_rows {3,7}, column 1 of row 7 is odd_cells[1*2+1], the fourth entry.
  if (!odd_rows.empty()) {
    auto it = std::lower_bound(odd_rows.begin(), odd_rows.end(), static_cast<uint32_t>(r));
    if (it != odd_rows.end() && *it == r)
      return odd_cells[static_cast<size_t>(it - odd_rows.begin()) * columns.size() + c];
  }
  return source.RowBegin(r) + layout[c];
}

PreparedPage preparePage(const std::string& table, const std::vector<std::string>& key_columns,
                         PageRows rows) {
  PreparedPage page;
  page.rows = rows.size();
  if (rows.empty()) return page;

  // Which names are kept, and their order: byte order of the names.
  std::vector<bool> kept(rows.names.size());
  // Names are judged once here and looked up by number for each cell. A rejected column is dropped
  // silently, not refused, unless it is a key.
  for (size_t n = 0; n < rows.names.size(); ++n)
    kept[n] = base::IsSQLName(rows.names[n]) && !rows.names[n].starts_with("sinc_");
  auto by_name = [&](uint32_t a, uint32_t b) { return rows.names[a] < rows.names[b]; };

  // A row's kept cells in the page's column order: (name number, cell index), the last of equal
  // names winning.
  using Cells = std::vector<std::pair<uint32_t, size_t>>;
  auto clean = [&](size_t begin, size_t end) {
    Cells cells;
    for (size_t c = begin; c < end; ++c) {
      if (kept[rows.NameOf(c)]) cells.emplace_back(rows.NameOf(c), c);
    }
    // Stability matters: equal names stay in cell order, so the loop below overwrites earlier ones
    // with the last. {"id":1002,"v":0,"v":3} keeps the 3.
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

  const size_t first_end = rows.RowEnd(0);
  // The first row sets the page's columns. Its cells start at index 0, so their absolute positions
  // double as the row-relative layout.
  const Cells first = clean(0, first_end);
  for (const auto& [n, c] : first) {
    page.columns.push_back(rows.names[n]);
    page.layout.push_back(static_cast<uint32_t>(c));
  }
  // Checking the first row is enough, since later rows must have the same columns. A key beginning
  // with sinc_ was dropped above and so counts as missing.
  for (const auto& k : key_columns) {
    auto at = std::find(page.columns.begin(), page.columns.end(), k);
    if (at == page.columns.end()) {
      page.refused = Error(fmt::format("falta coluna PK {} na tabela {}", k, table), ErrorKind::kInvalid);
      return page;
    }
    page.key_positions.push_back(static_cast<size_t>(at - page.columns.begin()));
  }
  const size_t width = first.size();
  for (size_t r = 1; r < rows.size(); ++r) {
    const size_t begin = rows.RowBegin(r), end = rows.RowEnd(r);
    // A row named exactly as the first one, in the same order, takes the same cells.
    bool same = end - begin == first_end;
    for (size_t i = 0; same && i < first_end; ++i) same = rows.NameOf(begin + i) == rows.NameOf(i);
    if (same) continue;
    // Compared after cleaning, so another order, a repeat or an extra dropped name is tolerated.
    // After {"id":1000,"v":1}, the row {"v":2,"id":1001} has cells 2 and 3 and is stored as 3,2:
    // id first.
    const Cells own = clean(begin, end);
    if (own.size() != width || !std::equal(own.begin(), own.end(), first.begin(),
                                           [](const auto& a, const auto& b) { return a.first == b.first; })) {
      page.refused = Error(fmt::format("linhas do lote com colunas diferentes na tabela {}", table),
                           ErrorKind::kInvalid);
      return page;
    }
    page.odd_rows.push_back(static_cast<uint32_t>(r));
    for (const auto& [n, c] : own) page.odd_cells.push_back(static_cast<uint32_t>(c));
  }
  for (const auto& c : page.columns) {
    if (std::find(key_columns.begin(), key_columns.end(), c) == key_columns.end())
      page.update_columns.push_back(c);
  }
  // clean and by_name read `rows` by reference, so neither may be called after this move.
  page.source = std::move(rows);

  // The scan ends at the first unbindable value, since writing stops at the statement that holds
  // it.
  for (size_t r = 0; r < page.rows && !page.bad_value; ++r) {
    for (size_t c = 0; c < width; ++c) {
      if (page.source.KindOf(page.CellOf(r, c)) == PageRows::Kind::kList) {
        base::RawJson list;
        list.kind = base::RawJson::Kind::kArray;
        page.bad_row = r;
        page.bad_value = Error::Wrap(fmt::format("coluna {}", page.columns[c]),
                                     syncbinary::DecodeRawCell(list, false).error());
        break;
      }
    }
  }
  return page;
}

Result<size_t> maxAllowedPacket(db::Session& session) {
  auto rs = session.Query("SELECT @@SESSION.max_allowed_packet");
  if (!rs) return Fail(std::move(rs.error()));
  if (rs->rows.size() != 1) return Fail("max_allowed_packet sem valor", ErrorKind::kDatabase);
  auto v = rs->rows[0][0].ToInt64();
  if (!v) return Fail(std::move(v.error()));
  // The floor of 1024 also catches zero and negative answers, which would otherwise leave no room
  // at all or become a huge unsigned size.
  return static_cast<size_t>(std::max<int64_t>(*v, 1024));
}

namespace {

// How many bytes a row's values take in a statement: each value with its type and length marks.
size_t RowBytes(const PreparedPage& page, size_t r) {
  size_t bytes = 0;
  for (size_t c = 0; c < page.columns.size(); ++c) bytes += page.source.TextOf(page.CellOf(r, c)).size() + 12;
  return bytes;
}

// The row's key for a message: "id=5" or "a=1, b=x", values cut short.
std::string KeyText(const PreparedPage& page, size_t r) {
  std::string out;
  for (size_t k : page.key_positions) {
    if (!out.empty()) out += ", ";
    const size_t cell = page.CellOf(r, k);
    std::string_view v = page.source.TextOf(cell);
    out += page.columns[k] + "=" +
           (page.source.KindOf(cell) == PageRows::Kind::kBytes ? "(binário)" : base::ClipForLog(v, 64));
  }
  return out;
}

// A FLOAT(M,D) or DOUBLE(M,D) value as stored can stand just past the declared range: the float
// nearest 99999999.99 in a FLOAT(10,2) is 100000000, which the shop's server holds and a strict
// server refuses to write back. Such a value is written as the declared bound, which stores the
// same float; a value further out is left for the server to refuse.
db::Param BindWithin(const PageRows& rows, size_t cell, const schemadiscover::DeclaredRange& range) {
  if (rows.KindOf(cell) != PageRows::Kind::kNumber) return rows.Bind(cell, false);
  const std::string_view text = rows.TextOf(cell);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return rows.Bind(cell, false);
  // Past the bound by the rounding of the type's precision, and no more.
  const double slack = range.max * (range.is_float ? 1e-6 : 1e-14);
  const double magnitude = std::fabs(v);
  // For a FLOAT(10,2) the bound is 99999999.99 and the slack about 100: 100000000 is sent as
  // 99999999.99, while 200000000 goes out unchanged.
  if (magnitude <= range.max || magnitude > range.max + slack) return rows.Bind(cell, false);
  return db::Param::Text(v < 0 ? "-" + range.max_text : range.max_text);
}

}  // namespace

Status writePreparedPage(db::Session& session, const std::string& table, PreparedPage page,
                         size_t max_packet) {
  if (page.rows == 0) return {};
  auto local = schemadiscover::TableColumns(session, table);
  if (!local) return FailWrap(fmt::format("ler colunas binárias de {}", table), local.error());
  if (page.refused) return Fail(std::move(*page.refused));

  const size_t width = page.columns.size();
  const std::set<std::string> binary = schemadiscover::ByteColumns(*local);
  std::vector<bool> byte_column(width);
  std::vector<std::optional<schemadiscover::DeclaredRange>> ranges(width);
  for (size_t i = 0; i < width; ++i) {
    byte_column[i] = binary.count(page.columns[i]) > 0;
    for (const auto& c : *local) {
      if (c.name == page.columns[i]) ranges[i] = schemadiscover::DeclaredRangeOf(c);
    }
  }

  // What a statement may carry: the packet less the room of its head and its type marks.
  const size_t head = 64 + width * 4 * kUpsertChunk;
  // With two columns the head is 64 + 2*4*100 = 864, so a packet of 1048576 leaves 1047712. A
  // packet no larger than twice the head gives half of itself instead, which keeps the subtraction
  // from wrapping below zero.
  const size_t budget = max_packet > 2 * head ? max_packet - head : max_packet / 2;
  const size_t most_rows = std::max<size_t>(1, std::min(kUpsertChunk, db::kMaxParams / std::max<size_t>(width, 1)));
  std::string full_chunk;
  std::vector<db::Param> params;
  for (size_t start = 0; start < page.rows;) {
    size_t n = 0, bytes = 0;
    while (start + n < page.rows && n < most_rows) {
      const size_t row = RowBytes(page, start + n);
      // Only the first row of a statement can fail here. An oversized row met later closes the
      // statement instead, so the rows before it are written and it fails on the next pass.
      if (row > budget && n == 0) {
        return Fail(fmt::format("a linha ({}) da tabela {} tem {} bytes, mais que o max_allowed_packet do "
                                "servidor ({} bytes)",
                                KeyText(page, start), table, row, max_packet),
                    ErrorKind::kInvalid);
      }
      if (bytes + row > budget) break;
      bytes += row;
      ++n;
    }
    // Tested once the statement's rows are known: with bad_row 120 and statements of 100, rows 0
    // to 99 are written and nothing of the second statement is sent.
    if (page.bad_value && page.bad_row < start + n) return Fail(std::move(*page.bad_value));
    params.clear();
    params.reserve(n * width);
    for (size_t r = start; r < start + n; ++r) {
      for (size_t c = 0; c < width; ++c) {
        const size_t cell = page.CellOf(r, c);
        params.push_back(ranges[c] ? BindWithin(page.source, cell, *ranges[c]) : page.source.Bind(cell, byte_column[c]));
      }
    }
    std::string sql;
    if (n == most_rows) {
      if (full_chunk.empty()) full_chunk = ChunkSQL(table, page.columns, page.update_columns, n);
    } else {
      sql = ChunkSQL(table, page.columns, page.update_columns, n);
    }
    if (auto r = session.Exec(n == most_rows ? full_chunk : sql, params); !r) return Fail(std::move(r.error()));
    // n is at least 1 here, because a row too large for an empty statement has already returned.
    start += n;
  }
  return {};
}

// Emptiness is tested before the server is asked anything. A refusal from preparePage is not
// looked at here; writePreparedPage returns it.
Status upsertBatch(db::Session& session, const std::string& table,
                   const std::vector<std::string>& key_columns, std::vector<Row> rows) {
  PageRows page;
  for (auto& row : rows) page.Add(std::move(row));
  if (page.empty()) return {};
  auto max_packet = maxAllowedPacket(session);
  if (!max_packet) return Fail(std::move(max_packet.error()));
  return writePreparedPage(session, table, preparePage(table, key_columns, std::move(page)), *max_packet);
}

}  // namespace ovrin::syncpull
