#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/result.h"

namespace quillon {

// The pieces of the Windows host that need no window: launch at login, the browser that shows
// the page, the single-instance guard. Windows only.

// Where per-user programs are started with the user's session (under HKEY_CURRENT_USER).
inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The command a Run value holds for `program`: its full path in double quotes, no arguments.
std::wstring run_command(const std::filesystem::path& program);

// Writes (enabled) or deletes (not enabled) the value `name` under HKEY_CURRENT_USER\`key`.
// Deleting a value that is not there succeeds.
Status set_run_value(const std::wstring& key, const std::wstring& name,
                     const std::filesystem::path& program, bool enabled);
// The text of that value; nullopt when it is not there.
std::optional<std::wstring> read_run_value(const std::wstring& key, const std::wstring& name);

// This program's executable.
std::filesystem::path current_executable();

// Microsoft Edge as the App Paths registry key names it (per user first, then for the
// machine); nullopt when it is not registered or the file is gone.
std::optional<std::filesystem::path> find_edge();

// Edge's arguments that show `url` in an app window of its own (no tabs, no address bar),
// with a browser profile of the program's own in `profile_dir` so that the window belongs to
// the process started and not to an Edge the user already runs.
std::vector<std::string> edge_app_arguments(std::string_view url,
                                            const std::filesystem::path& profile_dir);

// Holds the named mutex that marks the first running instance. `name` is the program's
// identifier; the mutex lives in the session's namespace ("Local\").
class SingleInstance {
 public:
  // Whether this process is the first: false when another instance holds the mutex.
  static std::unique_ptr<SingleInstance> acquire(std::wstring_view name, bool* first);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  explicit SingleInstance(void* handle) : handle_(handle) {}
  void* handle_;
};

// The arguments of a second launch, as the running instance receives them (WM_COPYDATA):
// the UTF-8 texts each followed by a NUL byte.
std::string pack_arguments(const std::vector<std::string>& args);
std::vector<std::string> unpack_arguments(std::string_view packed);

}  // namespace quillon
