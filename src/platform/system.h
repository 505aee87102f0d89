#pragma once

#include <string>

// What the program runs on and what built it.
namespace ovrin::platform {

// Short name of the operating system the program runs on: "linux", "windows".
const char* OSName();

// The compiler that built the program and its version ("gcc 12.2.0").
std::string CompilerName();

}  // namespace ovrin::platform
