#include "commands.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "quillon/demo.h"
#include "quillon/files.h"
#include "quillon/gh_setup.h"
#include "quillon/notices.h"
#include "quillon/process.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "trellis/trellis.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultLogLimit = 80;

}  // namespace

AppCommands::AppCommands(Host& host, AppRuntime& runtime, AppServices services)
    : host_(host), runtime_(runtime), services_(std::move(services)) {}

AppCommands::~AppCommands() {
  stop_runs();
  wait_for_runs();
}

fs::path AppCommands::data_dir() const { return resolve_data_dir(host_.app_data_dir()); }

FetchEnv AppCommands::fetch_env() {
  return FetchEnv{runtime_, host_, shell(), [this] { return data_dir(); }, services_, &stop_};
}

void AppCommands::set_run_observer(std::function<void()> observer) {
  std::lock_guard lock(runs_mutex_);
  run_observer_ = std::make_shared<std::function<void()>>(std::move(observer));
}

bool AppCommands::start_fetch(bool include_star_history, FetchClaim claim) {
  return start_fetches({include_star_history}, std::move(claim));
}

bool AppCommands::start_fetches(std::vector<bool> star_history, FetchClaim claim) {
  std::lock_guard lock(runs_mutex_);
  if (stop_.stop_requested()) return false;
  // Threads of runs that have ended are joined here so that they do not pile up.
  std::erase_if(runs_, [](RunThread& run) {
    if (!run.finished->load()) return false;
    run.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([env = fetch_env(), star_history = std::move(star_history), finished,
                        claim = std::move(claim), observer = run_observer_]() mutable {
      for (std::size_t i = 0; i < star_history.size(); ++i) {
        if (env.stop->stop_requested()) break;
        if (claim) {
          run_fetch_lent(env, star_history[i], claim, i + 1 < star_history.size());
        } else {
          run_fetch(env, star_history[i]);
        }
        if (observer && *observer) {
          try {
            (*observer)();
          } catch (...) {  // nothing may leave the run's thread
          }
        }
      }
      claim.release();
      finished->store(true);
    });
    runs_.push_back(RunThread{std::move(thread), std::move(finished)});
    return true;
  } catch (const std::system_error& e) {
    runtime_.logger->log("error", "Could not start a fetch", Json{{"message", e.what()}});
    return false;
  }
}

void AppCommands::wait_for_runs() {
  std::vector<RunThread> runs;
  {
    std::lock_guard lock(runs_mutex_);
    runs.swap(runs_);
  }
  for (auto& run : runs) run.thread.join();
}

Json AppCommands::renderer_ready() {
  runtime_.page_ready.store(true);
  runtime_.logger->log("info", "Renderer ready");
  if (ready_observer_) ready_observer_();
  const fs::path dir = data_dir();
  // A sample seeded by the command line stays until dismissed or replaced by a real fetch.
  const bool kept = demo_kept_until_dismissed(dir);
  if (!kept) (void)purge_demo_files(dir);
  if (!kept && is_demo_data(load_snapshots(dir))) {
    (void)clear_demo_data(dir);
    (void)update_settings(dir, [](AppSettings& s) { s.demo_mode = false; });
  }
  // The automatic runs go one after the other under one claim: started side by side, the
  // second would find the first's claim and its pending load would be lost.
  if (!runtime_.auto_fetch_pending.load() && !runtime_.auto_history_pending.load()) {
    return Json{{"ok", true}};
  }
  FetchClaimAttempt attempt = claim_fetch(runtime_, dir);
  if (attempt.refusal) return Json{{"ok", true}};  // both stay pending for the next report
  const bool fetch = runtime_.auto_fetch_pending.exchange(false);
  const bool history =
      runtime_.auto_history_pending.exchange(false) && !load_settings(dir).star_history_loaded;
  std::vector<bool> runs;
  if (fetch) runs.push_back(false);
  if (history) runs.push_back(true);
  if (!runs.empty() && !start_fetches(std::move(runs), std::move(attempt.claim))) {
    // Not started: the next ready report tries again.
    if (fetch) runtime_.auto_fetch_pending.store(true);
    if (history) runtime_.auto_history_pending.store(true);
  }
  return Json{{"ok", true}};
}

void AppCommands::use_host() {
  TrellisState* shell = shell_.load();
  // An unusable host setting keeps gh where it was; the next fetch names the problem.
  (void)use_settings_host(data_dir(), shell != nullptr ? shell->settings_snapshot() : Json());
}

Json AppCommands::auth_check() {
  use_host();
  const std::int64_t start = services_.clock.now_ms();
  const GhStatus status = check_gh_status(services_.tools);
  const auto ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, services_.clock.now_ms() - start));
  const fs::path dir = data_dir();
  (void)record_timing(dir, "auth", ms, Json::object(), services_.clock);
  const auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  return Json{{"ok", status.authenticated},      {"user", text(status.user)},
              {"error", text(status.message)},   {"ms", ms},
              {"installed", status.installed},   {"path", text(status.path)},
              {"version", text(status.version)}, {"timing", timing_summary(dir)}};
}

Json AppCommands::gh_status() {
  use_host();
  return to_generic(to_json(check_gh_status(services_.tools)));
}

Json AppCommands::gh_install() {
  const Result<std::string> installed = install_gh(services_.tools);
  Json status = to_generic(to_json(check_gh_status(services_.tools)));
  if (installed) return Json{{"ok", true}, {"message", *installed}, {"status", std::move(status)}};
  return Json{{"ok", false}, {"error", installed.message()}, {"status", std::move(status)}};
}

Json AppCommands::auth_login() {
  use_host();
  const Result<std::string> opened = open_sign_in_console(services_.tools);
  if (opened) return Json{{"ok", true}, {"message", *opened}};
  return Json{{"ok", false}, {"error", opened.message()}};
}

Json AppCommands::dashboard_get(const Json& range) {
  // A large portfolio's document runs to megabytes: it goes out as the text it was written as.
  return json_text_value(dashboard_document_text(data_dir(), range, services_.clock));
}

Json AppCommands::fetch_run(bool include_star_history) {
  // Claimed here, so that "started" is only ever said of a run that really goes ahead.
  FetchClaimAttempt attempt = claim_fetch(runtime_, data_dir());
  if (attempt.refusal) {
    return Json{{"ok", false}, {"started", false}, {"error", attempt.refusal->message}};
  }
  if (!start_fetch(include_star_history, std::move(attempt.claim))) {
    return Json{{"ok", false}, {"started", false}, {"error", "Could not start a fetch"}};
  }
  return Json{{"ok", true}, {"started", true}};
}

Json AppCommands::fetch_status() const { return Json{{"inProgress", runtime_.fetching.load()}}; }

Json AppCommands::timings_get() const { return timing_summary(data_dir()); }

Json AppCommands::logs_get(std::uint64_t limit) const {
  Json entries = Json::array();
  for (const LogEntry& entry : runtime_.logger->tail(static_cast<std::size_t>(limit))) {
    entries.push_back(to_json(entry));
  }
  return entries;
}

Json AppCommands::notifications_recent() const {
  const Result<NoticeRecord> record = load_notice_record(data_dir());
  return record ? recent_notices_json(*record) : Json::array();
}

Json AppCommands::logs_path() const {
  const auto path = runtime_.logger->file_path();
  if (!path) return Json();
  // Lossy: a name that is not valid text still gives the page something to show.
  return Json(path->string());
}

Json AppCommands::seed_demo() {
  const fs::path dir = data_dir();
  const Result<DemoSeedCount> seeded = seed_demo_data(dir, services_.clock);
  if (!seeded) return Json{{"ok", false}, {"error", seeded.message()}};
  (void)update_settings(dir, [](AppSettings& s) { s.demo_mode = true; });
  return Json{
      {"ok", true}, {"snapshots", seeded->snapshots}, {"starHistories", seeded->star_histories}};
}

Json AppCommands::complete_onboarding() {
  const fs::path dir = data_dir();
  (void)update_settings(dir, [](AppSettings& s) { s.onboarding_complete = true; });
  if (TrellisState* store = shell())
    (void)store->store_settings(Json{{"onboardingComplete", true}});
  return Json{{"ok", true}};
}

Json AppCommands::dismiss_demo() {
  const fs::path dir = data_dir();
  (void)clear_demo_data(dir);
  (void)update_settings(dir, [](AppSettings& s) { s.demo_mode = false; });
  return Json{{"ok", true}};
}

Json AppCommands::export_save(ExportWhat what, const Json& range, ExportFormat format) {
  const std::int64_t now = services_.clock.now_ms();
  auto text = std::make_shared<std::string>(export_data_text(data_dir(), what, range, format, now));
  const std::string name = export_file_name(what, format, range, now);
  const std::string what_name(export_what_name(what));
  Host& host = host_;
  std::shared_ptr<Logger> logger = runtime_.logger;
  const bool asked = host_.ask_save_path(
      "Export " + what_name, name, [&host, logger, text, what_name](std::optional<fs::path> path) {
        if (!path) {
          host.emit("export:done", Json{{"ok", false}, {"what", what_name}, {"cancelled", true}});
          return;
        }
        // The answer may come on the UI thread; the file is written away from it.
        host.run_blocking([&host, logger, text, what_name, path = std::move(*path)] {
          const Status written = write_file_atomic(path, *text);
          if (!written) {
            logger->log("warn", "Export failed", Json{{"message", written.message()}});
            host.emit("export:done",
                      Json{{"ok", false}, {"what", what_name}, {"error", written.message()}});
            return;
          }
          logger->log("info", "Exported " + what_name, Json{{"path", path_text(path)}});
          host.emit("export:done",
                    Json{{"ok", true}, {"what", what_name}, {"path", path_text(path)}});
        });
      });
  if (asked) return Json{{"ok", true}, {"asked", true}};
  return Json{{"ok", true}, {"download", Json{{"fileName", name}, {"text", std::move(*text)}}}};
}

Json AppCommands::auth_check_failure(const std::string& text) {
  return Json{{"ok", false}, {"error", text}};
}
Json AppCommands::gh_status_failure(const std::string& text) {
  return Json{{"installed", false}, {"authenticated", false}, {"message", text}};
}
Json AppCommands::gh_install_failure(const std::string& text) {
  return Json{{"ok", false}, {"error", text}};
}
Json AppCommands::dashboard_failure(const std::string& text) { return Json{{"error", text}}; }
Json AppCommands::not_ok_failure(const std::string& text) {
  return Json{{"ok", false}, {"error", text}};
}

void AppCommands::register_commands(Dispatcher& d) {
  const auto plain = [](auto handler) {
    return [handler](const CommandArgs&) -> CommandAnswer { return handler(); };
  };
  // These read whole folders (every snapshot, the sample's files): never on the UI thread.
  d.add_worker("renderer_ready", plain([this] { return renderer_ready(); }), not_ok_failure);
  d.add_worker("auth_check", plain([this] { return auth_check(); }), auth_check_failure);
  d.add_worker("gh_status", plain([this] { return gh_status(); }), gh_status_failure);
  d.add_worker("gh_install", plain([this] { return gh_install(); }), gh_install_failure);
  d.add_dispatch("auth_login", plain([this] { return auth_login(); }));
  d.add_worker(
      "dashboard_get",
      [this](const CommandArgs& args) -> CommandAnswer {
        auto range = args.optional_value("rangeDays", Json(30));
        if (!range) return range.error();
        // Any whole number reads as a range (30 days unless 7 or 90); another kind of value
        // is a caller's mistake, not a request for the default.
        if (!range->is_number_integer() && *range != Json("all")) {
          return args.wrong_kind("rangeDays", "a whole number of days or \"all\"");
        }
        return dashboard_get(*range);
      },
      dashboard_failure);
  d.add_dispatch("fetch_run", [this](const CommandArgs& args) -> CommandAnswer {
    auto options = args.object("options");
    if (!options) return options.error();
    auto history = options->flag("includeStarHistory", false);
    if (!history) return history.error();
    return fetch_run(*history);
  });
  d.add_dispatch("fetch_status", plain([this] { return fetch_status(); }));
  d.add_worker("timings_get", plain([this] { return timings_get(); }), dashboard_failure);
  d.add_dispatch("logs_get", [this](const CommandArgs& args) -> CommandAnswer {
    auto limit = args.count("limit", kDefaultLogLimit);
    if (!limit) return limit.error();
    return logs_get(*limit);
  });
  d.add_dispatch("logs_path", plain([this] { return logs_path(); }));
  d.add_worker("notifications_recent", plain([this] { return notifications_recent(); }),
               dashboard_failure);
  d.add_worker("seed_demo", plain([this] { return seed_demo(); }), not_ok_failure);
  d.add_dispatch("complete_onboarding", plain([this] { return complete_onboarding(); }));
  d.add_worker("dismiss_demo", plain([this] { return dismiss_demo(); }), not_ok_failure);
  // Reads the whole archive, like dashboard_get.
  d.add_worker(
      "export_save",
      [this](const CommandArgs& args) -> CommandAnswer {
        auto what_text = args.text("what");
        if (!what_text) return what_text.error();
        const auto what = export_what_from(*what_text);
        if (!what) return args.wrong_kind("what", "one of the export tables");
        auto range = args.optional_value("rangeDays", Json(30));
        if (!range) return range.error();
        // The command line's rule: a whole number of days from 1 up, or "all".
        if (!(range->is_number_integer() && range->get<std::int64_t>() > 0) &&
            *range != Json("all")) {
          return args.wrong_kind("rangeDays", "a number of days from 1 up or \"all\"");
        }
        auto format_text = args.optional_text("format", "csv");
        if (!format_text) return format_text.error();
        const auto format = export_format_from(*format_text);
        if (!format) return args.wrong_kind("format", "\"csv\" or \"json\"");
        return export_save(*what, *range, *format);
      },
      not_ok_failure);
}

}  // namespace quillon
