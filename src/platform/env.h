#pragma once

#include <string>

// The process environment, as UTF-8 text.
namespace ovrin::platform {

// The value of the environment variable `name`, or empty text when it is unset. On Windows the
// variable is read as UTF-16 and converted.
std::string GetEnv(const std::string& name);

// Sets the environment variable `name` of this process (and so of the children it starts later).
// Not safe while other threads read the environment.
void SetEnv(const std::string& name, const std::string& value);

// Removes the variable `name` from this process's environment. Same caveat as SetEnv.
void UnsetEnv(const std::string& name);

}  // namespace ovrin::platform
