#pragma once

#include <string>

// The process environment, as UTF-8 text.
namespace ovrin::platform {

// The value of the environment variable `name`, or empty text when it is unset. On Windows the
// variable is read as UTF-16 and converted.
std::string GetEnv(const std::string& name);

}  // namespace ovrin::platform
