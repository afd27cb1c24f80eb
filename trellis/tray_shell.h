#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillon/result.h"
#include "shell/host.h"
#include "trellis/trellis.h"

namespace quillon {

// The main window's tray behaviour: the tray icon and its menu, showing and hiding the main
// window, close-to-tray, the start-up showing rule, start minimised with launch at login, a
// second launch, and quitting. Works on the settings of a TrellisState; both live until the
// process ends (or, in tests, the TrayShell is destroyed first).
//
// Window and tray work always runs on the host's UI thread; the public operations may be
// called from any thread and post their work there.
class TrayShell final : public TrayHandler, public WindowObserver {
 public:
  // How long quit waits for the before-quit hook.
  static constexpr std::chrono::milliseconds kBeforeQuitLimit{5000};
  // How long a hidden main window keeps its page while the setting does not say.
  static constexpr std::chrono::seconds kDefaultPageRelease{60};

  explicit TrayShell(TrellisState& state);
  // Stops the start-up helper and waits for it and for a quit in progress.
  ~TrayShell() override;
  TrayShell(const TrayShell&) = delete;
  TrayShell& operator=(const TrayShell&) = delete;

  // On the UI thread, during the host's set-up: creates the tray icon with its menu, becomes
  // the host's window observer, brings launch at login in line with startMinimised, applies
  // always-on-top and the opacity, then applies the start-up showing rule. Fails when the
  // tray icon cannot be made ("default window icon" when there is no icon).
  Status set_up(const TrayIconOptions& icon);

  void show_main_window();
  void hide_main_window();
  // Sets the quitting flag; on a thread of its own runs the before-quit hook (waiting at most
  // kBeforeQuitLimit), then closes the main window, removes the tray icon and ends the event
  // loop with exit code 0.
  void quit();
  // Runs the registered before-quit hook on a thread of its own and waits for it at most
  // `limit`; returns at once when none is registered. What the hook throws is reported on
  // standard error.
  void run_before_quit_hook(std::chrono::milliseconds limit = kBeforeQuitLimit);

  // Whether the window stays hidden at start: "--start-minimised" on the command line, the
  // startMinimised setting, or the configuration's start switch off.
  bool start_minimised_applies() const;
  // How long the hidden main window keeps its page (releasePageAfterSeconds, whole seconds
  // rounded up; the default for a value that is not a number from 0 up); nullopt for 0,
  // where the page stays.
  std::optional<std::chrono::seconds> page_release_delay() const;

  // TrayHandler
  void on_menu_item(std::string_view id) override;
  void on_icon_activated() override;
  // WindowObserver
  bool on_close_requested(std::string_view label) override;
  void on_focus_changed(std::string_view label, bool focused) override;
  void on_page_loaded(std::string_view label) override;
  void on_second_instance(const std::vector<std::string>& args) override;

 private:
  void show_on_ui(int attempts_left);
  void show_at_start();
  // The window's page goes once it has stayed hidden for the stored delay. UI thread.
  void release_page_later(Window& w);
  // The saved window opacity; 1 when none or not a number is saved.
  double stored_opacity() const;
  // Flips a boolean shell setting, saves it and returns the new value.
  bool flip_setting(const char* key, bool default_on = false);
  // Waits `delay` unless the shell is being destroyed; false when it is.
  bool wait_or_stop(std::chrono::milliseconds delay);

  TrellisState& state_;
  Host& host_;

  std::mutex mutex_;
  std::condition_variable stop_wake_;
  bool stopping_ = false;
  std::thread start_helper_;
  std::thread quit_thread_;
};

}  // namespace quillon
