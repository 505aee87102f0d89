/*
 * Takes a console tool from its command line to its exit code, and gives a run its database
 * session. RunKitProgram resolves the folder and loads the configuration before it hands both to
 * the program's own run. Frame::Connect chains ConnectionSpec and OpenSession, and only a session
 * that answered its ping is stored in the frame. The frame's destructor then closes that session
 * before it touches the logs.
 */
#include "runframe/runframe.h"

#include "cli/flags.h"
#include "kitdir/kitdir.h"
#include "logx/logx.h"
#include "platform/console.h"

namespace ovrin::runframe {

Result<db::ConnSpec> ConnectionSpec(const config::Config& cfg, const db::Limits& limits) {
  auto spec = cfg.LocalConnSpec();
  if (!spec) return Fail(std::move(spec.error()));
  return limits.Apply(std::move(*spec));
}

Result<db::Session> OpenAndPing(const db::ConnSpec& spec, const OpenTexts& texts) {
  auto opened = db::Session::Open(spec);
  if (!opened) {
    // A client that cannot even be set up has no server error number.
    const bool client = opened.error().code() == 0;
    return Fail(Error::WrapRaw(client ? texts.client : texts.connect, std::move(opened.error())));
  }
  if (auto st = opened->Ping(); !st) return Fail(Error::WrapRaw(texts.ping, std::move(st.error())));
  return opened;
}

Result<db::Session*> Frame::OpenSession(const db::ConnSpec& spec, const OpenTexts& texts) {
  // Closes the earlier session before the new one opens, so pointers returned earlier are no
  // longer valid. If the open fails, `session` stays empty.
  session.reset();
  auto opened = OpenAndPing(spec, texts);
  if (!opened) return Fail(std::move(opened.error()));
  return &session.emplace(std::move(*opened));
}

Result<db::Session*> Frame::Connect(const config::Config& cfg, const db::Limits& limits, const OpenTexts& texts) {
  auto spec = ConnectionSpec(cfg, limits);
  if (!spec) return Fail(std::move(spec.error()));
  if (log_ != nullptr) log_->log(false, "Conectando ao MySQL — usuário: " + cfg.LocalPDO.User);
  return OpenSession(*spec, texts);
}

Frame::~Frame() {
  // Members are destroyed only after this body, so without the explicit reset the session would
  // still be open during the pruning and the flush.
  session.reset();
  if (prune_) logx::PruneOldTxtLogs(kit_, 10);
  if (log_ != nullptr) log_->Flush(code_);
}

int RunKitProgram(int argc, char** argv, const KitProgram& program) {
  cli::FlagSet flags(argv[0]);
  std::string workdir;
  flags.String("workdir", &workdir, program.workdir_default.empty() ? kitdir::WorkDir() : program.workdir_default,
               program.workdir_help);
  if (program.flags) program.flags(flags);
  flags.Describe(program.about, program.exit_codes);
  // The folder the program will use, as it will use it.
  if (auto shown = kitdir::Absolute(workdir)) flags.ShowDefault("workdir", *shown);
  if (auto code = cli::ParseOrExit(flags, argc, argv)) return *code;

  auto failed = [&](const std::string& kit, std::string_view prefix, const Error& e) {
    if (program.error_log == nullptr) {
      platform::WriteErr(e.message() + "\n");
    } else {
      program.error_log(kit, std::string(prefix) + e.message());
    }
    return 1;
  };
  // Resolved again because parsing may have changed `workdir` since its default was shown.
  auto kit = kitdir::Absolute(workdir);
  if (!kit) {
    auto fallback = kitdir::Absolute(kitdir::WorkDir());
    return failed(fallback ? *fallback : kitdir::WorkDir(), "Caminho do kit inválido: ", kit.error());
  }
  auto cfg = program.load(*kit);
  if (!cfg) return failed(*kit, "Erro ao carregar config: ", cfg.error());
  // Megabytes to bytes: 5 becomes 5,242,880. The cast comes first so that the shift is done in 64
  // bits.
  logx::SetFolderCap(static_cast<uint64_t>(cfg->LogFolderMaxMB) << 20);
  return program.run(*kit, *cfg);
}

}  // namespace ovrin::runframe
