#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

extern char** environ;

namespace ovrin::platform {

const char* OSName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(ErrnoError("readlink /proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

int64_t CurrentPid() { return getpid(); }

bool ProcessAlive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

namespace {

// A decimal number filling the whole text; false for anything else (what /proc holds is read
// without exceptions, whatever it holds).
template <class T>
bool ParseWhole(std::string_view text, T& out) {
  text = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<TimePoint> ProcessStartTime(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat_file || !std::getline(stat_file, line)) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: fields after it start past the
  // last ')'. starttime is field 22, i.e. the 20th field after the name.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
    if (i == 22 && !ParseWhole(field, start_ticks)) return std::nullopt;
  }
  std::ifstream proc_stat("/proc/stat");
  long long boot_time = -1;
  while (std::getline(proc_stat, line)) {
    if (line.rfind("btime ", 0) == 0) {
      if (!ParseWhole(std::string_view(line).substr(6), boot_time)) return std::nullopt;
      break;
    }
  }
  long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (boot_time < 0 || ticks_per_second <= 0) return std::nullopt;
  auto since_boot = std::chrono::milliseconds(
      static_cast<long long>(start_ticks * 1000 / static_cast<unsigned long long>(ticks_per_second)));
  return TimePoint(std::chrono::seconds(boot_time)) + since_boot;
}

Result<ProcessOutput> RunCapture(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Fail("nenhum programa para executar", ErrorKind::kNotFound);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Fail(ErrnoError("exec " + argv[0], rc));
  }

  ProcessOutput result;
  char buf[65536];
  while (true) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(ErrnoError("waitpid", errno));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace ovrin::platform
