#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The plain-text log files of the kit's `log` folder and the console lines that go with them.
//
// Every function takes the kit folder first. A record is "[YYYY-MM-DD HH:MM:SS] message\n" in
// local time, appended with a single write to a file opened in append mode; trailing line breaks
// of the message are dropped first, and control characters other than line feeds and tabs are shown
// escaped (base::EscapeControls), so that no text reaches a terminal as codes. Logging never fails a run: every file-system error is ignored
// (the record is lost, the console line is still written). Safe from any thread and process;
// records of different writers may interleave but never overlap.
namespace ovrin::logx {

using TimePoint = std::chrono::system_clock::time_point;

// The kit folder's log folder.
std::string LogDir(std::string_view kit);

// Push runner: "Erro_Agente_" daily file and standard error; `table` tags the message.
void Error(std::string_view kit, std::string_view table, std::string_view message);
// Push runner: "Sucesso_Sync_" daily file and standard output; `table` tags the message.
void Success(std::string_view kit, std::string_view table, std::string_view message);
// Tray agent and discovery warnings: "Erro_Agente_" daily file and standard error.
void AgentError(std::string_view kit, std::string_view message);
// The same, to the file only and at most once a calendar day: nothing when today's file holds the
// message already (a condition that stays until someone acts, said every pass, would bury the
// rest).
void AgentErrorOncePerDay(std::string_view kit, std::string_view message);
// Verification of tables against the copy: "Verificacao_" daily file and standard output.
void Verification(std::string_view kit, std::string_view message);
// A push refused because another is running: fixed "Erro_Sync.txt" and standard error.
void SyncAlreadyRunning(std::string_view kit, std::string_view message);
// A second tray agent: fixed "Erro_Agente.txt" and standard error.
void TrayAlreadyRunning(std::string_view kit, std::string_view message);
// Retry program start-up: "Erro_Retry_" daily file and standard error.
void RetryError(std::string_view kit, std::string_view message);
// Retry runner: "Erro_Retry_" daily file only.
void LogRetryError(std::string_view kit, std::string_view message);
// Setup program start-up: "Erro_Setup_" daily file and standard error.
void SetupError(std::string_view kit, std::string_view message);
// Setup runner: "Erro_Setup_" daily file only.
void LogSetupError(std::string_view kit, std::string_view message);
// Restore program: "Erro_Pull_" daily file and standard error.
void PullError(std::string_view kit, std::string_view message);
// Restore program: "Sucesso_Pull_" daily file and standard output; `table` tags the message.
void PullSuccess(std::string_view kit, std::string_view table, std::string_view message);
// Restore program: "Sucesso_Pull_" daily file only (what the restore's own view shows already).
void LogPullSuccess(std::string_view kit, std::string_view table, std::string_view message);

// Appends `text` unchanged to the daily file with `prefix` (session logs of retry and setup).
void AppendDailySessionLog(std::string_view kit, std::string_view prefix, std::string_view text);

// The most the log folder may hold, for this process (50 MiB until set). A file stops growing at
// a tenth of it: the record that would take it past ends it with the line "Arquivo no limite de
// N KiB; os registros seguintes não são gravados nele.", and later records are dropped.
void SetFolderCap(uint64_t bytes);
uint64_t FolderCap();

// Deletes every file of the log folder whose name ends in ".txt" (any case) and whose creation
// time lies more than `days` calendar days back (below 1 means 10); then, while the ".txt" files
// hold more than the folder's cap, the oldest of them. Folders and other files stay.
void PruneOldTxtLogs(std::string_view kit, int days);
// The same, with the current time given (for tests).
void PruneOldTxtLogs(std::string_view kit, int days, TimePoint now);

// The session log of one run of the setup or retry program: "[INFO] " and "[ERRO] " lines (with
// detail lines indented by seven spaces) collected in memory and appended as one block to a daily
// file when the run ends. Each message is also printed alone on the console (errors on standard
// error, information on standard output); errors also go to the program's daily error file.
class SessionLog {
 public:
  using ErrorSink = void (*)(std::string_view kit, std::string_view message);
  // `title` opens the block ("ovrinprep (Vanta)"); `prefix` names the daily file.
  SessionLog(std::string kit, std::string title, std::string prefix, ErrorSink error_sink)
      : kit_(std::move(kit)), title_(std::move(title)), prefix_(std::move(prefix)), error_sink_(error_sink) {}

  void log(bool error, std::string_view message, const std::vector<std::string>& details = {});
  // log as an error, and the message (without details) into the daily error file.
  void Error(std::string_view message, const std::vector<std::string>& details = {});
  // Appends the block with `exit_code` to the daily session file in one write.
  void Flush(int exit_code) const;
  // Keeps the lines off the console (the block and the error file still get them): for a run made
  // on behalf of another program, which says in its own words what was done.
  void Quiet() { quiet_ = true; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::string kit_, title_, prefix_;
  ErrorSink error_sink_;
  std::vector<std::string> lines_;
  bool quiet_ = false;
};

// The session block: title, "Data/hora: YYYY-MM-DD hh:mm:ss", "Código de saída: N", 72 "=",
// the lines, 72 "-", each ended by a line feed, and one empty line.
std::string SessionBlock(std::string_view title, int exit_code, const std::vector<std::string>& lines,
                         TimePoint t);

// Pieces exposed for tests.
// Name of the daily file of `prefix` for the local date of `t`: prefix + "2024_05_31.txt".
std::string DailyFileName(std::string_view prefix, TimePoint t);
// The line record for `message` at local time `t`, with the table tag rule applied.
std::string LineRecord(std::string_view table, std::string_view message, TimePoint t);
// The message with the table tag: "[table] message" unless empty table or already tagged.
std::string Tagged(std::string_view table, std::string_view message);

}  // namespace ovrin::logx
