#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/host.h"
#include "shell/thread_pool.h"

namespace quillon {

// A window that records what was asked of it, one line per operation ("show",
// "always-on-top true", "opacity 0.5", "eval <script>", "release-page-after 60", …).
class FakeWindow final : public Window {
 public:
  void show() override;
  void hide() override;
  void unminimize() override;
  void focus() override;
  void set_always_on_top(bool on) override;
  bool set_opacity(double opacity) override;
  void close() override;
  void evaluate_script(std::string_view script) override;
  bool is_visible() const override;
  void release_page_after(std::chrono::seconds delay) override;

  std::vector<std::string> calls() const;
  void clear_calls();
  // What set_opacity answers (true: the platform applied it).
  void set_native_opacity_works(bool works);

 private:
  void record(std::string line);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  bool visible_ = false;
  bool native_opacity_ = true;
};

// An in-process host for tests. Records events, tray menus, message boxes, questions (answered
// as set_answer says), save dialogs (answered as set_save_path says), opened links and
// launch-at-login changes; runs UI work inline on the calling thread; runs pool work inline or
// on real threads. Every member may be called from any thread.
class FakeHost final : public Host {
 public:
  struct Options {
    std::optional<std::filesystem::path> app_data_dir;
    std::vector<std::string> arguments;
    // 0: pool work runs inline on the calling thread; otherwise on that many threads.
    std::size_t pool_threads = 0;
    // Whether a window labelled "main" exists.
    bool main_window = true;
  };

  struct Event {
    std::string name;
    Json payload;
  };

  explicit FakeHost(Options options);
  ~FakeHost() override;

  // Host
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
  // Runs `setup` and returns at once (there is no event loop): the set-up's error, or the
  // code of a request_exit made during it (0 otherwise).
  Result<int> run(const CommandRouter& commands, const SetupHook& setup) override;
  void request_exit(int code) override;

  // Calls a command through `router` and waits (at most `limit`) for its answer; an answer
  // that does not come in time is an Error saying so.
  static CommandAnswer call(const CommandRouter& router, std::string_view name, Json args,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::vector<Event> events() const;
  std::vector<Event> events_named(std::string_view name) const;
  // Waits until `count` events named `name` have been emitted; false on time-out.
  bool wait_for_events(std::string_view name, std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear_events();

  FakeWindow& main_window() { return main_window_; }
  std::optional<TrayMenu> tray_menu() const;
  TrayHandler* tray_handler() const;
  WindowObserver* window_observer() const;
  std::vector<std::string> message_boxes() const;  // "title: text"
  std::vector<std::string> questions() const;      // "title: text [yes label]"
  // How every later question is answered (no, until set).
  void set_answer(bool yes);
  std::vector<std::string> save_dialogs() const;  // "title [suggested name]"
  // What every later save dialog answers (cancelled, until set).
  void set_save_path(std::optional<std::filesystem::path> path);
  std::vector<Notification> notifications() const;
  NotificationListener* notification_listener() const;
  std::vector<std::string> tray_tooltips() const;  // every tooltip set, in order
  std::vector<std::string> opened_urls() const;
  // The launch-at-login changes asked for, in order.
  std::vector<bool> launch_at_login_calls() const;
  std::optional<int> exit_code() const;
  const CommandRouter* router() const;

 private:
  Options options_;
  FakeWindow main_window_;
  std::unique_ptr<ThreadPool> pool_;

  mutable std::mutex mutex_;
  mutable std::condition_variable event_added_;
  std::vector<Event> events_;
  std::optional<TrayMenu> tray_menu_;
  TrayHandler* tray_handler_ = nullptr;
  WindowObserver* observer_ = nullptr;
  std::vector<std::string> message_boxes_;
  std::vector<std::string> questions_;
  bool answer_ = false;
  std::vector<std::string> save_dialogs_;
  std::optional<std::filesystem::path> save_path_;
  std::vector<Notification> notifications_;
  NotificationListener* notification_listener_ = nullptr;
  std::vector<std::string> tray_tooltips_;
  std::vector<std::string> opened_urls_;
  std::vector<bool> launch_at_login_calls_;
  std::optional<int> exit_code_;
  const CommandRouter* router_ = nullptr;
};

}  // namespace quillon
