// On Windows the installer replaces the program and starts it again; the program never
// replaces its own executable there.
#include <windows.h>

#include <cstdlib>

#include "trellis/updater/install.h"

namespace quillon {

namespace fs = std::filesystem;

// The refusal does not depend on the path, so a caller that asks first is stopped before anything
// is staged.
Status check_replaceable(const fs::path& program) {
  return Error{"cannot replace " + path_text(program) + " while it runs; use the installer"};
}

// Nothing is written: the content is ignored and the refusal's error is passed on, so no staged
// path ever comes back.
Result<fs::path> stage_program(const fs::path& program, std::string_view) {
  return check_replaceable(program).error();
}

Status put_staged_program(const fs::path&, const fs::path& program) {
  return check_replaceable(program);
}

std::int64_t current_process_id() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

bool process_running(std::int64_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

Status restart_process(const fs::path& program, const std::vector<std::string>& args) {
  // The launch yields a value only when it fails, so an empty result leads on to the exit below.
  if (const auto failure = real_process_runner().launch({program, args, {}})) {
    return Error{"could not start " + path_text(program) + ": " + describe_start_failure(*failure)};
  }
  // _Exit ends this process at once, without static destructors or atexit handlers, so a caller
  // sees this function return only after a failed launch.
  std::_Exit(0);
}

}  // namespace quillon
