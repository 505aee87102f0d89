#pragma once

#include <string>

// What the program runs on and what built it.
namespace ovrin::platform {

// Short name of the operating system the program runs on: "linux", "windows".
const char* OSName();

// The operating system and its version as it reports them ("Linux 6.1.0-18-amd64 x86_64",
// "Windows 10.0.19045"), for the service's support desk.
std::string OSVersion();

// The compiler that built the program and its version ("gcc 12.2.0").
std::string CompilerName();

}  // namespace ovrin::platform
