// A page of the restore as the service answers it: the compact store of cells, each cell bound as
// the upsert binds it, "$SYNC$B64$" cells as their bytes. And the cell encoding both ways: any
// bytes sent as a byte column's cell come back as the same bytes.
#include <cstddef>
#include <cstdint>

#include "base/rawjson.h"
#include "fuzz/fuzz_util.h"
#include "syncbinary/syncbinary.h"
#include "webapi/page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto page = ovrin::webapi::decodePage(body);
  if (page) {
    const auto& rows = page->rows;
    size_t cells = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      OVRIN_FUZZ_CHECK(rows.RowBegin(r) <= rows.RowEnd(r) && rows.RowEnd(r) <= rows.cells());
      for (size_t c = rows.RowBegin(r); c < rows.RowEnd(r); ++c, ++cells) {
        OVRIN_FUZZ_CHECK(rows.NameOf(c) < rows.names.size());
        (void)rows.TextOf(c);
        (void)rows.Bind(c, false);
        (void)rows.Bind(c, true);
      }
    }
    OVRIN_FUZZ_CHECK(cells == rows.cells());
  }

  // Round trip of the cell encoding.
  auto cell = ovrin::base::RawJson::String(ovrin::syncbinary::EncodeCell(body, true));
  auto bound = ovrin::syncbinary::DecodeRawCell(cell, true);
  OVRIN_FUZZ_CHECK(bound.has_value());
  OVRIN_FUZZ_CHECK(body.empty() || (bound->kind == ovrin::db::Param::Kind::kBytes && bound->s == body));
  return 0;
}
