#pragma once

// `quillon schedule install|remove|status`: collection on a timer while the window is closed.
// On Linux a systemd user service and timer (with a crontab line as the fallback when no user
// manager answers), on Windows a task of the user's Task Scheduler. The verb's arguments and
// texts, and the builders and readers of what gets installed, are shared pure functions here;
// schedule_systemd.cc and schedule_win.cc act on the platform.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/process.h"
#include "quillon/result.h"

namespace quillon {

inline constexpr int kDefaultScheduleHours = 24;
inline constexpr int kMaxScheduleHours = 168;  // a week

inline constexpr const char* kServiceUnit = "quillon-fetch.service";
inline constexpr const char* kTimerUnit = "quillon-fetch.timer";
inline constexpr const char* kTaskName = "Quillon Fetch";

// Where the verb acts. The real one (default_schedule_env) is the user's own; tests hand in a
// folder and a runner of their own. `processes` must outlive the verb.
struct ScheduleEnv {
  ProcessRunner* processes = nullptr;
  // Linux: the systemd user unit folder; empty when neither XDG_CONFIG_HOME nor HOME names
  // one. Unused on Windows.
  std::filesystem::path unit_dir;
  // The executable the schedule runs (absolute); empty when it cannot be found.
  std::filesystem::path program;
};

// The user's own: the real process runner, $XDG_CONFIG_HOME/systemd/user (~/.config/...), and
// this running executable. One definition per platform.
ScheduleEnv default_schedule_env();

// What one installed schedule runs.
struct SchedulePlan {
  int every_hours = kDefaultScheduleHours;
  std::filesystem::path program;   // absolute
  std::filesystem::path data_dir;  // absolute
};

// The collection command of a schedule, one argument each: program --data-dir DIR fetch.
std::vector<std::string> schedule_command(const SchedulePlan& plan);

// What `status` reports. Fields the platform could not tell are empty.
struct ScheduleStatus {
  bool installed = false;
  std::optional<int> every_hours;
  std::optional<std::filesystem::path> data_dir;
  std::vector<std::string> command;
  std::optional<std::int64_t> last_run_ms;
  std::optional<std::int64_t> last_result;  // the last run's exit code
  std::optional<std::int64_t> next_run_ms;
  std::string manager;  // "systemd", "none" (no systemd user manager), "task-scheduler"
};

// Why a child that ran ended in failure: the first line of its standard error, else its exit
// status.
std::string failure_reason(const ProcessResult& result);

// The platform's half of the verb. install and remove write their report to `out` (problems
// to `err`) and return the exit status; query reports what is installed, or why that could
// not be read.
int install_schedule(const SchedulePlan& plan, const ScheduleEnv& env, std::ostream& out,
                     std::ostream& err);
int remove_schedule(const ScheduleEnv& env, std::ostream& out, std::ostream& err);
Result<ScheduleStatus> query_schedule(const ScheduleEnv& env);

// The verb: `args` starts with "schedule". `data_dir` is the folder `install` schedules (made
// absolute here). Returns 0, 1 when the operation failed, 2 on a usage error.
int schedule_verb(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err, const ScheduleEnv& env);

// "every 6 hours, data folder /x".
std::string schedule_summary(const SchedulePlan& plan);

// `status`'s one line and its JSON object.
std::string status_line(const ScheduleStatus& status);
std::string status_json(const ScheduleStatus& status);

// --- systemd and cron --------------------------------------------------------------------

// One argument of an ExecStart= line, quoted as systemd reads it back: "%" as "%%", "$" as
// "$$", and in double quotes (with "\\", "\"" and "\xNN" for control characters) whenever it
// holds anything but plain path characters.
std::string systemd_quote(std::string_view arg);
// The words of an ExecStart= value: the inverse of what service_unit_text writes, plain words
// included. An error for quotes left open, unknown escapes or specifiers other than "%%".
Result<std::vector<std::string>> split_exec_line(std::string_view value);

// The two unit files for `plan`. An error when systemd would refuse the program's path.
Result<std::string> service_unit_text(const SchedulePlan& plan);
std::string timer_unit_text(int every_hours);

// The schedule that service_unit_text and timer_unit_text wrote, read back; an error names
// what is missing or not as written.
Result<SchedulePlan> read_units(std::string_view service_text, std::string_view timer_text);
// Lays the run times of `systemctl --user show --timestamp=unix` for both units over `status`
// (LastTriggerUSec, NextElapseUSecRealtime, ExecMainStatus).
void apply_systemctl_show(std::string_view output, ScheduleStatus& status);

// A POSIX shell word for cron: single quotes, with "%" kept from cron (which would end the
// command there) as '\%'.
std::string cron_quote(std::string_view arg);
// The crontab line for `plan`, and whether cron can run it exactly every every_hours hours
// (false: it runs on the closest schedule cron can write, which restarts each day or month).
struct CronLine {
  std::string text;
  bool exact = true;
};
CronLine cron_line(const SchedulePlan& plan);

// --- Task Scheduler ----------------------------------------------------------------------

// The arguments to schtasks.exe that create (or replace) the task for `plan`; an error when
// the Task Scheduler's command line cannot repeat every every_hours hours (1 to 23, or whole
// days) or a path holds a double quote.
Result<std::vector<std::string>> schtasks_create_args(const SchedulePlan& plan);
std::vector<std::string> schtasks_delete_args();
std::vector<std::string> schtasks_query_args();

// A local date and time as the Task Scheduler shows it.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
using LocalTimeToMs = std::function<std::optional<std::int64_t>(const LocalTime&)>;

// What `schtasks /Query /FO LIST /V` says of the task (English field names; times the English
// way, "12/13/2026 6:00:00 AM", turned into instants by `to_ms`). Not installed when the text
// names no task.
ScheduleStatus schtasks_status(std::string_view query_output, const LocalTimeToMs& to_ms);

}  // namespace quillon
