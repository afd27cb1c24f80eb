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
  bool first = false;
  const auto instance = SingleInstance::acquire(app_id, &first);
  if (!first) {
    // The running instance shows its window; this launch ends.
    if (WinHost::notify_running_instance(app_id, args)) return 0;
    err << "quillon: another instance is running but did not answer\n";
    return 1;
  }

  const DesktopArgs parsed = parse_desktop_args(args);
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
