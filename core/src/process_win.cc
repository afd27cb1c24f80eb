// Child processes on Windows: CreateProcessW with pipes, each pipe drained by its own thread.
#include "quillon/process_win.h"

#include <windows.h>

#include <chrono>
#include <optional>
#include <thread>

#include "quillon/process.h"
#include "quillon/win_text.h"

namespace quillon {

namespace {

// No console window for a captured child; a console of its own for an interactive one.
constexpr DWORD kHiddenRunFlags = CREATE_NO_WINDOW;     // 0x08000000
constexpr DWORD kNewConsoleFlags = CREATE_NEW_CONSOLE;  // 0x00000010
constexpr const wchar_t* kDefaultPathExt = L".COM;.EXE;.BAT;.CMD";

StartFailure start_failure(DWORD code) {
  const bool not_found = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return StartFailure{static_cast<int>(code), system_message(code), not_found};
}

// One argument quoted so that the runtime's command-line parser gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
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
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::wstring windows_command_line(const ProcessRequest& request) {
  std::wstring line;
  append_quoted(line, request.program.wstring());
  for (const auto& arg : request.args) {
    line += L' ';
    append_quoted(line, widen(arg));
  }
  return line;
}

namespace {

// The parent's environment block with the additions laid over it (names compare without
// regard to case, as Windows does).
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::wstring> names;
  for (const auto& [name, value] : additions) names.push_back(widen(name));
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* p = strings; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
    const std::wstring entry = p;
    const std::size_t eq = entry.find(L'=', 1);
    const std::wstring name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& n : names) replaced = replaced || _wcsicmp(n.c_str(), name.c_str()) == 0;
    if (!replaced) block += entry + L'\0';
  }
  if (strings != nullptr) FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : additions) block += widen(name) + L'=' + widen(value) + L'\0';
  block += L'\0';
  return block;
}

// A bare name goes through the system's own program search via the command line.
const wchar_t* application_name(const ProcessRequest& request, const std::wstring& program) {
  return request.program.has_parent_path() ? program.c_str() : nullptr;
}

void read_all(HANDLE pipe, std::string* sink) {
  char buffer[64 * 1024];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink->append(buffer, n);
}

// Owns one handle; null and INVALID_HANDLE_VALUE both mean none.
struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// A job that ends every process in it when its last handle closes.
HANDLE make_kill_on_close_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

class WindowsProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override {
    return *execute(request, std::nullopt, nullptr);
  }

  std::optional<ProcessResult> run_limited(const ProcessRequest& request,
                                           std::chrono::milliseconds limit,
                                           const StopSignal* stop) override {
    if (stop != nullptr && stop->stop_requested()) return std::nullopt;
    return execute(request, std::chrono::steady_clock::now() + limit, stop);
  }

 private:
  // With a deadline the child starts suspended inside a job of its own, so that ending it at
  // the limit ends whatever it started as well.
  static std::optional<ProcessResult> execute(
      const ProcessRequest& request, std::optional<std::chrono::steady_clock::time_point> deadline,
      const StopSignal* stop) {
    const bool limited = deadline.has_value() || stop != nullptr;
    ProcessResult result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !CreatePipe(&err_read, &err_write, &inherit, 0)) {
      result.start_failure = start_failure(GetLastError());
      return result;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);

    // Only these three handles reach the child, so a pipe of another child started at the
    // same time never keeps ours open.
    HANDLE inherited[] = {null_in, out_write, err_write};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> list_storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    InitializeProcThreadAttributeList(list, 1, 0, &size);
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_in;
    startup.StartupInfo.hStdOutput = out_write;
    startup.StartupInfo.hStdError = err_write;
    startup.lpAttributeList = list;

    const std::wstring program = request.program.wstring();
    std::wstring line = windows_command_line(request);
    std::wstring env = environment_block(request.env);
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(application_name(request, program), line.data(), nullptr, nullptr, TRUE,
                       kHiddenRunFlags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                           (limited ? CREATE_SUSPENDED : 0),
                       env.data(), nullptr, &startup.StartupInfo, &info);
    const DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(list);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
    if (!started) {
      CloseHandle(out_read);
      CloseHandle(err_read);
      result.start_failure = start_failure(start_error);
      return result;
    }
    OwnedHandle process(info.hProcess), thread(info.hThread);
    OwnedHandle out_owned(out_read), err_owned(err_read);
    OwnedHandle job(limited ? make_kill_on_close_job() : nullptr);
    if (limited) {
      if (job.h != nullptr) AssignProcessToJobObject(job.h, process.h);
      ResumeThread(thread.h);
    }
    std::thread err_reader(read_all, err_read, &result.err);
    std::thread out_reader(read_all, out_read, &result.out);
    bool ended = true;
    if (limited) {
      // In slices, so that a stop is seen within 50 ms.
      while (WaitForSingleObject(process.h, 50) == WAIT_TIMEOUT) {
        if ((stop != nullptr && stop->stop_requested()) ||
            (deadline && std::chrono::steady_clock::now() >= *deadline)) {
          ended = false;
          break;
        }
      }
      if (!ended) {
        if (job.h != nullptr) TerminateJobObject(job.h, 1);
        TerminateProcess(process.h, 1);
      }
    }
    WaitForSingleObject(process.h, INFINITE);
    // The pipes close once every process of the job is gone.
    out_reader.join();
    err_reader.join();
    if (!ended) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    result.status.code = code;
    return result;
  }

 public:
  std::optional<StartFailure> launch(const ProcessRequest& request) override {
    const std::wstring program = request.program.wstring();
    std::wstring line = windows_command_line(request);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application_name(request, program), line.data(), nullptr, nullptr, FALSE,
                        kNewConsoleFlags, nullptr, nullptr, &startup, &info)) {
      return start_failure(GetLastError());
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return std::nullopt;
  }
};

bool is_plain_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

ProcessRunner& real_process_runner() {
  static auto* runner = new WindowsProcessRunner();
  return *runner;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name,
                                                          std::string_view path_value,
                                                          std::string_view pathext) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  std::vector<std::wstring> extensions;
  const std::wstring exts = pathext.empty() ? kDefaultPathExt : widen(pathext);
  for (std::size_t start = 0; start <= exts.size();) {
    const std::size_t semi = std::min(exts.find(L';', start), exts.size());
    if (semi > start) extensions.push_back(exts.substr(start, semi - start));
    start = semi + 1;
  }
  const std::wstring wide_name = widen(name);
  while (true) {
    const std::size_t semi = path_value.find(';');
    const std::filesystem::path folder(widen(path_value.substr(0, semi)));
    if (folder.is_absolute()) {
      // A name that already has an extension is tried as it is first.
      if (std::filesystem::path(wide_name).has_extension() && is_plain_file(folder / wide_name)) {
        return folder / wide_name;
      }
      for (const auto& ext : extensions) {
        const auto candidate = folder / (wide_name + ext);
        if (is_plain_file(candidate)) return candidate;
      }
    }
    if (semi == std::string_view::npos) return std::nullopt;
    path_value.remove_prefix(semi + 1);
  }
}

std::optional<std::string> environment_variable(const char* name) {
  const wchar_t* value = _wgetenv(widen(name).c_str());
  if (value == nullptr) return std::nullopt;
  return narrow_strict(value);
}

}  // namespace quillon
