#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"
#include "shell/gtk/desktop_support.h"
#include "shell/host.h"

namespace quillon {

// The main window as the program configures it.
struct GtkWindowConfig {
  std::string label = "main";
  std::string title;
  int width = 1120;
  int height = 860;
  int min_width = 980;
  int min_height = 720;
  // Applied to every page of the program as if its server had sent it.
  std::string content_security_policy;
};

struct GtkHostOptions {
  // Names the single-instance socket (together with the data folder) and the autostart entry.
  std::string app_id;
  std::optional<std::filesystem::path> app_data_dir;
  std::vector<std::string> arguments;
  PageFiles page;
  GtkWindowConfig window;
  // The program icon as PNG files, smallest first; the window's default icon and the tray's
  // icon. None: the tray cannot be made.
  std::vector<std::string_view> icon_pngs;
  // The launch-at-login entry (its exec path defaults to the running program).
  DesktopEntry autostart;
  std::size_t pool_threads = 4;
};

// The Linux desktop host: one GTK window with a WebKitGTK view showing the page from the
// "quillon://app/" scheme, a tray icon (Ayatana AppIndicator, which falls back to an XEmbed
// icon where no status-notifier host exists), message boxes, links handed to the user's
// browser, launch at login as an XDG autostart entry, and a single running instance.
//
// The view shows only the program's own pages: every other navigation is refused, and web,
// mail and telephone links the user opens go to the user's browser.
class GtkHost final : public Host {
 public:
  explicit GtkHost(GtkHostOptions options);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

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
  // When another launch of the program is already running, hands it this command line and
  // returns 0 at once, without a window. Fails when there is no display.
  Result<int> run(const CommandRouter& commands, const SetupHook& setup) override;
  void request_exit(int code) override;

  // The address of the program's entry page.
  static constexpr const char* kEntryUri = "quillon://app/index.html";

  // The implementation's state (gtk_host.cc); public only so that its callbacks can name it.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon
