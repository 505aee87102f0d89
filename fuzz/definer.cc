// The template import's cleaning of DEFINER clauses from the creation statements of views,
// functions, triggers: any statement gives a statement no longer than itself, and one without the
// clause comes back as it was.
#include <cstddef>
#include <cstdint>

#include "base/text.h"
#include "fuzz/fuzz_util.h"
#include "hub/admin/template_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sql(reinterpret_cast<const char*>(data), size);
  const std::string clean = ovrin::hub::admin::StripDefiner(sql);
  OVRIN_FUZZ_CHECK(clean.size() <= sql.size());
  if (ovrin::base::ToLowerASCII(sql).find("definer") == std::string::npos) OVRIN_FUZZ_CHECK(clean == sql);
  return 0;
}
