// Command lines: the flag parser of every program takes any arguments and gives values, help or a
// complaint; and a child's Windows command line, split as Windows splits it, gives the arguments
// back exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <sstream>

#include "cli/flags.h"
#include "fuzz/fuzz_util.h"
#include "platform/process.h"

namespace {

// The arguments after the program name, as the Microsoft C runtime splits a command line
// (CommandLineToArgvW's rules): blanks separate; inside quotes they do not; 2n backslashes before
// a quote give n and the quote opens or closes; 2n+1 give n and a literal quote; "" inside quotes
// is one literal quote; other backslashes are themselves.
std::vector<std::string> SplitWindows(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    out.push_back(std::move(arg));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> args;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count; ++i) args.push_back(in.ConsumeRandomLengthString(40));

  ovrin::cli::FlagSet flags("ovrinfuzz");
  std::string s;
  bool b = false;
  int64_t n = 0;
  flags.String("workdir", &s, "", "pasta");
  flags.Bool("console", &b, false, "console");
  flags.Int("limite", &n, 10, "limite");
  std::ostringstream err;
  const auto outcome = flags.Parse(args, err);
  if (outcome == ovrin::cli::FlagSet::Outcome::kError) OVRIN_FUZZ_CHECK(!err.str().empty());
  if (outcome == ovrin::cli::FlagSet::Outcome::kOk) OVRIN_FUZZ_CHECK(flags.Rest().size() <= args.size());

  // Windows arguments hold no NUL; the program name is the first and is split by its own rule.
  std::vector<std::string> child = {"ovrinpush.exe"};
  for (auto& a : args) {
    std::string clean;
    for (char c : a) {
      if (c != '\0') clean += c;
    }
    child.push_back(std::move(clean));
  }
  const std::string line = ovrin::platform::WindowsCommandLine(child);
  auto split = SplitWindows(line);
  OVRIN_FUZZ_CHECK(!split.empty() && split.front() == child.front());
  OVRIN_FUZZ_CHECK(split == child);
  return 0;
}
