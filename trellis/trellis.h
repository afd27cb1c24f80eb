#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/json_text.h"
#include "quillon/result.h"
#include "shell/dispatcher.h"
#include "shell/host.h"
#include "trellis/persisted_settings.h"

namespace quillon {

// The program's version text, as the page and the tray menu show it.
std::string_view program_version();
// "windows" or "linux": the platform the program was built for.
std::string_view program_platform();

// An entry the application adds to the tray menu.
struct TrayItem {
  std::string id;
  std::string label;
  // A check item bound to this boolean setting: it shows the setting and a click flips it
  // (then "settings:changed" goes out). Empty: a plain item whose click is "tray:action".
  std::string setting;
  bool default_on = false;  // the check item's state while the setting is not stored
};

// What the application hands to the tray library when it sets it up.
struct TrellisConfig {
  std::string app_name = "App";
  std::string settings_file_name = "settings.json";
  std::string main_window_label = "main";
  // Seeds a new settings file only.
  OrderedJson default_settings = OrderedJson::object();
  std::vector<TrayItem> extra_tray_items;
  bool show_both_show_and_hide = true;
  bool offer_always_on_top = true;
  bool show_main_window_at_start = true;
};

// The tray library's state: the shell's settings (one copy in memory behind one mutex, written
// through to the settings file at every change), the tray and window configuration and the
// process-wide window flags. Lives until the process ends; every member may be called from
// any thread.
//
// Locks: the settings mutex is taken first, then the store's settings-file lock, and the
// file lock is released first. Events are emitted and the window is touched only after both
// are released.
class TrellisState {
 public:
  // Resolves the shell's data directory (the host's application-data folder, else the working
  // directory, else "."), creates it, then loads the settings file or creates it from
  // config.default_settings, all under the settings-file lock. A file that cannot be read, or
  // a new one that cannot be written, is an error; a file that does not parse is replaced.
  static Result<std::unique_ptr<TrellisState>> set_up(Host& host, TrellisConfig config);

  TrellisState(const TrellisState&) = delete;
  TrellisState& operator=(const TrellisState&) = delete;

  // Registers "settings_get", "settings_set" and "app_get_state" as dispatch commands. The
  // state must outlive the dispatcher's calls.
  void register_commands(Dispatcher& dispatcher);

  // Sends an event to the page and then to the in-process listeners of that name, on the
  // calling thread. Every event of the tray library goes this way.
  void emit(std::string_view event, const Json& payload);
  // Adds an in-process listener (the application's tray-action listener, say). It receives
  // the payload as compact JSON text; what it throws is caught and reported on stderr.
  void listen(std::string event, std::function<void(std::string_view payload_json)> listener);

  // The three commands.
  Json settings_get();
  Json settings_set(const Json& partial);
  Json app_get_state();

  // The settings object as memory holds it.
  Json settings_snapshot() const;
  // One key of the settings object as memory holds it; nullopt when absent.
  std::optional<Json> setting(std::string_view key) const;
  // Sets `changes` (a JSON object; the same rules as "settings_set") in memory and saves them,
  // keeping every other key as the file holds it. No event, no side effect. Returns the
  // save's error; memory keeps the change either way.
  Status store_settings(const Json& changes);

  // Window and tray side effects of a setting. Each posts its window or tray work to the UI
  // thread and does nothing when the main window is missing.
  void set_always_on_top(bool on);
  // Fades the main window natively, or, when the platform cannot, lets the page fade itself.
  void apply_opacity(double opacity);
  // Registers the start with the user's session when startMinimised is on, removes it
  // otherwise; errors are ignored.
  void sync_launch_at_login();
  // The tray menu for the current settings.
  TrayMenu tray_menu() const;
  // A disabled line under the version in the tray menu (the updater's last outcome); empty:
  // none. Takes effect at the next rebuild_tray_menu().
  void set_update_notice(std::string line);
  void rebuild_tray_menu();

  const std::string& app_name() const { return config_.app_name; }
  const std::string& main_window_label() const { return config_.main_window_label; }
  const std::filesystem::path& settings_path() const { return settings_path_; }
  const TrellisConfig& config() const { return config_; }
  Host& host() { return host_; }

  std::vector<TrayItem> extra_tray_items() const;
  void set_extra_tray_items(std::vector<TrayItem> items);

  // Set once when the program starts to quit.
  std::atomic<bool>& quitting() { return quitting_; }
  std::atomic<bool>& window_visible() { return window_visible_; }
  std::atomic<bool>& window_shown_once() { return window_shown_once_; }
  // Runs before the program quits (at most 5 s are waited for it).
  void set_before_quit_hook(std::function<void()> hook);
  // Called on the quitting thread as soon as the user quits, before anything waits: work that
  // would hold up the exit (a download) is told to end. A listener must return at once.
  void on_quit(std::function<void()> listener);
  void announce_quit();
  std::function<void()> before_quit_hook() const;

 private:
  TrellisState(Host& host, TrellisConfig config, std::filesystem::path settings_path);

  // Writes the settings file: the four shell keys and the keys in `changed` from memory, every
  // other key as the file holds it (all of memory when the file cannot be read or parsed),
  // then takes the other keys back from what was written. Caller holds settings_mutex_.
  Status save_locked(const std::set<std::string>& changed);
  // The same, for a caller that holds the settings-file lock as well.
  Status write_file_locked(const std::set<std::string>& changed);
  // Takes the other keys from the file as it stands; keeps memory when it cannot be read.
  void refresh_from_file_locked();

  Host& host_;
  const TrellisConfig config_;
  const std::filesystem::path settings_path_;

  mutable std::mutex settings_mutex_;
  PersistedSettings settings_;

  mutable std::mutex tray_items_mutex_;
  std::vector<TrayItem> extra_tray_items_;

  std::atomic<bool> quitting_{false};
  std::atomic<bool> window_visible_{false};
  std::atomic<bool> window_shown_once_{false};

  mutable std::mutex listeners_mutex_;
  std::vector<std::pair<std::string, std::function<void(std::string_view)>>> listeners_;

  mutable std::mutex hook_mutex_;
  std::function<void()> before_quit_hook_;
  std::vector<std::function<void()>> quit_listeners_;
  std::string update_notice_;  // guarded by hook_mutex_
};

}  // namespace quillon
