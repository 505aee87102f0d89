/*
 * Runs the command-line parser on small argument lists and compares both the values it leaves and
 * the exact text it writes. The first two tests go through ParseArgs, which builds a new parser
 * for each row, so nothing carries over from one row to the next. The last test builds its own
 * parser, because it needs a description, exit codes and a replaced default.
 */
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
  // This path reappears in the first line of kUsage, so the two must change together.
  std::string workdir;
  bool fresh = false;
  flags.String("workdir", &workdir, ".", "Pasta do kit");
  flags.Bool("fresh", &fresh, false, "Ignora o checkpoint");
  // The parser keeps pointers to the two locals above, so they must live until Parse returns; the
  // result then carries copies of them.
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
    // The captured error text is added to the failure message, so a refused row shows the
    // complaint itself.
    EXPECT_EQ(p.outcome, O::kOk) << c.name << ": " << p.err;
    EXPECT_EQ(p.workdir, c.workdir) << c.name;
    EXPECT_EQ(p.fresh, c.fresh) << c.name;
  }
}

// The options stand in name order although ParseArgs declares workdir first. No default is shown
// for -fresh, since false is the zero of its kind, while the text default is quoted.
const char* kUsage =
    "Usage of /opt/kit/ovrinfetch:\n"
    "  -fresh\n"
    "    \tIgnora o checkpoint\n"
    "  -workdir texto\n"
    "    \tPasta do kit (padrão \".\")\n";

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
      {"undefined", {"-nope"}, O::kError, "opção não definida: -nope\n"},
      {"missing value", {"-workdir"}, O::kError, "a opção precisa de um valor: -workdir\n"},
      {"bad boolean", {"-fresh=talvez"}, O::kError, "valor lógico inválido \"talvez\" para -fresh (use true ou false)\n"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.name;
    // The whole output is compared: a help row has an empty first line, so any complaint before
    // the usage would fail it.
    EXPECT_EQ(p.err, c.first_line + kUsage) << c.name;
  }
}

// A program that says what it does: the line, its options under "Opções:" with the defaults it
// will use, and its exit codes.
TEST(Flags, ADescribedProgramSaysWhatItDoesAndItsExitCodes) {
  FlagSet flags("/opt/kit/ovrinpush");
  std::string workdir;
  int64_t n = 0;
  flags.String("workdir", &workdir, ".", "Pasta do kit");
  flags.Int("n", &n, 5, "Quantas");
  flags.Describe("ovrinpush: envia.", {{0, "feito"}, {2, "linha de comando inválida"}});
  // Only the displayed default changes: the usage below shows the folder instead of the declared
  // ".".
  flags.ShowDefault("workdir", "/home/loja/kit");
  EXPECT_EQ(flags.Usage(),
            "Usage of /opt/kit/ovrinpush:\n"
            "ovrinpush: envia.\n"
            "\n"
            "Opções:\n"
            "  -n número\n"
            "    \tQuantas (padrão 5)\n"
            "  -workdir texto\n"
            "    \tPasta do kit (padrão \"/home/loja/kit\")\n"
            "\n"
            "Códigos de saída:\n"
            "  0  feito\n"
            "  2  linha de comando inválida\n");
  std::ostringstream err;
  EXPECT_EQ(flags.Parse({"-n", "x"}, err), FlagSet::Outcome::kError);
  // The usage follows the complaint on the same stream, so the text is cut at the first line break
  // before comparing.
  EXPECT_EQ(err.str().substr(0, err.str().find('\n')), "valor inválido \"x\" para -n (use um número inteiro)");
}

}  // namespace
}  // namespace ovrin::cli
