/*
 * Names locks on POSIX by the absolute, cleaned path, case untouched.
 */
#include "platform/paths.h"

namespace ovrin::platform {

Result<std::string> NormalizeLockPath(const std::string& folder) { return AbsoluteClean(folder); }

}  // namespace ovrin::platform
