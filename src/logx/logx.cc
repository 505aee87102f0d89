/*
 * Turns messages into timestamped lines in the log folder and on the console, and keeps that
 * folder within bounds. The public functions choose a stream, a file name and a tag; file writes
 * pass through AppendLine, which applies the per-file limit. SessionLog differs in holding its
 * lines in memory until Flush. Pruning happens only when a caller asks for it, never as part of a
 * write. The one piece of shared state is folder_cap, which both appending and pruning read.
 */
#include "logx/logx.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/times.h"

namespace ovrin::logx {

namespace fs = std::filesystem;

namespace {

std::tm LocalTime(TimePoint t) { return platform::LocalTime(t).tm; }

std::string_view StripTrailingBreaks(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Atomic because SetFolderCap may run while other threads log. The initial 50 << 20 is 52428800
// bytes, which gives each file 5242880.
std::atomic<uint64_t> folder_cap{uint64_t{50} << 20};

// Appends `text` unless the file would pass a tenth of the folder's cap: the first record over
// it writes the closing line instead, and the next ones see that line and are dropped.
void AppendLine(const std::string& path, std::string_view text) {
  const uint64_t most = FolderCap() / 10;
  std::error_code ec;
  const uintmax_t size = fs::file_size(platform::ToPath(path), ec);
  // A file that does not exist yet makes file_size fail, and the record then goes straight to the
  // append that creates it.
  if (!ec && size + text.size() > most) {
    const std::string closing =
        fmt::format("Arquivo no limite de {} KiB; os registros seguintes não são gravados nele.", most >> 10);
    // The closing line is looked for only in the last 256 bytes, to avoid reading the whole file
    // for each dropped record. Its text includes the limit, so after a change of cap the old line
    // no longer matches and a new one is written.
    if (auto tail = platform::ReadFileTail(path, 256); tail && tail->find(closing) != std::string::npos) return;
    (void)platform::AppendToFile(path, LineRecord("", closing, std::chrono::system_clock::now()));
    return;
  }
  (void)platform::AppendToFile(path, text);  // logging never fails a run
}

std::string EnsureLogDir(std::string_view kit) {
  std::string dir = LogDir(kit);
  std::error_code ec;
  // Run before each write, so a folder deleted while the program runs comes back. A failure is
  // ignored here, and the append that follows has its own result discarded too.
  fs::create_directories(platform::ToPath(dir), ec);
  return dir;
}

enum class Stream { kOut, kErr };

void Console(Stream stream, std::string_view message) {
  // Trailing breaks are stripped before the single line feed is added, so a message ending in
  // "\r\n" does not leave a blank line.
  std::string line = base::EscapeControls(StripTrailingBreaks(message), /*keep_line_breaks=*/true);
  line += '\n';
  if (stream == Stream::kOut) {
    platform::WriteOut(line);
  } else {
    platform::WriteErr(line);
  }
}

void WriteDailyLineLog(std::string_view kit, std::string_view prefix, std::string_view table,
                       std::string_view message) {
  std::string dir = EnsureLogDir(kit);
  auto now = std::chrono::system_clock::now();
  std::string path = platform::JoinPath(dir, DailyFileName(prefix, now));
  AppendLine(path, LineRecord(table, message, std::chrono::system_clock::now()));
}

void WriteFixedLineLog(std::string_view kit, std::string_view name, std::string_view message) {
  std::string dir = EnsureLogDir(kit);
  AppendLine(platform::JoinPath(dir, name), LineRecord("", message, std::chrono::system_clock::now()));
}

}  // namespace

std::string LogDir(std::string_view kit) { return platform::JoinPath(kit, "log"); }

// The floor of 10 KiB leaves each file 1024 bytes, so the limit quoted in the closing line is
// never below 1 KiB.
void SetFolderCap(uint64_t bytes) { folder_cap = std::max<uint64_t>(bytes, 10u << 10); }
uint64_t FolderCap() { return folder_cap; }

std::string DailyFileName(std::string_view prefix, TimePoint t) {
  std::tm tm = LocalTime(t);
  return fmt::format("{}{:04d}_{:02d}_{:02d}.txt", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string Tagged(std::string_view table, std::string_view message) {
  if (table.empty()) return std::string(message);
  // The tag is built from the escaped table name before it is compared. With table "itens", the
  // message "[itens] ok" is returned as it is, while "ok" becomes "[itens] ok".
  std::string tag = fmt::format("[{}] ", base::EscapeControls(table));
  if (message.substr(0, tag.size()) == tag) return std::string(message);
  return tag + std::string(message);
}

// Only trailing breaks are removed: a message with inner line feeds still spans several lines, and
// just the first carries the time. For example, table "itens" and message "ok\r\n" give
// "[2024-05-31 10:20:30] [itens] ok\n".
std::string LineRecord(std::string_view table, std::string_view message, TimePoint t) {
  std::tm tm = LocalTime(t);
  return fmt::format("[{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     base::EscapeControls(Tagged(table, StripTrailingBreaks(message)), true));
}

void Error(std::string_view kit, std::string_view table, std::string_view message) {
  Console(Stream::kErr, message);
  WriteDailyLineLog(kit, "Erro_Agente_", table, message);
}

void Success(std::string_view kit, std::string_view table, std::string_view message) {
  Console(Stream::kOut, message);
  WriteDailyLineLog(kit, "Sucesso_Sync_", table, message);
}

void AgentError(std::string_view kit, std::string_view message) {
  Console(Stream::kErr, message);
  WriteDailyLineLog(kit, "Erro_Agente_", "", message);
}

void Verification(std::string_view kit, std::string_view message) {
  Console(Stream::kOut, message);
  WriteDailyLineLog(kit, "Verificacao_", "", message);
}

void AgentErrorOncePerDay(std::string_view kit, std::string_view message) {
  const std::string path =
      platform::JoinPath(LogDir(kit), DailyFileName("Erro_Agente_", std::chrono::system_clock::now()));
  // Records read back as written: "] " + the message, escaped, up to its line's end.
  const std::string record = LineRecord("", message, std::chrono::system_clock::now());
  // Cuts off the time, which differs between otherwise equal records: "[2024-05-31 10:20:30]
  // falha\n" leaves " falha\n". The line feed kept at the end stops a message from matching a
  // longer one that merely starts with it.
  const std::string tail = record.substr(record.find("] ") + 1);
  // A file that cannot be read, such as before the day's first record, counts as not holding the
  // message, so it is written.
  if (auto text = platform::ReadFile(path); text && text->find(tail) != std::string::npos) return;
  WriteDailyLineLog(kit, "Erro_Agente_", "", message);
}

void SyncAlreadyRunning(std::string_view kit, std::string_view message) {
  Console(Stream::kErr, message);
  WriteFixedLineLog(kit, "Erro_Sync.txt", message);
}

void TrayAlreadyRunning(std::string_view kit, std::string_view message) {
  Console(Stream::kErr, message);
  WriteFixedLineLog(kit, "Erro_Agente.txt", message);
}

void RetryError(std::string_view kit, std::string_view message) {
  Console(Stream::kErr, message);
  WriteDailyLineLog(kit, "Erro_Retry_", "", message);
}

void LogRetryError(std::string_view kit, std::string_view message) {
  WriteDailyLineLog(kit, "Erro_Retry_", "", message);
}

void SetupError(std::string_view kit, std::string_view message) {
  Console(Stream::kErr, message);
  WriteDailyLineLog(kit, "Erro_Setup_", "", message);
}

void LogSetupError(std::string_view kit, std::string_view message) {
  WriteDailyLineLog(kit, "Erro_Setup_", "", message);
}

void PullError(std::string_view kit, std::string_view message) {
  Console(Stream::kErr, message);
  WriteDailyLineLog(kit, "Erro_Pull_", "", message);
}

void PullSuccess(std::string_view kit, std::string_view table, std::string_view message) {
  Console(Stream::kOut, message);
  WriteDailyLineLog(kit, "Sucesso_Pull_", table, message);
}

void LogPullSuccess(std::string_view kit, std::string_view table, std::string_view message) {
  WriteDailyLineLog(kit, "Sucesso_Pull_", table, message);
}

// The text is measured against the file's limit as a whole, so a session block is never cut in the
// middle. Nothing is escaped here; SessionLog has already escaped its lines in log.
void AppendDailySessionLog(std::string_view kit, std::string_view prefix, std::string_view text) {
  std::string dir = EnsureLogDir(kit);
  AppendLine(platform::JoinPath(dir, DailyFileName(prefix, std::chrono::system_clock::now())), text);
}

std::string SessionBlock(std::string_view title, int exit_code, const std::vector<std::string>& lines,
                         TimePoint t) {
  std::tm tm = LocalTime(t);
  std::string out =
      fmt::format("{}\nData/hora: {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}\nCódigo de saída: {}\n{}\n",
                  title, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  exit_code, std::string(72, '='));
  for (const auto& line : lines) out += line + "\n";
  out += std::string(72, '-') + "\n\n";
  return out;
}

// Details go only into the block, never to the console or the error sink. Quiet affects the
// console alone, so lines_ fills the same way either way.
void SessionLog::log(bool error, std::string_view message, const std::vector<std::string>& details) {
  std::string text = base::EscapeControls(StripTrailingBreaks(message), true);
  lines_.push_back((error ? "[ERRO] " : "[INFO] ") + text);
  for (const auto& d : details) lines_.push_back("       " + base::EscapeControls(StripTrailingBreaks(d), true));
  if (!quiet_) Console(error ? Stream::kErr : Stream::kOut, text);
}

void SessionLog::Error(std::string_view message, const std::vector<std::string>& details) {
  log(true, message, details);
  // The sink gets the message unescaped, since the file functions here escape it in LineRecord. A
  // sink that also prints, such as SetupError, would show the message twice and ignore Quiet;
  // LogSetupError writes only the file.
  if (error_sink_ != nullptr) error_sink_(kit_, StripTrailingBreaks(message));
}

// lines_ is not cleared, so a second call would append the earlier lines again.
void SessionLog::Flush(int exit_code) const {
  AppendDailySessionLog(kit_, prefix_,
                        SessionBlock(title_, exit_code, lines_, std::chrono::system_clock::now()));
}

void PruneOldTxtLogs(std::string_view kit, int days) {
  PruneOldTxtLogs(kit, days, std::chrono::system_clock::now());
}

void PruneOldTxtLogs(std::string_view kit, int days, TimePoint now) {
  if (days < 1) days = 10;
  std::error_code ec;
  fs::directory_iterator it(platform::ToPath(LogDir(kit)), ec);
  if (ec) return;
  std::tm cut = LocalTime(now);
  // The day may drop to zero or below, and mktime carries it into the previous month: 5 March 2023
  // less 10 days is day -5, which becomes 23 February. With tm_isdst at -1 the library works out
  // daylight saving for that date, so the cutoff keeps the same clock time.
  cut.tm_mday -= days;
  cut.tm_isdst = -1;
  const TimePoint cutoff = std::chrono::system_clock::from_time_t(std::mktime(&cut));
  // The files kept, oldest first, for the cap.
  struct Kept {
    TimePoint created;
    std::string name;
    uintmax_t size;
    fs::path path;
  };
  std::vector<Kept> kept;
  uintmax_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    // Failures on a single file get their own error codes; sharing ec would make the check at the
    // top of the loop end the scan.
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    std::string name = platform::FromPath(entry.path().filename());
    if (!base::HasSuffixFold(name, ".txt")) continue;
    auto created = platform::FileCreationTime(platform::FromPath(entry.path()));
    if (created && *created < cutoff) {
      std::error_code rm_ec;
      fs::remove(entry.path(), rm_ec);
      continue;
    }
    std::error_code size_ec;
    const uintmax_t size = entry.file_size(size_ec);
    // On failure the size is the largest uintmax_t, which would wrap the total, so the file is
    // left out of the cap step.
    if (size_ec) continue;
    total += size;
    // A file whose creation time is unknown is never deleted for age, and counts as created now,
    // which puts it among the last to go for the cap.
    kept.push_back({created.value_or(now), std::move(name), size, entry.path()});
  }
  if (total <= FolderCap()) return;
  // Equal times fall back to the name; the zero-padded date in daily names puts files with the
  // same prefix in date order.
  std::sort(kept.begin(), kept.end(),
            [](const Kept& a, const Kept& b) { return std::tie(a.created, a.name) < std::tie(b.created, b.name); });
  for (const auto& file : kept) {
    if (total <= FolderCap()) break;
    std::error_code rm_ec;
    // Only a successful removal lowers the total, so a file that cannot be deleted makes the loop
    // go on to the next oldest. With a cap of 50 MiB and files of 20, 20 and 15, removing the
    // first leaves 35 and the loop stops.
    if (fs::remove(file.path, rm_ec)) total -= file.size;
  }
}

}  // namespace ovrin::logx
