#include <algorithm>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/wide_win32.h"

namespace ovrin::platform {

namespace {

// Exit code given to a child that Kill() ends; read back as -1.
constexpr UINT kKilledCode = 0xC000013A;

Result<win32::Handle> OpenNul() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(OSError("open NUL", static_cast<int>(GetLastError())));
  return win32::Handle(h);
}

// Starts argv with the given standard handles (inheritable; a null one leaves the child without
// it); its process information.
Result<PROCESS_INFORMATION> Spawn(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err) {
  if (argv.empty() || argv[0].empty()) return Fail("nenhum programa para executar", ErrorKind::kNotFound);
  std::wstring line = win32::Widen(WindowsCommandLine(argv));
  HANDLE handles[3] = {in, out, err};
  STARTUPINFOEXW six{};
  six.StartupInfo.cb = sizeof six;
  six.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  six.StartupInfo.hStdInput = in;
  six.StartupInfo.hStdOutput = out;
  six.StartupInfo.hStdError = err;
  // Only the handles meant for the child are inherited, so that two children started at the
  // same time never hold each other's pipes open.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attr_storage(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  const bool have_list = InitializeProcThreadAttributeList(attrs, 1, 0, &size);
  int count = 0;
  HANDLE inherit[3];
  for (HANDLE h : handles) {
    if (h != nullptr && std::find(inherit, inherit + count, h) == inherit + count) inherit[count++] = h;
  }
  if (have_list && count > 0)
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof(HANDLE) * count,
                              nullptr, nullptr);
  six.lpAttributeList = have_list && count > 0 ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, count > 0 ? TRUE : FALSE,
                                 CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                     (six.lpAttributeList != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                 nullptr, nullptr, &six.StartupInfo, &pi);
  const DWORD error = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(attrs);
  if (!ok) return Fail(OSError("exec " + argv[0], static_cast<int>(error)));
  CloseHandle(pi.hThread);
  return pi;
}

// An inheritable duplicate of one of our own standard handles, or none when we have none.
win32::Handle InheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return {};
  return win32::Handle(copy);
}

Result<int> WaitFor(HANDLE process) {
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0)
    return Fail(OSError("WaitForSingleObject", static_cast<int>(GetLastError())));
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code))
    return Fail(OSError("GetExitCodeProcess", static_cast<int>(GetLastError())));
  return code == kKilledCode ? -1 : static_cast<int>(code);
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(OSError("GetModuleFileNameW", static_cast<int>(GetLastError())));
    if (n < buf.size()) {
      buf.resize(n);
      return win32::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

int64_t CurrentPid() { return static_cast<int64_t>(GetCurrentProcessId()); }

bool ProcessAlive(int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return false;
  win32::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // A process of another user that we may not open still exists.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  if (!GetExitCodeProcess(h.get(), &code)) return true;
  // An ended process whose handle someone keeps still opens: it is not alive. (One that returned
  // 259 itself is taken as ended only once the wait says so.)
  return code == STILL_ACTIVE && WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

std::optional<TimePoint> ProcessStartTime(int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return std::nullopt;
  win32::Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // A process that has ended, whose record someone's handle still keeps, has no start time here.
  if (!h || WaitForSingleObject(h.get(), 0) != WAIT_TIMEOUT) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  if (created.dwHighDateTime == 0 && created.dwLowDateTime == 0) return std::nullopt;
  return win32::FromFileTime(created);
}

Result<ProcessOutput> RunCapture(const std::vector<std::string>& argv) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return Fail(OSError("pipe", static_cast<int>(GetLastError())));
  win32::Handle reader(read_end), writer(write_end);
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  auto nul = OpenNul();
  if (!nul) return Fail(std::move(nul.error()));
  auto pi = Spawn(argv, nul->get(), writer.get(), writer.get());
  writer.reset();
  if (!pi) return Fail(std::move(pi.error()));
  win32::Handle process(pi->hProcess);

  // Read until the child has ended and its pipe is drained; not until the pipe's end, which a
  // program that the child started (and that outlives it) may keep open.
  ProcessOutput result;
  char buf[65536];
  bool ended = false;
  while (true) {
    DWORD avail = 0;
    if (!PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &avail, nullptr)) break;  // closed by all
    if (avail > 0) {
      DWORD n = 0;
      if (!::ReadFile(reader.get(), buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) break;
      result.output.append(buf, n);
      continue;
    }
    if (ended) break;
    ended = WaitForSingleObject(process.get(), 10) == WAIT_OBJECT_0;
  }
  auto code = WaitFor(process.get());
  if (!code) return Fail(std::move(code.error()));
  result.exit_code = *code;
  return result;
}

struct Child::Impl {
  win32::Handle process;
  int64_t pid = 0;
  bool reaped = false;
  ~Impl() {
    if (process && !reaped) {
      TerminateProcess(process.get(), kKilledCode);
      WaitForSingleObject(process.get(), INFINITE);
    }
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Result<Child> Child::Start(const std::vector<std::string>& argv, const std::string& output) {
  auto nul = OpenNul();
  if (!nul) return Fail(std::move(nul.error()));
  win32::Handle out, err;
  if (!output.empty()) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    out = win32::Handle(CreateFileW(win32::Widen(output).c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return Fail(OSError("open " + output, static_cast<int>(GetLastError())));
  } else {
    out = InheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE));
    err = InheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  }
  auto pi = Spawn(argv, nul->get(), out.get(), output.empty() ? err.get() : out.get());
  if (!pi) return Fail(std::move(pi.error()));
  auto impl = std::make_unique<Impl>();
  impl->process = win32::Handle(pi->hProcess);
  impl->pid = pi->dwProcessId;
  return Child(std::move(impl));
}

int64_t Child::pid() const { return impl_->pid; }

Result<int> Child::Wait() {
  if (impl_->reaped) return Fail("processo já terminado e recolhido", ErrorKind::kInvalid);
  auto code = WaitFor(impl_->process.get());
  if (code) impl_->reaped = true;
  return code;
}

void Child::Kill() {
  if (!impl_->reaped) TerminateProcess(impl_->process.get(), kKilledCode);
}

}  // namespace ovrin::platform
