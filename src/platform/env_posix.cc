/*
 * Wraps the C library's environment calls.
 */
#include <cstdlib>

#include "platform/env.h"

namespace ovrin::platform {

std::string GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // An unset variable and an empty one look the same to the caller.
  return v != nullptr ? v : "";
}

// The 1 makes setenv replace an existing value.
void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace ovrin::platform
