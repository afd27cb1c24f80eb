// The schedule as a systemd user service and timer; a crontab line when no user manager answers.
#include <ostream>
#include <system_error>

#include "quillon/files.h"
#include "schedule.h"

namespace quillon {

namespace {

namespace fs = std::filesystem;

struct UnitPaths {
  fs::path service, timer, wants_link;
};

UnitPaths unit_paths(const fs::path& unit_dir) {
  return {unit_dir / kServiceUnit, unit_dir / kTimerUnit,
          unit_dir / "timers.target.wants" / kTimerUnit};
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Runs `systemctl --user ARGS`. nullopt when it succeeded (its output in `*out`), else the
// reason in a few words, e.g. "systemctl --user daemon-reload: Failed to connect to bus".
std::optional<std::string> systemctl(ProcessRunner& runner, std::vector<std::string> args,
                                     std::string* out = nullptr) {
  args.insert(args.begin(), "--user");
  std::string shown = "systemctl";
  for (const auto& arg : args) shown += " " + arg;
  const ProcessResult result = runner.run(ProcessRequest{"systemctl", args, {}});
  if (result.start_failure) {
    if (result.start_failure->not_found) return "systemctl was not found";
    return "could not start systemctl: " + describe_start_failure(*result.start_failure);
  }
  if (!result.status.success()) {
    return shown + ": " + failure_reason(result);
  }
  if (out != nullptr) *out = result.out;
  return std::nullopt;
}

constexpr const char* kNoUnitDir =
    "no folder for systemd user units: neither XDG_CONFIG_HOME nor HOME names an absolute folder";

}  // namespace

ScheduleEnv default_schedule_env() {
  ScheduleEnv env;
  env.processes = &real_process_runner();
  if (const auto config = absolute_env_path("XDG_CONFIG_HOME")) {
    env.unit_dir = *config / "systemd" / "user";
  } else if (const auto home = absolute_env_path("HOME")) {
    env.unit_dir = *home / ".config" / "systemd" / "user";
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) env.program = self;
  return env;
}

int install_schedule(const SchedulePlan& plan, const ScheduleEnv& env, std::ostream& out,
                     std::ostream& err) {
  if (env.unit_dir.empty()) {
    err << "quillon: " << kNoUnitDir << "\n";
    return 1;
  }
  const auto service = service_unit_text(plan);
  if (!service) {
    err << "quillon: " << service.message() << "\n";
    return 1;
  }
  const UnitPaths paths = unit_paths(env.unit_dir);
  ensure_dir(env.unit_dir);
  for (const auto& [path, text] : {std::pair{paths.service, *service},
                                   std::pair{paths.timer, timer_unit_text(plan.every_hours)}}) {
    if (auto written = write_file_atomic(path, text); !written) {
      err << "quillon: " << written.message() << "\n";
      return 1;
    }
  }
  out << "Wrote " << kServiceUnit << " and " << kTimerUnit << " to " << path_text(env.unit_dir)
      << "\n";

  std::optional<std::string> problem = systemctl(*env.processes, {"daemon-reload"});
  const bool manager_answered = !problem;
  if (!problem) problem = systemctl(*env.processes, {"enable", "--now", kTimerUnit});
  if (!problem) {
    out << "Scheduled: " << schedule_summary(plan) << " (systemd user timer " << kTimerUnit
        << ")\n";
    return 0;
  }
  // The files are in place and only the user can start a manager or edit the crontab, so
  // this still succeeds; the text says what is left to do.
  const CronLine cron = cron_line(plan);
  const char* what =
      manager_answered ? "systemctl could not start the timer" : "No systemd user manager answered";
  out << what << " (" << *problem << "), so nothing runs the schedule yet.\n"
      << "Where a user manager runs, start the timer with:\n"
      << "  systemctl --user daemon-reload && systemctl --user enable --now " << kTimerUnit << "\n"
      << "Or collect with cron instead: add this line to your crontab (crontab -e):\n"
      << cron.text << "\n";
  if (!cron.exact) {
    out << "(cron cannot repeat every " << plan.every_hours
        << " hours; this line is the closest schedule it can write)\n";
  }
  return 0;
}

int remove_schedule(const ScheduleEnv& env, std::ostream& out, std::ostream& err) {
  const UnitPaths paths = unit_paths(env.unit_dir);
  if (env.unit_dir.empty() ||
      (!present(paths.service) && !present(paths.timer) && !present(paths.wants_link))) {
    out << "No schedule installed\n";
    return 0;
  }
  // Without a manager this fails; the files go all the same.
  (void)systemctl(*env.processes, {"disable", "--now", kTimerUnit});
  std::vector<std::string> removed;
  for (const fs::path& path : {paths.service, paths.timer, paths.wants_link}) {
    if (!present(path)) continue;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
      err << "quillon: could not remove " << path_text(path) << ": " << ec.message() << "\n";
      return 1;
    }
    if (path != paths.wants_link) removed.push_back(path.filename().string());
  }
  const bool manager_answered = !systemctl(*env.processes, {"daemon-reload"});
  if (removed.empty()) {
    out << "Removed the leftover link to " << kTimerUnit << "\n";
  } else {
    out << "Removed " << removed.front() << (removed.size() > 1 ? " and " + removed[1] : "")
        << " from " << path_text(env.unit_dir) << "\n";
  }
  if (!manager_answered) {
    out << "No systemd user manager answered; if you added the crontab line instead, remove it "
           "with crontab -e.\n";
  }
  return 0;
}

Result<ScheduleStatus> query_schedule(const ScheduleEnv& env) {
  ScheduleStatus status;
  if (env.unit_dir.empty()) return status;
  const UnitPaths paths = unit_paths(env.unit_dir);
  const bool have_service = present(paths.service);
  const bool have_timer = present(paths.timer);
  if (!have_service && !have_timer) return status;
  if (!have_service || !have_timer) {
    return Error{"the schedule in " + path_text(env.unit_dir) + " is incomplete (" +
                 (have_service ? kTimerUnit : kServiceUnit) +
                 " is missing); run quillon schedule install or quillon schedule remove"};
  }
  const auto service = read_file(paths.service);
  if (!service) return service.error();
  const auto timer = read_file(paths.timer);
  if (!timer) return timer.error();
  const auto plan = read_units(*service, *timer);
  if (!plan) return Error{"could not read the installed schedule: " + plan.message()};

  status.installed = true;
  status.every_hours = plan->every_hours;
  status.data_dir = plan->data_dir;
  status.command = schedule_command(*plan);
  status.manager = "none";
  std::string shown;
  if (!systemctl(
          *env.processes,
          {"--timestamp=unix", "show", kTimerUnit, kServiceUnit, "-p", "LastTriggerUSec", "-p",
           "NextElapseUSecRealtime", "-p", "ExecMainStatus", "-p", "ExecMainExitTimestamp"},
          &shown)) {
    status.manager = "systemd";
    apply_systemctl_show(shown, status);
  }
  return status;
}

}  // namespace quillon
