#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/host.h"

// shellapi.h's NOTIFYICONDATAW, named here without the Windows headers.
struct _NOTIFYICONDATAW;  // NOLINT(bugprone-reserved-identifier)

namespace quillon {

// Shell_NotifyIconW's shape: the tray icon, its menu's messages and its balloons all go
// through one such call.
using NotifyIconCall = std::function<bool(unsigned long message, _NOTIFYICONDATAW* data)>;

struct WinHostOptions {
  // The program's identifier: names the host's hidden window class, through which a second
  // launch finds the running instance.
  std::wstring app_id;
  std::optional<std::filesystem::path> app_data_dir;
  std::vector<std::string> arguments;
  PageFiles page;
  // The name of the launch-at-login value under HKCU\…\Run.
  std::wstring run_value_name;
  // Where Edge keeps the browser profile of the program's window.
  std::filesystem::path edge_profile_dir;
  // The program icon in the executable's resources.
  int icon_resource = 1;
  std::size_t pool_threads = 4;
  // In place of Shell_NotifyIconW when set: a test records what the tray is told, and can
  // answer as a notification area that is not there.
  NotifyIconCall notify_icon;
};

// The Windows host. The page is served on 127.0.0.1 exactly as the browser host serves it
// (token, Host and Origin checks) and shown in Microsoft Edge's app mode — a window of its own
// without tabs or address bar — or, without Edge, in the default browser. The tray icon is a
// Shell_NotifyIconW icon on a hidden window of the UI thread, which also receives the
// arguments of a second launch (WM_COPYDATA). Message boxes are MessageBoxW, links go to
// ShellExecuteW, launch at login is the HKCU Run value.
//
// The main window is Edge's: show, hide, restore, focus, always-on-top and opacity act on it
// natively once it has appeared; the program cannot refuse its close button (closing it ends
// that Edge window, and the next show opens a new one), cannot run script in it, and does not
// learn of its focus changes.
class WinHost final : public Host {
 public:
  explicit WinHost(WinHostOptions options);
  ~WinHost() override;
  WinHost(const WinHost&) = delete;
  WinHost& operator=(const WinHost&) = delete;

  // Hands `args` to the running instance of `app_id`, waiting up to a few seconds for it to
  // be ready; false when none took them.
  static bool notify_running_instance(const std::wstring& app_id,
                                      const std::vector<std::string>& args);
  // The process id of the running instance of `app_id` (the owner of its hidden window); 0
  // when none runs.
  static unsigned long running_instance_process(const std::wstring& app_id);

  void emit(std::string_view event, const Json& payload) override;
  void run_on_ui(std::function<void()> task) override;
  void run_blocking(std::function<void()> task) override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  const std::vector<std::string>& arguments() const override;
  Window* find_window(std::string_view label) override;
  void set_window_observer(WindowObserver* observer) override;
  Status install_tray(const TrayIconOptions& icon, const TrayMenu& menu,
                      TrayHandler* handler) override;
  void set_tray_menu(const TrayMenu& menu) override;
  void set_tray_tooltip(std::string_view text) override;
  void remove_tray() override;
  bool notify(const Notification& note) override;
  void set_notification_listener(NotificationListener* listener) override;
  void message_box(std::string_view title, std::string_view text, MessageLevel level) override;
  void ask(std::string_view title, std::string_view text, std::string_view yes_label,
           std::function<void(bool)> answer) override;
  bool ask_save_path(std::string_view title, std::string_view suggested_name,
                     SavePathAnswer chosen) override;
  void open_url(std::string_view url) override;
  Status set_launch_at_login(bool enabled) override;
  Result<int> run(const CommandRouter& commands, const SetupHook& setup) override;
  void request_exit(int code) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon
