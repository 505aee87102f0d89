/*
 * Runs the log functions against a temporary kit folder and checks the files they leave under its
 * log folder. Tests that touch the disk make their own TempDir, so no file passes from one to
 * another; the folder cap is not tied to a kit, so the test that lowers it also restores it. Daily
 * file names come from Today, and StripStamp removes the time stamps before whole contents are
 * compared.
 */
#include "logx/logx.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/support/tempdir.h"

namespace ovrin::logx {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// Reads the clock separately from the log call it is compared with, so the two agree as long as
// both fall on the same day.
std::string Today(std::string_view prefix) { return DailyFileName(prefix, std::chrono::system_clock::now()); }

// The record's text without its time stamp.
std::string StripStamp(const std::string& content) {
  // The pattern takes the space after the stamp too and replaces every match, so a file of two
  // stamped records becomes "r\nr2\n". A tag such as "[pedidos]" does not match and stays.
  return std::regex_replace(content, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )"), "");
}

// The cases share one kit and run in table order, which matters: LogRetryError expects "r\nr2\n"
// because RetryError has already put "r" in the same daily file.
TEST(Logx, EachFunctionWritesItsFileAndStream) {
  TempDir kit;
  struct Case {
    const char* name;
    // Runs in the loop below, not while the table is built; it holds kit by reference.
    std::function<void()> call;
    std::string file;
    // The whole file after the call, not just the record added. Trailing line breaks shrink to one
    // "\n", while the session log keeps "a\r\nb" as given and gains no line end.
    std::string want;
  } cases[] = {
      {"Error tags", [&] { Error(kit.path(), "pedidos", "falha"); }, Today("Erro_Agente_"),
       "[pedidos] falha\n"},
      {"Success tags", [&] { Success(kit.path(), "itens", "ok\r\n\r\n"); }, Today("Sucesso_Sync_"),
       "[itens] ok\n"},
      {"SyncAlreadyRunning", [&] { SyncAlreadyRunning(kit.path(), "ocupado"); }, "Erro_Sync.txt",
       "ocupado\n"},
      {"TrayAlreadyRunning", [&] { TrayAlreadyRunning(kit.path(), "outro"); }, "Erro_Agente.txt", "outro\n"},
      {"RetryError", [&] { RetryError(kit.path(), "r"); }, Today("Erro_Retry_"), "r\n"},
      {"LogRetryError", [&] { LogRetryError(kit.path(), "r2"); }, Today("Erro_Retry_"), "r\nr2\n"},
      {"SetupError", [&] { SetupError(kit.path(), "s"); }, Today("Erro_Setup_"), "s\n"},
      {"PullError", [&] { PullError(kit.path(), "p"); }, Today("Erro_Pull_"), "p\n"},
      {"PullSuccess", [&] { PullSuccess(kit.path(), "t", "p"); }, Today("Sucesso_Pull_"), "[t] p\n"},
      {"session log unchanged", [&] { AppendDailySessionLog(kit.path(), "Log_Ovrinredo_", "a\r\nb"); },
       Today("Log_Ovrinredo_"), "a\r\nb"},
  };
  for (const auto& c : cases) {
    c.call();
    std::string content = ReadFile(kit.file("log/" + c.file));
    EXPECT_EQ(StripStamp(content), c.want) << c.name;
  }
  // AgentError shares the daily file with Error.
  AgentError(kit.path(), "aviso");
  EXPECT_EQ(StripStamp(ReadFile(kit.file("log/" + Today("Erro_Agente_")))), "[pedidos] falha\naviso\n");
}

// The tag is left out only when the text already starts with it in the same case; an empty tag
// adds no brackets.
TEST(Logx, TableTagRuleIsExact) {
  EXPECT_EQ(Tagged("pedidos", "falha"), "[pedidos] falha");
  EXPECT_EQ(Tagged("pedidos", "[pedidos] falha"), "[pedidos] falha");
  EXPECT_EQ(Tagged("pedidos", "[Pedidos] falha"), "[pedidos] [Pedidos] falha");
  EXPECT_EQ(Tagged("", "falha"), "falha");
}

TEST(Logx, RecordFormatAndDailyNames) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so month 4 is May.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 59;
  // Lets mktime decide whether daylight saving applies; a fixed value could shift the hour.
  tm.tm_isdst = -1;
  auto before = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // Two seconds later it is 00:00:01 on 1 June, so both day and month change in the file name.
  auto after = before + std::chrono::seconds(2);
  // The final line break is not doubled, and the inner line gets no stamp of its own.
  EXPECT_EQ(LineRecord("", "linha 1\nlinha 2\n", before), "[2024-05-31 23:59:59] linha 1\nlinha 2\n");
  EXPECT_EQ(DailyFileName("Erro_Agente_", before), "Erro_Agente_2024_05_31.txt");
  EXPECT_EQ(DailyFileName("Erro_Agente_", after), "Erro_Agente_2024_06_01.txt");
}

TEST(Logx, PruningRemovesOldTxtFilesOnly) {
  TempDir kit;
  for (const char* f : {"log/a.txt", "log/B.TXT", "log/sync-running.lock", "log/pull-checkpoint.json"}) {
    kit.Write(f, "x");
  }
  // A folder with a .txt name, which pruning must leave alone.
  fs::create_directories(kit.file("log/pasta.txt"));
  // The files are new; their age is simulated by handing PruneOldTxtLogs a later present.
  auto now = std::chrono::system_clock::now();

  PruneOldTxtLogs(kit.path(), 10, now + std::chrono::hours(24 * 9));
  EXPECT_TRUE(fs::exists(kit.file("log/a.txt"))) << "nine days old is kept";

  PruneOldTxtLogs(kit.path(), -3, now + std::chrono::hours(24 * 11));  // below 1 means 10
  EXPECT_FALSE(fs::exists(kit.file("log/a.txt")));
  // The extension is matched whatever its case.
  EXPECT_FALSE(fs::exists(kit.file("log/B.TXT")));
  EXPECT_TRUE(fs::exists(kit.file("log/sync-running.lock")));
  EXPECT_TRUE(fs::exists(kit.file("log/pull-checkpoint.json")));
  EXPECT_TRUE(fs::is_directory(kit.file("log/pasta.txt")));
}

// The folder stays under its cap: a file stops growing at a tenth of it, with one closing line,
// and the oldest files go first once the folder holds more.
TEST(Logx, TheFolderStaysUnderItsCap) {
  TempDir kit;
  // Puts the cap back to 50 MiB even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { SetFolderCap(50u << 20); }
  } restore;
  // 100 KiB for the folder, hence 10 KiB for each file.
  SetFolderCap(100u << 10);
  for (const char* name : {"log/Velho_1.txt", "log/Velho_2.txt", "log/Velho_3.txt"}) {
    kit.Write(name, std::string(40u << 10, 'v'));
    // Keeps the files' times apart, so that Velho_1 is clearly the oldest.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string record(1000, 'x');
  // About 30 KB in all, three times what the file may hold, so the later calls meet a full file.
  for (int i = 0; i < 30; ++i) LogRetryError(kit.path(), record);
  const std::string text = ReadFile(kit.file("log/" + Today("Erro_Retry_")));
  // Starts at the bracket that ends the time stamp, so the comparison does not depend on the time.
  const std::string closing = "] Arquivo no limite de 10 KiB; os registros seguintes não são gravados nele.\n";
  // With a shorter text the subtraction below would wrap round and substr would throw.
  ASSERT_GE(text.size(), closing.size());
  EXPECT_EQ(text.substr(text.size() - closing.size()), closing);
  // find gives the first match, so finding it at the very end rules out an earlier one.
  EXPECT_EQ(text.find(closing), text.size() - closing.size()) << "one closing line";
  // The 32 spare bytes cover the closing line's stamp, 20 characters before its bracket.
  EXPECT_LE(text.size(), (10u << 10) + closing.size() + 32);

  // Three files of 40 KiB and one of about 10 make some 130 KiB; dropping Velho_1 leaves about 90,
  // under the cap, so the others stay. None is old enough to go by age.
  PruneOldTxtLogs(kit.path(), 10);
  EXPECT_FALSE(fs::exists(kit.file("log/Velho_1.txt")));
  EXPECT_TRUE(fs::exists(kit.file("log/Velho_2.txt")));
  EXPECT_TRUE(fs::exists(kit.file("log/Velho_3.txt")));
  EXPECT_TRUE(fs::exists(kit.file("log/" + Today("Erro_Retry_"))));
}

TEST(Logx, UnusableLogFolderOnlyLosesTheRecord) {
  TempDir dir;
  std::string kit = dir.Write("arquivo", "não é pasta");  // the kit "folder" is a file
  Error(kit, "t", "falha");                               // must not crash or throw
  EXPECT_FALSE(fs::exists(kit + "/log"));
}

}  // namespace
}  // namespace ovrin::logx
