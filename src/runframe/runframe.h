#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/flags.h"
#include "config/config.h"
#include "db/session.h"
#include "logx/logx.h"

// The frame every run shares: how it reaches the local database at the start, and what happens on
// every way out at the end; and the main of the kit's console tools.
namespace ovrin::runframe {

// How a program words the failures of reaching its database: each text stands before the error.
struct OpenTexts {
  std::string client;   // the client library could not even be set up
  std::string connect;  // the server could not be reached, or refused the login
  std::string ping;     // the server did not answer the check
};
// Opening connects at once, so a server that does not answer fails at the open; the push and
// setup report it as the failed check of the connection, as users know it.
inline const OpenTexts kPushTexts{"Erro MySQL: ", "Erro PDO local: ", "Erro PDO local: "};
inline const OpenTexts kSetupTexts{"Erro MySQL: ", "Erro PDO: ", "Erro PDO: "};
inline const OpenTexts kRetryTexts{"Erro PDO local: ", "Erro PDO local: ", "Erro PDO local: "};

// The connection of a run: ResolvePassword, then MySQLDSN with LocalPDO.User, with `limits`.
// Errors of the two steps come unchanged ("senha MySQL local ausente ...", "DSN MySQL vazio").
[[nodiscard]] Result<db::ConnSpec> ConnectionSpec(const config::Config& cfg, const db::Limits& limits);

// Opens the session and pings it. Errors: texts.client or texts.connect, then texts.ping, each
// followed by the client's or server's text.
[[nodiscard]] Result<db::Session> OpenAndPing(const db::ConnSpec& spec, const OpenTexts& texts);

// The end of a run, on every way out, in this order: the database session closed, the kit's old
// text logs pruned (when asked), the session block written (when a session log is given). What was
// taken before the Frame (a lock) is given back after it, in the reverse order of taking.
class Frame {
 public:
  Frame(std::string kit, logx::SessionLog* log, bool prune_logs)
      : kit_(std::move(kit)), log_(log), prune_(prune_logs) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame();

  // The run's database session, once opened.
  std::optional<db::Session> session;

  // Opens and pings the run's session on `spec` (OpenAndPing with `texts`) and keeps it in
  // `session`, replacing an earlier one. Returns the session, owned by the frame.
  [[nodiscard]] Result<db::Session*> OpenSession(const db::ConnSpec& spec, const OpenTexts& texts);

  // The start of a run with a session log: ConnectionSpec of `cfg` with `limits`, "Conectando ao
  // MySQL — usuário: %s" logged, then OpenSession. Errors as theirs.
  [[nodiscard]] Result<db::Session*> Connect(const config::Config& cfg, const db::Limits& limits,
                                             const OpenTexts& texts);

  // Records the run's exit code for the session block and returns it: `return frame.Exit(1);`.
  int Exit(int code) {
    code_ = code;
    return code;
  }

 private:
  std::string kit_;
  logx::SessionLog* log_;
  bool prune_;
  int code_ = 0;
};

// What a program of the kit run from a command line is: how it loads the configuration, where its
// start-up failures are logged, its run, and what its command line has beyond -workdir.
struct KitProgram {
  using Load = std::function<Result<config::Config>(const std::string& kit)>;
  using ErrorLog = void (*)(std::string_view kit, std::string_view message);
  using Run = std::function<int(const std::string& kit, const config::Config& cfg)>;
  KitProgram(Load load_, ErrorLog error_log_, Run run_)
      : load(std::move(load_)), error_log(error_log_), run(std::move(run_)) {}

  Load load;
  // Null: start-up failures go to standard error alone, as the error says them (the push pass's
  // way, whose error log belongs to the pass).
  ErrorLog error_log;
  Run run;
  // The -workdir default (empty: the kit folder, kitdir::WorkDir()) and help text.
  std::string workdir_default;
  std::string workdir_help = "Pasta com config.json ou config.php (padrão: pasta do .exe)";
  // Declares the program's other flags, read before `run` is called.
  std::function<void(cli::FlagSet&)> flags;
  // What -h says the program does, and what its exit codes mean.
  std::string about;
  std::vector<std::pair<int, std::string>> exit_codes;
};

// The main of a program of the kit: parses the command line, makes -workdir absolute, loads the
// configuration and runs once. A bad command line ends with 2 (-h with 0); a folder or a
// configuration that cannot be used ends with 1 after "Caminho do kit inválido: " or "Erro ao
// carregar config: " and the error went to the program's error log and the console.
int RunKitProgram(int argc, char** argv, const KitProgram& program);

}  // namespace ovrin::runframe
