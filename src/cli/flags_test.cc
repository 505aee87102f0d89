#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ovrin::cli {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string workdir;
  bool fresh;
  std::string err;
};

Parsed ParseArgs(std::vector<std::string> args) {
  FlagSet flags("/opt/kit/ovrinfetch");
  std::string workdir;
  bool fresh = false;
  flags.String("workdir", &workdir, ".", "Pasta do kit");
  flags.Bool("fresh", &fresh, false, "Ignora o checkpoint");
  std::ostringstream err;
  auto outcome = flags.Parse(args, err);
  return {outcome, workdir, fresh, err.str()};
}

TEST(Flags, AcceptedForms) {
  using O = FlagSet::Outcome;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string workdir;
    bool fresh;
  } cases[] = {
      {"defaults", {}, ".", false},
      {"value as next argument", {"-workdir", "/k"}, "/k", false},
      {"value after equals", {"-workdir=/k"}, "/k", false},
      {"two dashes", {"--workdir", "/k", "--fresh"}, "/k", true},
      {"switch with value", {"-fresh=false"}, ".", false},
      {"last wins", {"-workdir", "/a", "-workdir", "/b"}, "/b", false},
      {"stops at first non-option", {"extra", "-workdir", "/k"}, ".", false},
      {"trailing argument ignored", {"-workdir", "/k", "extra", "-fresh"}, "/k", false},
      {"double dash ends options", {"--", "-fresh"}, ".", false},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, O::kOk) << c.name << ": " << p.err;
    EXPECT_EQ(p.workdir, c.workdir) << c.name;
    EXPECT_EQ(p.fresh, c.fresh) << c.name;
  }
}

const char* kUsage =
    "Usage of /opt/kit/ovrinfetch:\n"
    "  -fresh\n"
    "    \tIgnora o checkpoint\n"
    "  -workdir string\n"
    "    \tPasta do kit (default \".\")\n";

TEST(Flags, HelpAndErrorsPrintUsageOnTheErrorStream) {
  using O = FlagSet::Outcome;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    O outcome;
    std::string first_line;
  } cases[] = {
      {"-h", {"-h"}, O::kHelp, ""},
      {"-help", {"--help"}, O::kHelp, ""},
      {"undefined", {"-nope"}, O::kError, "flag provided but not defined: -nope\n"},
      {"missing value", {"-workdir"}, O::kError, "flag needs an argument: -workdir\n"},
      {"bad boolean",
       {"-fresh=talvez"},
       O::kError,
       "invalid boolean value \"talvez\" for -fresh: parse error\n"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.name;
    EXPECT_EQ(p.err, c.first_line + kUsage) << c.name;
  }
}

}  // namespace
}  // namespace ovrin::cli
