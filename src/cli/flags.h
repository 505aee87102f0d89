#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// The command-line parser that all programs of the kit share.
//
// Rules: an option is written with one or two dashes; its value follows "=" or comes as the next
// argument; a switch alone means on (or takes "=true"/"=false"); parsing stops at the first
// argument that is not an option ("--" is consumed and stops too) and everything after it is
// ignored; a later occurrence of an option wins. -h and -help print the usage; an option that is
// not defined, a missing value or a malformed value gives a one-line complaint ("opção não
// definida: -x", "a opção precisa de um valor: -x", "valor lógico inválido ...") and the usage.
namespace ovrin::cli {

class FlagSet {
 public:
  // `program` is the path shown after "Usage of ".
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* target, std::string def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);
  void Int(std::string name, int64_t* target, int64_t def, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // Parses `args` (the program name excluded). On kHelp the usage, and on kError a complaint and
  // the usage, have been written to `err`.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // What the program does, in one line, and what each of its exit codes means: the usage shows
  // them around the options.
  void Describe(std::string about, std::vector<std::pair<int, std::string>> exit_codes);
  // The default of option `name` as the program will use it (the kit folder an empty -workdir
  // stands for, say), shown in the usage instead of the declared one.
  void ShowDefault(const std::string& name, std::string shown);

  // "Usage of PROGRAM:\n", then, when described, the line of what it does and "Opções:", one
  // entry per option in name order ("  -name kind\n    \thelp (padrão ...)\n", the kind "texto" or
  // "número", no default shown when it is the kind's zero), then "Códigos de saída:" and one line
  // per code.
  std::string Usage() const;

  // Arguments left after parsing stopped.
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  enum class Kind { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Kind kind;
    std::string help;
    std::string def_text;
    std::string* s = nullptr;
    bool* b = nullptr;
    int64_t* i = nullptr;
    std::string shown_default{};
  };
  Flag* Find(const std::string& name);
  // Empty on success, else the complaint.
  std::string Set(Flag& f, const std::string& value);

  std::string program_;
  std::string about_;
  std::vector<std::pair<int, std::string>> exit_codes_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses argv (argv[0] is the program) and returns the exit code the program must end with now
// (0 after -h, 2 after a bad command line), or nullopt to go on. Writes to standard error.
std::optional<int> ParseOrExit(FlagSet& flags, int argc, char** argv);

// The same for a command line whose options may stand before, between or after its arguments
// ("import 7 -from-user modelo"): the arguments are appended to `positional` in their order.
std::optional<int> ParseInterleaved(FlagSet& flags, std::vector<std::string> args,
                                    std::vector<std::string>& positional);

}  // namespace ovrin::cli
