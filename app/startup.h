#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "archive_guard.h"
#include "commands.h"
#include "fetch.h"
#include "logger.h"
#include "notifier.h"
#include "quillon/result.h"
#include "runtime.h"
#include "shell/dispatcher.h"
#include "shell/host.h"
#include "trellis/tray_shell.h"
#include "trellis/trellis.h"
#include "trellis/updater/trellis_updater.h"

namespace quillon {

// The whole application on one host: the runtime state, its commands and the tray library's
// state, wired the way the process entry wires them.
class QuillonApp final : public NotificationListener {
 public:
  // Registers the application commands on `dispatcher` at once; the tray library's commands
  // follow in set_up. `logger` null: a logger on the system clock.
  QuillonApp(Host& host, Dispatcher& dispatcher, AppServices services,
             std::shared_ptr<Logger> logger = nullptr);
  // Stops the guard's checks and the fetch runs, and waits for the runs, which report to the
  // guard.
  ~QuillonApp();
  QuillonApp(const QuillonApp&) = delete;
  QuillonApp& operator=(const QuillonApp&) = delete;

  // The set-up hook: the tray library's state and commands, the tray icon with the stored
  // window settings, the log file, "Quillon starting", the tray-action listener, legacy data,
  // and whether an automatic fetch and star-history load wait for the page. Fails only when
  // the tray library or its tray icon cannot set up.
  Status set_up();

  // Lets set_up start the updater with `config`: a silent check at once and then daily on a
  // thread of its own, and an interactive one whenever the tray asks. A program that replaces
  // its own file also confirms an update on trial once the page is ready, says once that a
  // failed version was rolled back, and never installs that version again. Call before the
  // host runs.
  void enable_updates(UpdaterConfig config);

  // Lets set_up start the archive guard's hourly checks on the real wall clock. Call before
  // the host runs; without it the guard only acts when asked (archive_guard()).
  void enable_archive_checks() { archive_checks_ = true; }

  // A click on a notification shows the window on the view it names ("notification:open").
  void on_notification_clicked(std::string_view action) override;
  // Logged the first time only: without a notification service every one would fail alike.
  void on_notification_failed(std::string_view reason) override;

  // What the tray-action listener does with an action's JSON text.
  void on_tray_action(std::string_view payload_json);

  AppRuntime& runtime() { return runtime_; }
  AppCommands& commands() { return commands_; }
  TrellisState* shell() { return shell_.get(); }
  Notifier* notifier() { return notifier_.get(); }
  // The archive guard, once set_up made it.
  ArchiveGuard* archive_guard() { return guard_.get(); }

 private:
  // The rolled-back note beside the program: logged and shown once, and skipped by the updater.
  void review_rollback();

  Host& host_;
  Dispatcher& dispatcher_;
  AppRuntime runtime_;
  std::unique_ptr<TrellisState> shell_;
  std::unique_ptr<TrayShell> tray_;
  std::optional<UpdaterConfig> update_config_;
  std::unique_ptr<TrellisUpdater> updater_;  // uses shell_, so it goes first
  bool archive_checks_ = false;
  // Declared last: its destructor waits for the fetch runs, which use everything above.
  AppCommands commands_;
  // Both are called at the end of every run, which the destructor waits for first.
  std::unique_ptr<Notifier> notifier_;
  // Starts fetch runs and is called at their end, so it goes before the runs are waited for.
  std::unique_ptr<ArchiveGuard> guard_;
  std::atomic<bool> notification_failure_logged_{false};
};

// The process entry on a host: builds the application, runs the host with the set-up hook and
// returns the exit status; a shell that fails prints "error while running quillon" on `err`.
// With `updates` the program keeps itself up to date from that release feed.
int run_app(Host& host, AppServices services, std::ostream& err,
            std::optional<UpdaterConfig> updates = std::nullopt);

}  // namespace quillon
