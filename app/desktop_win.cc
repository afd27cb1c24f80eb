// The desktop program on Windows: the page in Edge's app window beside a Win32 tray icon.

// <windows.h> must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>

#include "desktop.h"
#include "identity.h"
#include "quillon/win_text.h"
#include "runtime.h"
#include "shell/win/win_host.h"
#include "shell/win/win_support.h"
#include "startup.h"
#include "trellis/updater/updater.h"

namespace quillon {

namespace {

// Edge's profile for the program's window holds caches; it belongs in the local (not
// roaming) application data.
std::filesystem::path edge_profile_dir(const std::optional<std::filesystem::path>& data_dir) {
  wchar_t* folder = nullptr;
  std::filesystem::path dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder)) &&
      folder != nullptr && *folder != L'\0') {
    dir = std::filesystem::path(folder) / kAppIdentifier / "EdgeProfile";
  } else if (data_dir) {
    dir = *data_dir / "EdgeProfile";
  }
  CoTaskMemFree(folder);
  return dir;
}

// The executable a process was started from; empty when it cannot be read.
std::filesystem::path process_image(HANDLE process) {
  std::wstring name(32768, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  if (!QueryFullProcessImageNameW(process, 0, name.data(), &size)) return {};
  name.resize(size);
  return name;
}

// How long the running instance may take to quit (its before-quit work included) before it
// is ended.
constexpr DWORD kQuitWaitMs = 10000;

// The installer's "--quit": see run_desktop.
int quit_running_instance(const std::wstring& app_id, const std::vector<std::string>& args,
                          std::ostream& err) {
  const DWORD pid = WinHost::running_instance_process(app_id);
  if (pid == 0) return 0;
  HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    // Gone between the two calls, or not ours to touch.
    if (WinHost::running_instance_process(app_id) == 0) return 0;
    err << "quillon: cannot reach the running instance: " << system_message(GetLastError()) << "\n";
    return 1;
  }
  // A copy started from another folder holds none of this one's files; it is left running.
  std::error_code ec;
  if (!std::filesystem::equivalent(process_image(process), current_executable(), ec)) {
    CloseHandle(process);
    return 0;
  }
  // One already on its way out (the updater quits it) may no longer answer; its end is what
  // counts.
  (void)WinHost::notify_running_instance(app_id, args);
  int status = 0;
  if (WaitForSingleObject(process, kQuitWaitMs) != WAIT_OBJECT_0) {
    err << "quillon: the running instance did not quit in time; ending it\n";
    if (!TerminateProcess(process, 1) ||
        WaitForSingleObject(process, kQuitWaitMs) != WAIT_OBJECT_0) {
      err << "quillon: could not end the running instance: " << system_message(GetLastError())
          << "\n";
      status = 1;
    }
  }
  CloseHandle(process);
  return status;
}

}  // namespace

void attach_parent_console() {
  // The verbs' output is read by scripts: "\n" line ends, never the text mode's "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Output already redirected (a pipe or a file) stays where it goes.
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  std::FILE* ignored = nullptr;
  freopen_s(&ignored, "CONOUT$", "w", stdout);
  freopen_s(&ignored, "CONOUT$", "w", stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

int run_desktop(const std::vector<std::string>& args, std::ostream& err) {
  const std::wstring app_id = widen(kAppIdentifier);
  const DesktopArgs parsed = parse_desktop_args(args);
  if (parsed.quit) return quit_running_instance(app_id, args, err);
  bool first = false;
  const auto instance = SingleInstance::acquire(app_id, &first);
  if (!first) {
    // The running instance shows its window; this launch ends.
    if (WinHost::notify_running_instance(app_id, args)) return 0;
    err << "quillon: another instance is running but did not answer\n";
    return 1;
  }

  WinHostOptions options;
  options.app_id = app_id;
  options.app_data_dir = parsed.data_dir ? parsed.data_dir : user_app_data_dir();
  options.arguments = args;
  if (parsed.page_dir) options.page = PageFiles::from_folder(*parsed.page_dir);
  options.run_value_name = widen(kProductName);
  options.edge_profile_dir = edge_profile_dir(options.app_data_dir);

  WinHost host(std::move(options));
  return run_app(host, real_app_services(), err,
                 built_in_updater_config(std::string(kProductName)));
}

}  // namespace quillon
