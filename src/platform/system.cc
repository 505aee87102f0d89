/*
 * Names the compiler from its predefined macros; clang is tested first because it also defines
 * __GNUC__.
 */
#include "platform/system.h"

#include <fmt/format.h>

namespace ovrin::platform {

std::string CompilerName() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "c++";
#endif
}

}  // namespace ovrin::platform
