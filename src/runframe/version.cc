/*
 * Hands out the version text that was fixed at compile time.
 */
#include "runframe/version.h"

#ifndef OVRIN_BUILD_VERSION
#define OVRIN_BUILD_VERSION "dev"
#endif

namespace ovrin::runframe {

std::string BuildVersion() { return OVRIN_BUILD_VERSION; }

}  // namespace ovrin::runframe
