// The structure answer of the service, as the restore reads it before it creates anything: the
// tables with their keys and statements, views, functions and triggers, or an error in words.
#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "fuzz/fuzz_util.h"
#include "syncpull/structure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto payload = ovrin::syncpull::decodeSchemaReply(200, body);
  if (payload) {
    OVRIN_FUZZ_CHECK(!payload->Schemas.empty());
    (void)ovrin::syncpull::schemasToTableSpecs(payload->Schemas);
    (void)ovrin::syncpull::totalsFromSchemas(payload->Schemas);
  } else {
    OVRIN_FUZZ_CHECK(!payload.error().message().empty());
  }
  // Refusals quote the answer cut short, whatever its size: at most kLogClipBytes bytes of it,
  // each shown as at most four characters once escaped ("\xNN").
  auto refused = ovrin::syncpull::decodeSchemaReply(500, body);
  OVRIN_FUZZ_CHECK(!refused && refused.error().message().size() < 4 * ovrin::base::kLogClipBytes + 200);
  return 0;
}
