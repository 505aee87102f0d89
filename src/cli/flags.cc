/*
 * Parses command-line options into variables owned by the caller and builds the help text. Options
 * are registered first, each with a target that receives its default at once; Parse then
 * overwrites targets as it reads and keeps what follows the options as the rest. Two helpers wrap
 * Parse for programs: they print its messages and turn the outcome into an exit code, or nullopt
 * to go on.
 */
#include "cli/flags.h"

#include <sstream>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/console.h"

namespace ovrin::cli {

namespace {

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Only these exact spellings count; others, such as "yes" or "tRUE", give nullopt, which Set turns
// into a complaint.
std::optional<bool> ParseBool(const std::string& v) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) return true;
  }
  for (const char* f : kFalse) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

// The pointer is stored, so `target` must outlive the parsing. Of the three pointers in a Flag
// only the one for its kind is filled, and Set picks it by `kind`.
void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), Kind::kString, std::move(help), def, target, nullptr, nullptr});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back(
      {std::move(name), Kind::kBool, std::move(help), def ? "true" : "false", nullptr, target, nullptr});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  flags_.push_back(
      {std::move(name), Kind::kInt, std::move(help), std::to_string(def), nullptr, nullptr, target});
}

// If a name was registered twice, the first registration is the one found.
FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Returns an empty text on success and the complaint otherwise; a refused value leaves the target
// as it was.
std::string FlagSet::Set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      *f.s = value;
      return "";
    case Kind::kBool: {
      auto b = ParseBool(value);
      if (!b) return fmt::format("valor lógico inválido {} para -{} (use true ou false)", Quote(value), f.name);
      *f.b = *b;
      return "";
    }
    case Kind::kInt: {
      int64_t n = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first character it cannot use, so the end pointer must be checked
      // too: "12x" parses as 12 but stops at "x" and is refused. Numbers beyond 64 bits fail
      // through `ec`.
      if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        return fmt::format("valor inválido {} para -{} (use um número inteiro)", Quote(value), f.name);
      }
      *f.i = n;
      return "";
    }
  }
  return "";
}

// Values are stored as they are read, so options before a faulty one keep their new values even
// though the outcome is kError.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  rest_.clear();
  auto fail = [&](const std::string& complaint) {
    err << complaint << "\n" << Usage();
    return Outcome::kError;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is not an option ends the parsing; a lone "-" counts as such an
    // argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("opção mal escrita: " + arg);
    std::optional<std::string> value;
    // Splits at the first "=", so "-x=a=b" gives the value "a=b", and "-x=" gives an empty value,
    // which is not the same as none.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // Reached only when the name is not registered, so a program can define its own "h" or
      // "help".
      if (name == "h" || name == "help") {
        err << Usage();
        return Outcome::kHelp;
      }
      return fail("opção não definida: -" + name);
    }
    // A boolean never takes the next argument: in "-v false" the option becomes true and "false"
    // starts the rest. Turning it off needs "-v=false".
    if (f->kind == Kind::kBool) {
      std::string complaint = Set(*f, value.value_or("true"));
      if (!complaint.empty()) return fail(complaint);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("a opção precisa de um valor: -" + name);
      // The next argument is taken whatever it looks like, so "-n -5" gives -5.
      value = args[++i];
    }
    std::string complaint = Set(*f, *value);
    if (!complaint.empty()) return fail(complaint);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::kOk;
}

void FlagSet::Describe(std::string about, std::vector<std::pair<int, std::string>> exit_codes) {
  about_ = std::move(about);
  exit_codes_ = std::move(exit_codes);
}

// A name that is not registered is ignored. Only the help text changes, not the value the target
// got.
void FlagSet::ShowDefault(const std::string& name, std::string shown) {
  if (Flag* f = Find(name)) f->shown_default = std::move(shown);
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorts pointers, so the help is alphabetical while `flags_` keeps its order of registration.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  if (!about_.empty()) out += about_ + "\n\nOpções:\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString) line += " texto";
    if (f->kind == Kind::kInt) line += " número";
    // Only a boolean with a one-letter name, as in "  -v", is 4 characters or fewer and has its
    // help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = f->help;
    // The inserted text is 6 characters long and starts with a line feed itself; stepping over all
    // of it keeps the loop from finding that same line feed again.
    for (size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) {
      help.replace(p, 1, "\n    \t");
    }
    line += help;
    const std::string& def = f->shown_default.empty() ? f->def_text : f->shown_default;
    // Empty, false and 0 are taken as obvious defaults and not shown.
    bool zero = (f->kind == Kind::kString && def.empty()) || (f->kind == Kind::kBool && def == "false") ||
                (f->kind == Kind::kInt && def == "0");
    if (!zero) line += fmt::format(" (padrão {})", f->kind == Kind::kString ? Quote(def) : def);
    out += line + "\n";
  }
  if (!exit_codes_.empty()) {
    out += "\nCódigos de saída:\n";
    for (const auto& [code, meaning] : exit_codes_) out += fmt::format("  {}  {}\n", code, meaning);
  }
  return out;
}

// Gives nullopt when the program should go on, 0 after help was asked for and 2 after a bad
// option. The program name in argv[0] is skipped.
std::optional<int> ParseOrExit(FlagSet& flags, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::ostringstream err;
  const FlagSet::Outcome outcome = flags.Parse(args, err);
  platform::WriteErr(err.str());
  switch (outcome) {
    case FlagSet::Outcome::kOk:
      return std::nullopt;
    case FlagSet::Outcome::kHelp:
      return 0;
    case FlagSet::Outcome::kError:
      return 2;
  }
  return 2;
}

// Lets options and positional arguments mix by parsing again after each positional one. With "a -n
// 5 b", the first pass stops at "a", the second sets n and stops at "b", and the third finds
// nothing left. Each pass that goes on removes at least one argument, so the loop ends.
std::optional<int> ParseInterleaved(FlagSet& flags, std::vector<std::string> args,
                                    std::vector<std::string>& positional) {
  while (true) {
    std::ostringstream err;
    const FlagSet::Outcome outcome = flags.Parse(args, err);
    platform::WriteErr(err.str());
    switch (outcome) {
      case FlagSet::Outcome::kHelp:
        return 0;
      case FlagSet::Outcome::kError:
        return 2;
      case FlagSet::Outcome::kOk:
        break;
    }
    const auto& rest = flags.Rest();
    if (rest.empty()) return std::nullopt;
    positional.push_back(rest.front());
    // Copied into `args` before the next Parse, which begins by clearing the rest.
    args.assign(rest.begin() + 1, rest.end());
  }
}

}  // namespace ovrin::cli
