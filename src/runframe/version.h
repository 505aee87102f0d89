#pragma once

#include <string>

namespace ovrin::runframe {

// The version text set by the build (-DOVRIN_BUILD_VERSION=...), "dev" by default.
std::string BuildVersion();

}  // namespace ovrin::runframe
