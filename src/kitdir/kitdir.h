#pragma once

#include <string>

#include "base/error.h"

// Which folder is the kit folder: the folder of the programs, which holds the configuration and
// the `log` folder.
namespace ovrin::kitdir {

// The default kit folder: $OVRIN_SYNC_WORKDIR when set and not empty (returned unchanged, possibly
// relative); else the folder of the running executable with links resolved (the unresolved path
// when resolution fails); "." when the executable cannot be found.
std::string WorkDir();

// `folder` made absolute against the current folder and lexically cleaned, as every program does
// with its -workdir before use.
[[nodiscard]] Result<std::string> Absolute(const std::string& folder);

}  // namespace ovrin::kitdir
