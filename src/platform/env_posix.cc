#include <cstdlib>

#include "platform/env.h"

namespace ovrin::platform {

std::string GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

}  // namespace ovrin::platform
