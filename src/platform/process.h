#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/times.h"

// Processes: this one, others by identifier, and children.
namespace ovrin::platform {

// Path of the running executable as the system reports it.
[[nodiscard]] Result<std::string> ExecutablePath();

// Identifier of the calling process.
int64_t CurrentPid();

// True when a process with this identifier exists. False for 0 and below. A process that exists
// but belongs to another user counts as alive.
bool ProcessAlive(int64_t pid);

// When the process started, or nullopt when the system does not say (no such process, or its
// record cannot be read). Never throws, whatever the system's record holds.
std::optional<TimePoint> ProcessStartTime(int64_t pid);

// Exit status and the merged standard output and standard error of a child process.
struct ProcessOutput {
  int exit_code = 0;
  std::string output;
};

// Runs argv[0] (looked up on the search path when it holds no separator) with the arguments that
// follow, as an argument array (no shell), in the current folder and environment, with no
// standard input; waits for it. Fails when the program cannot be started; a non-zero exit is a
// success with that exit_code (-1 when killed).
[[nodiscard]] Result<ProcessOutput> RunCapture(const std::vector<std::string>& argv);

// The command line that hands `argv` to a Windows program whole: each argument is quoted by the
// rules of the C runtime's parser (CommandLineToArgvW), so blanks, quotes and backslashes arrive as
// they were. Used by the Windows side of RunCapture and Child; pure, so tested everywhere.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

// A child process started without waiting for it. Move-only; destroying a child that still runs
// kills it and waits for it.
class Child {
 public:
  // Starts argv as RunCapture does, with no standard input and its standard output and error
  // appended to the file `output` (created when missing), or inherited when `output` is empty.
  [[nodiscard]] static Result<Child> Start(const std::vector<std::string>& argv,
                                           const std::string& output = "");

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int64_t pid() const;
  // Waits for the child to end; its exit code, or -1 when it was killed.
  [[nodiscard]] Result<int> Wait();
  // Ends the child at once, as a power cut would (SIGKILL, TerminateProcess). Harmless when it
  // has ended already.
  void Kill();

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::platform
