#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/events.h"
#include "quillon/json_text.h"
#include "quillon/result.h"

namespace quillon {

// The text of the exception being handled; call it only inside a catch block.
inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The answer to one command call: a JSON value, or the text with which the call is rejected.
using CommandAnswer = Result<Json>;
// Receives a command's answer. Called exactly once per call, from whichever thread finished
// the work; implementations must accept any thread.
using CommandReply = std::function<void(CommandAnswer)>;

// Where a host hands the page's command calls (the dispatcher, shell/dispatcher.h).
class CommandRouter {
 public:
  virtual ~CommandRouter() = default;
  // Routes one call; never throws, and answers through `reply` exactly once.
  virtual void call(std::string_view name, Json args, CommandReply reply) const = 0;
};

// One of the program's windows. Only touched on the UI thread (Host::run_on_ui); a host whose
// windows are not real (the browser host) makes every operation do nothing.
class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void set_always_on_top(bool on) = 0;
  // Fades the whole window to `opacity` (0 … 1). Returns false when the platform could not,
  // so that the caller can let the page fade itself instead.
  virtual bool set_opacity(double opacity) = 0;
  // Closes the window for good (the shell's close, not the user's close request).
  virtual void close() = 0;
  // Runs a script in the page; its result is not reported.
  virtual void evaluate_script(std::string_view script) = 0;
  virtual bool is_visible() const = 0;
  // Once the window has stayed hidden for `delay`, lets go of the page and of whatever runs
  // it; the next show() loads the page again, which restores itself from the settings. Until
  // then no script reaches a page, so events meant for it are dropped. A show before the
  // delay keeps the page; a later call replaces the earlier delay. Does nothing while the
  // window is visible, or in a host whose page lives elsewhere (the browser host).
  virtual void release_page_after(std::chrono::seconds delay) = 0;
};

// One entry of the tray icon's context menu.
struct TrayMenuItem {
  enum class Kind { kItem, kCheck, kSeparator };
  Kind kind = Kind::kItem;
  std::string id;  // what TrayHandler::on_menu_item receives; empty for separators
  std::string text;
  bool checked = false;  // check items only
  bool enabled = true;
};
using TrayMenu = std::vector<TrayMenuItem>;

struct TrayIconOptions {
  std::string id;
  std::string tooltip;
  std::filesystem::path icon;  // empty: the program's default window icon
};

// What the tray reports. Called on the UI thread.
class TrayHandler {
 public:
  virtual ~TrayHandler() = default;
  virtual void on_menu_item(std::string_view id) = 0;
  // A left click (on release) or a double click on the icon itself.
  virtual void on_icon_activated() = 0;
};

// What the window system reports about the program's windows. Called on the UI thread.
class WindowObserver {
 public:
  virtual ~WindowObserver() = default;
  // The user asked to close the window (its close button, or the page's). Returns whether it
  // may really close; false keeps it open and leaves the rest to the observer.
  virtual bool on_close_requested(std::string_view label) = 0;
  virtual void on_focus_changed(std::string_view label, bool focused) = 0;
  virtual void on_page_loaded(std::string_view label) = 0;
  // Another launch of the program was turned away; `args` is its command line.
  virtual void on_second_instance(const std::vector<std::string>& args) = 0;
};

enum class MessageLevel { kInfo, kWarning, kError };

// A message for the user outside the window: a desktop notification.
struct Notification {
  std::string id;  // a later notification with the same id replaces this one where it can
  std::string title;
  std::string body;
  // What a click on it asks for, handed to the NotificationListener; empty: nothing.
  std::string action = {};
};

// What becomes of the desktop notifications. Called on the UI thread.
class NotificationListener {
 public:
  virtual ~NotificationListener() = default;
  // The user clicked a notification whose action is `action`.
  virtual void on_notification_clicked(std::string_view action) = 0;
  // A notification could not be shown (no notification service); `reason` says why.
  virtual void on_notification_failed(std::string_view reason) = 0;
};

// Runs during Host::run on the UI thread once the shell is ready, before the page can call
// commands. An error ends run() with that error.
using SetupHook = std::function<Status()>;

// Runs `setup` for a host: success when there is none, and what it throws becomes the error.
inline Status run_setup_hook(const SetupHook& setup) {
  if (!setup) return {};
  try {
    return setup();
  } catch (...) {
    return Error{"the set-up failed: " + current_exception_text()};
  }
}

// Every host gives the page, before the page's own scripts run, one frozen global object
// `window.__SHELL__`, the shell's script interface:
//   invoke(cmd, args) -> Promise      settles with the command's JSON value, or rejects with
//                                     the rejection text (a string; an Error when the call
//                                     could not reach the program at all)
//   listen(event, handler) -> Promise<unlisten>
//                                     handler(payload) for every event of that name; the
//                                     promise settles once the subscription is in place
//   currentWindow() -> { minimize, maximize, unmaximize, isMaximized, close, startDragging }
//                                     each returning a Promise (no-ops in the browser host)
//
// The desktop shell as the application and the tray library see it: one small interface with
// a desktop implementation, a browser implementation (shell/web) and a fake for tests
// (shell/fake). Unless a member says otherwise it may be called from any thread.
//
// Events reach every listener in the page (the EventSink half). Blocking work goes to the
// pool; window and tray work goes to the UI thread through run_on_ui.
class Host : public EventSink {
 public:
  // Runs `task` on the UI thread, after what was queued before it. A task that can no longer
  // run (the shell is shutting down) is destroyed without running, on some thread, so that
  // whatever it owns is released.
  virtual void run_on_ui(std::function<void()> task) = 0;
  // Runs blocking `task` on the shell's pool, with the same rule for tasks that cannot run.
  virtual void run_blocking(std::function<void()> task) = 0;

  // The per-user application-data directory named after the application's identifier (or
  // the folder given on the command line); nullopt when the platform cannot name one.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  // The program's command-line arguments, without the program name.
  virtual const std::vector<std::string>& arguments() const = 0;

  // The window with `label`, or null when there is none (yet). UI thread only; the pointer
  // is valid for the current UI task.
  virtual Window* find_window(std::string_view label) = 0;
  virtual void set_window_observer(WindowObserver* observer) = 0;

  // Creates the tray icon with `menu`; fails with a message when the icon cannot be made.
  // `handler` must outlive the icon. UI thread only, like the two below.
  virtual Status install_tray(const TrayIconOptions& icon, const TrayMenu& menu,
                              TrayHandler* handler) = 0;
  // Replaces the menu; does nothing while there is no tray icon.
  virtual void set_tray_menu(const TrayMenu& menu) = 0;
  // Replaces the icon's tooltip; does nothing while there is no tray icon.
  virtual void set_tray_tooltip(std::string_view text) = 0;
  virtual void remove_tray() = 0;

  // Shows `note` as a desktop notification (the browser host hands it to the page as the
  // event "notification"). Any thread; never waits; a notification the platform cannot show
  // is dropped, since the page and the tray say the same. False when it certainly reached
  // nobody (the browser host with no page open), so that the caller can say it again later.
  virtual bool notify(const Notification& note) = 0;
  // Where clicks and failures of notifications go; null: nowhere. The listener must outlive
  // the host's run. UI thread only.
  virtual void set_notification_listener(NotificationListener* listener) = 0;
  // Shows a message to the user without waiting for it to be dismissed.
  virtual void message_box(std::string_view title, std::string_view text, MessageLevel level) = 0;
  // Asks the user a question whose answer is yes (`yes_label`) or no, without waiting for it.
  // `answer` receives true for yes, false for no, a question closed without an answer or a
  // host that has no one to ask. It is called once, on any thread, possibly after a long time.
  virtual void ask(std::string_view title, std::string_view text, std::string_view yes_label,
                   std::function<void(bool)> answer) = 0;
  // The path the user chooses for a new file, in the platform's save dialog (`title`, offering
  // `suggested_name`), without waiting for it. `chosen` receives the path, or nullopt when the
  // user cancelled or the host has no one to ask; it is called once, on any thread, possibly
  // after a long time. Returns false, without calling `chosen`, on a host whose page saves
  // files itself as downloads (the browser host).
  using SavePathAnswer = std::function<void(std::optional<std::filesystem::path>)>;
  virtual bool ask_save_path(std::string_view title, std::string_view suggested_name,
                             SavePathAnswer chosen) = 0;
  // Hands a web address to the user's browser.
  virtual void open_url(std::string_view url) = 0;
  // Registers (true) or removes (false) the program's start with the user's session.
  virtual Status set_launch_at_login(bool enabled) = 0;

  // Runs the shell: `setup` first, then the event loop until request_exit. Hands the page's
  // command calls to `commands`. Returns the exit code given to request_exit, or the error of
  // the set-up or of the shell itself. Called once, on the thread that becomes the UI thread.
  virtual Result<int> run(const CommandRouter& commands, const SetupHook& setup) = 0;
  // Ends the event loop; run() then returns `code`.
  virtual void request_exit(int code) = 0;
};

}  // namespace quillon
