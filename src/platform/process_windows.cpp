// Child processes on Windows: a job object per child, compiled only in principle.
#ifdef _WIN32

#include "platform/process.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/windows/object_handle.hpp>  // before <windows.h>: it brings winsock2 first
#include <windows.h>

#include "platform/process_internal.hpp"
#include "platform/spawner.hpp"

namespace relay::platform {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using detail::holds_nul;
using detail::spawn_error;

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The Microsoft C runtime's quoting of one argument.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

Error last_windows_error() {
  DWORD code = ::GetLastError();
  wchar_t* text = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (text) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    message.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, message.data(), n, nullptr, nullptr);
    ::LocalFree(text);
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return Error(message + " (os error " + std::to_string(code) + ")");
}

void close_handle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

// An overlapped pipe end for the parent (so it can be read or written
// asynchronously) and an inheritable end for the child.
bool make_pipe(HANDLE& parent, HANDLE& child, bool parent_reads) {
  static std::atomic<unsigned long> serial{0};
  std::wstring name = L"\\\\.\\pipe\\quorvane-relay-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(++serial);
  DWORD mode = (parent_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
               FILE_FLAG_FIRST_PIPE_INSTANCE;
  parent = ::CreateNamedPipeW(name.c_str(), mode, PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
                              65536, 0, nullptr);
  if (parent == INVALID_HANDLE_VALUE) {
    parent = nullptr;
    return false;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  child = ::CreateFileW(name.c_str(), parent_reads ? GENERIC_WRITE : GENERIC_READ, 0, &inherit, OPEN_EXISTING, 0,
                        nullptr);
  if (child == INVALID_HANDLE_VALUE) {
    child = nullptr;
    close_handle(parent);
    return false;
  }
  return true;
}

}  // namespace

struct ChildProcess::Platform {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // killing it kills the child and everything it started
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  bool reaped_ = false;

  void reaped() { reaped_ = true; }
  ~Platform() {
    close_handle(in);
    close_handle(out);
    close_handle(err);
    if (job) ::TerminateJobObject(job, 1);
    if (!reaped_ && process) ::WaitForSingleObject(process, INFINITE);
    close_handle(process);
    close_handle(job);
  }
};

std::expected<std::filesystem::path, LocateError> locate_program(std::string_view command) {
  auto failed = [](LocateFailure failure) {
    return std::unexpected(LocateError{failure, Error("The system cannot find the file specified. (os error 2)")});
  };
  if (command.empty() || holds_nul(command)) return failed(LocateFailure::not_found);
  std::error_code ec;
  auto runnable = [&](const std::filesystem::path& p) { return std::filesystem::is_regular_file(p, ec); };
  std::filesystem::path named(std::wstring(widen(command)));
  if (command.find_first_of("/\\") != std::string_view::npos) {
    if (named.is_relative()) named = std::filesystem::current_path(ec) / named;
    if (!std::filesystem::exists(named, ec)) return failed(LocateFailure::not_found);
    return named;
  }
  const char* path = std::getenv("PATH");
  for (std::string_view rest = path ? path : ""; path != nullptr;) {
    const auto semicolon = rest.find(';');
    const std::string_view entry = rest.substr(0, semicolon);
    std::filesystem::path dir(std::wstring(widen(entry)));
    if (!entry.empty() && dir.is_absolute()) {
      for (const wchar_t* extension : {L"", L".exe", L".cmd", L".bat", L".com"}) {
        std::filesystem::path candidate = dir / named;
        candidate += extension;
        if (runnable(candidate)) return candidate;
      }
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return failed(LocateFailure::not_found);
}

// Job objects tie every child to the relay here: no spawner.
void start_spawner() {}
void on_spawner_fault(std::function<void(const Error&)>) {}
long spawner_pid() { return -1; }

ChildProcess::ChildProcess() = default;

// CreateProcess returns once the process exists: nothing here waits on another process.
boost::asio::awaitable<std::expected<ChildProcess, SpawnError>> ChildProcess::spawn(ProcessCommand command) {
  auto setup_failure = [] { return std::unexpected(spawn_error(SpawnStage::setup, last_windows_error())); };
  std::string program = command.program.string();
  if (holds_nul(program))
    co_return std::unexpected(spawn_error(SpawnStage::setup, Error("an argument holds a NUL byte")));
  std::wstring line = L"\"" + command.program.wstring() + L"\"";
  for (const auto& a : command.args) {
    if (holds_nul(a)) co_return std::unexpected(spawn_error(SpawnStage::setup, Error("an argument holds a NUL byte")));
    line += L' ';
    append_quoted(line, widen(a));
  }

  auto sys = std::make_unique<Platform>();
  HANDLE child_ends[3] = {nullptr, nullptr, nullptr};
  struct CloseChildEnds {
    HANDLE* ends;
    ~CloseChildEnds() {
      for (int i = 0; i < 3; ++i) close_handle(ends[i]);
    }
  } close_child_ends{child_ends};
  const ChildStream how[3] = {command.in, command.out, command.err};
  HANDLE* parent_ends[3] = {&sys->in, &sys->out, &sys->err};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    if (how[i] == ChildStream::pipe) {
      if (!make_pipe(*parent_ends[i], child_ends[i], i != 0)) co_return setup_failure();
    } else if (how[i] == ChildStream::null) {
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      child_ends[i] = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr);
      if (child_ends[i] == INVALID_HANDLE_VALUE) {
        child_ends[i] = nullptr;
        co_return setup_failure();
      }
    } else if (!::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(std_ids[i]), ::GetCurrentProcess(),
                                  &child_ends[i], 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      co_return setup_failure();
    }
  }

  sys->job = ::CreateJobObjectW(nullptr, nullptr);
  if (!sys->job) co_return setup_failure();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the last handle of the job (the relay ending) kills what is left in it.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(sys->job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    co_return setup_failure();

  // Only the three standard handles are inherited, whatever else is inheritable.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) co_return setup_failure();
  struct DeleteList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~DeleteList() { ::DeleteProcThreadAttributeList(list); }
  } delete_list{list};
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, child_ends, sizeof child_ends, nullptr,
                                   nullptr))
    co_return setup_failure();

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = child_ends[0];
  info.StartupInfo.hStdOutput = child_ends[1];
  info.StartupInfo.hStdError = child_ends[2];
  info.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  std::wstring dir = command.dir.wstring();
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &info.StartupInfo, &pi)) {
    DWORD code = ::GetLastError();
    Error error = last_windows_error();
    const bool bad_dir = code == ERROR_DIRECTORY || (code == ERROR_PATH_NOT_FOUND && !dir.empty());
    co_return std::unexpected(spawn_error(bad_dir ? SpawnStage::chdir : SpawnStage::exec, std::move(error)));
  }
  sys->process = pi.hProcess;
  if (!::AssignProcessToJobObject(sys->job, pi.hProcess)) {
    ::TerminateProcess(pi.hProcess, 1);
    ::CloseHandle(pi.hThread);
    co_return setup_failure();
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);

  ChildProcess child;
  child.pid_ = static_cast<long>(pi.dwProcessId);
  child.sys_ = std::move(sys);
  co_return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), sys_(std::move(other.sys_)) {}

ChildProcess::~ChildProcess() = default;

PipeEnd ChildProcess::take_stdin() { return sys_ ? std::exchange(sys_->in, nullptr) : kNoPipe; }
PipeEnd ChildProcess::take_stdout() { return sys_ ? std::exchange(sys_->out, nullptr) : kNoPipe; }
PipeEnd ChildProcess::take_stderr() { return sys_ ? std::exchange(sys_->err, nullptr) : kNoPipe; }

void ChildProcess::kill_group() {
  if (sys_ && !sys_->reaped_ && sys_->job) ::TerminateJobObject(sys_->job, 1);
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!sys_ || sys_->reaped_) return fail("the process was already reaped");
  DWORD r = ::WaitForSingleObject(sys_->process, 0);
  if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  if (r != WAIT_OBJECT_0) return fail(last_windows_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(sys_->process, &code)) return fail(last_windows_error());
  sys_->reaped();
  return std::optional<ExitStatus>(ExitStatus{static_cast<int>(code), std::nullopt});
}

asio::awaitable<Result<bool>> ChildProcess::wait_ended_until(Clock::time_point deadline) {
  if (!sys_ || sys_->reaped_) co_return fail("the process was already reaped");
  auto ex = co_await asio::this_coro::executor;
  // A duplicate of the process handle for this wait only: the child may outlive the executor's context.
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), sys_->process, ::GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0))
    co_return fail(last_windows_error());
  asio::windows::object_handle ended(ex, copy);
  co_return detail::ended_in_time(co_await util::before_deadline(ended.async_wait(asio::deferred), deadline));
}


}  // namespace relay::platform

#endif
