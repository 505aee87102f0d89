/*
 * Runs child programs through posix_spawnp in two ways: RunCapture collects a child's output and
 * waits for its end, while Child::Start hands back an object that owns the running process. Both
 * build the argument array with ArgvPointers, give the child /dev/null as stdin and get the exit
 * code through WaitFor. A Child is reaped at most once, by Wait or, failing that, by the
 * destructor of its Impl, which kills it first.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/process.h"

extern char** environ;

namespace ovrin::platform {

namespace {

// The pointers borrow the strings' own storage, so argv must outlive the array and stay
// unmodified; the closing null marks the end of the arguments.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

Result<int> WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(OSError("waitpid", errno));
  }
  // Exit status 3 gives 3, while a child ended by a signal has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int64_t CurrentPid() { return getpid(); }

bool ProcessAlive(int64_t pid) {
  // To kill, 0 and negative values mean process groups, so they must not get through.
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

Result<ProcessOutput> RunCapture(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Fail("nenhum programa para executar", ErrorKind::kNotFound);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(OSError("pipe", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  std::vector<char*> args = ArgvPointers(argv);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent keeps its copy of the write end, the read loop below cannot see the end of
  // the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Fail(OSError("exec " + argv[0], rc));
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
  // Waiting comes after the drain: a child blocked on a full pipe would not exit.
  auto code = WaitFor(pid);
  if (!code) return Fail(std::move(code.error()));
  result.exit_code = *code;
  return result;
}

struct Child::Impl {
  pid_t pid = 0;
  bool reaped = false;
  ~Impl() {
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      (void)WaitFor(pid);
    }
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Result<Child> Child::Start(const std::vector<std::string>& argv, const std::string& output) {
  if (argv.empty() || argv[0].empty()) return Fail("nenhum programa para executar", ErrorKind::kNotFound);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  std::vector<char*> args = ArgvPointers(argv);
  auto impl = std::make_unique<Impl>();
  int rc = posix_spawnp(&impl->pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A failed spawn leaves pid unspecified, and ~Impl would kill whatever positive number it
    // held.
    impl->pid = 0;
    return Fail(OSError("exec " + argv[0], rc));
  }
  return Child(std::move(impl));
}

int64_t Child::pid() const { return impl_->pid; }

Result<int> Child::Wait() {
  if (impl_->reaped) return Fail("processo já terminado e recolhido", ErrorKind::kInvalid);
  auto code = WaitFor(impl_->pid);
  if (code) impl_->reaped = true;
  return code;
}

void Child::Kill() {
  // Once reaped, the number may belong to another process, so it must not be signalled.
  if (!impl_->reaped) kill(impl_->pid, SIGKILL);
}

}  // namespace ovrin::platform
