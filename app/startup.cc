#include "startup.h"

#include <iostream>
#include <ostream>
#include <string>
#include <utility>

#include "identity.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "shell_config.h"
#include "trellis/updater/update_trial.h"

namespace quillon {

namespace fs = std::filesystem;

QuillonApp::QuillonApp(Host& host, Dispatcher& dispatcher, AppServices services,
                       std::shared_ptr<Logger> logger)
    : host_(host),
      dispatcher_(dispatcher),
      runtime_(logger ? std::move(logger) : std::make_shared<Logger>()),
      commands_(host, runtime_, std::move(services)) {
  commands_.register_commands(dispatcher_);
}

QuillonApp::~QuillonApp() {
  if (guard_) guard_->stop();
  // Quitting must not wait for a whole fetch: the runs end at their next pause or request.
  commands_.stop_runs();
  commands_.wait_for_runs();
}

namespace {

// Only a program that replaces its own file keeps a trial record and a way back beside it.
bool replaces_own_file(const UpdaterConfig& config) {
  return config.install_method == InstallMethod::kReplaceExecutable && !config.executable.empty();
}

}  // namespace

void QuillonApp::enable_updates(UpdaterConfig config) {
  update_config_ = std::move(config);
  if (!replaces_own_file(*update_config_)) return;
  commands_.set_ready_observer([logger = runtime_.logger, program = update_config_->executable,
                                version = update_config_->current_version] {
    if (confirm_update_trial(program, version)) {
      logger->log("info", "[updater] " + version + " started and is kept");
    }
  });
}

void QuillonApp::review_rollback() {
  if (!update_config_ || !replaces_own_file(*update_config_)) return;
  const std::optional<RolledBackRelease> rolled = read_rolled_back(update_config_->executable);
  if (!rolled) return;
  update_config_->skipped_version = rolled->version;
  if (rolled->announced) return;
  const std::string restored =
      rolled->restored.empty() ? update_config_->current_version : rolled->restored;
  const std::string text = std::string(kProductName) + " " + rolled->version +
                           " could not start and was replaced by " + restored;
  runtime_.logger->log("error", "[updater] " + text);
  host_.message_box(std::string(kProductName) + " \u2014 Update Rolled Back",
                    text + ". It will not be installed again.", MessageLevel::kError);
  mark_rolled_back_announced(update_config_->executable);
}

Status QuillonApp::set_up() {
  auto state = TrellisState::set_up(host_, app_shell_config());
  if (!state) return state.error();
  shell_ = std::move(state).value();
  shell_->register_commands(dispatcher_);
  commands_.set_shell(shell_.get());
  tray_ = std::make_unique<TrayShell>(*shell_);
  if (Status tray = tray_->set_up(TrayIconOptions{"main-tray", kProductName, {}}); !tray) {
    return tray.error();
  }

  fs::path dir = commands_.data_dir();
  std::error_code ec;
  fs::create_directories(dir / kLogsDir, ec);  // without it, lines only reach the console
  runtime_.logger->set_file(dir / kLogsDir / kLogFile);
  runtime_.logger->log("info", "Quillon starting",
                       Json{{"version", std::string(program_version())}});

  shell_->listen("tray:action", [this](std::string_view payload) { on_tray_action(payload); });

  dir = commands_.data_dir();
  (void)import_legacy_data(dir);

  const AppSettings settings = load_settings(dir);
  if (auto_fetch_due(dir, commands_.services().clock)) runtime_.auto_fetch_pending.store(true);
  if (settings.auto_star_history && !settings.star_history_loaded) {
    runtime_.auto_history_pending.store(true);
  }

  notifier_ = std::make_unique<Notifier>(host_, *runtime_.logger, commands_.services().clock);
  host_.set_notification_listener(this);
  guard_ = std::make_unique<ArchiveGuard>(commands_, host_, *notifier_, commands_.services().clock);
  commands_.set_run_observer([this, guard = guard_.get(), notifier = notifier_.get()] {
    notifier->review_fetch(commands_.data_dir());
    guard->review_archive();
  });
  if (archive_checks_) guard_->start(real_wall_waiter());

  review_rollback();
  if (update_config_) {
    // The logger writes each line to the log file and the console (errors to stderr), so the
    // updater's own stream is left unused.
    static std::ostream unused(nullptr);
    updater_ = std::make_unique<TrellisUpdater>(
        *shell_, *update_config_, commands_.services().http, real_process_runner(), unused,
        [logger = runtime_.logger](NoticeLevel level, const std::string& line) {
          logger->log(level == NoticeLevel::kError ? "error" : "info", line);
        });
    updater_->start_background_checks();
  }
  return {};
}

void QuillonApp::on_notification_clicked(std::string_view action) {
  // A page let go while hidden loads again on show, too late for the event: it opens on the
  // stored view instead, which the page would have stored itself on receiving the event.
  if (!action.empty() && shell_) (void)shell_->store_settings(Json{{"activeView", action}});
  if (tray_) tray_->show_main_window();
  if (!action.empty()) host_.emit("notification:open", Json{{"view", std::string(action)}});
}

void QuillonApp::on_notification_failed(std::string_view reason) {
  if (notification_failure_logged_.exchange(true)) return;
  runtime_.logger->log("warn", "Desktop notifications cannot be shown",
                       Json{{"reason", std::string(reason)}});
}

void QuillonApp::on_tray_action(std::string_view payload) {
  while (payload.starts_with('"')) payload.remove_prefix(1);
  while (payload.ends_with('"')) payload.remove_suffix(1);
  if (payload != "refresh") return;
  runtime_.logger->log("info", "Tray refresh");
  commands_.start_fetch(false);
}

int run_app(Host& host, AppServices services, std::ostream& err,
            std::optional<UpdaterConfig> updates) {
  Dispatcher dispatcher(host);
  QuillonApp app(host, dispatcher, std::move(services));
  if (updates) app.enable_updates(std::move(*updates));
  app.enable_archive_checks();
  const Result<int> ran = host.run(dispatcher, [&app] { return app.set_up(); });
  if (!ran) {
    err << "error while running quillon: " << ran.message() << std::endl;
    return 1;
  }
  return *ran;
}

}  // namespace quillon
