// The schedule as a task of the user's Task Scheduler, created and read through schtasks.exe.
#include <windows.h>

#include <ostream>

#include "quillon/win_text.h"
#include "schedule.h"
#include "shell/win/win_support.h"

namespace quillon {

namespace {

namespace fs = std::filesystem;

// The system folder's own copy: a bare name would be looked for in the current folder too.
fs::path schtasks_program() {
  wchar_t buffer[MAX_PATH];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fs::path(L"schtasks.exe");
  return fs::path(std::wstring(buffer, n)) / L"schtasks.exe";
}

struct SchtasksRun {
  std::optional<std::string> problem;  // why it failed; nullopt when it succeeded
  bool started = true;
  std::string out;
};

SchtasksRun schtasks(ProcessRunner& runner, const std::vector<std::string>& args) {
  const ProcessResult result = runner.run(ProcessRequest{schtasks_program(), args, {}});
  SchtasksRun run;
  if (result.start_failure) {
    run.started = false;
    run.problem = "could not start schtasks.exe: " + describe_start_failure(*result.start_failure);
    return run;
  }
  if (!result.status.success()) {
    run.problem = failure_reason(result);
    return run;
  }
  run.out = result.out;
  return run;
}

// A local time of this computer's time zone as milliseconds since the epoch.
std::optional<std::int64_t> local_time_ms(const LocalTime& t) {
  SYSTEMTIME local{};
  local.wYear = static_cast<WORD>(t.year);
  local.wMonth = static_cast<WORD>(t.month);
  local.wDay = static_cast<WORD>(t.day);
  local.wHour = static_cast<WORD>(t.hour);
  local.wMinute = static_cast<WORD>(t.minute);
  local.wSecond = static_cast<WORD>(t.second);
  SYSTEMTIME utc{};
  FILETIME file_time{};
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
      !SystemTimeToFileTime(&utc, &file_time)) {
    return std::nullopt;
  }
  ULARGE_INTEGER ticks;
  ticks.LowPart = file_time.dwLowDateTime;
  ticks.HighPart = file_time.dwHighDateTime;
  // FILETIME counts 100 ns steps from 1601-01-01; the epoch is 11 644 473 600 s later.
  return static_cast<std::int64_t>(ticks.QuadPart / 10000) - 11644473600000LL;
}

}  // namespace

ScheduleEnv default_schedule_env() {
  ScheduleEnv env;
  env.processes = &real_process_runner();
  env.program = current_executable();
  return env;
}

int install_schedule(const SchedulePlan& plan, const ScheduleEnv& env, std::ostream& out,
                     std::ostream& err) {
  const auto args = schtasks_create_args(plan);
  if (!args) {
    err << "quillon: " << args.message() << "\n";
    return 2;
  }
  const SchtasksRun run = schtasks(*env.processes, *args);
  if (run.problem) {
    err << "quillon: could not create the scheduled task: " << *run.problem << "\n";
    return 1;
  }
  out << "Scheduled: " << schedule_summary(plan) << " (Task Scheduler task \"" << kTaskName
      << "\")\n";
  return 0;
}

int remove_schedule(const ScheduleEnv& env, std::ostream& out, std::ostream& err) {
  const SchtasksRun query = schtasks(*env.processes, schtasks_query_args());
  if (!query.started) {
    err << "quillon: " << *query.problem << "\n";
    return 1;
  }
  // A failed query is a task that is not there; its message is the system's own words for that.
  if (query.problem) {
    out << "No schedule installed\n";
    return 0;
  }
  const SchtasksRun removed = schtasks(*env.processes, schtasks_delete_args());
  if (removed.problem) {
    err << "quillon: could not delete the scheduled task: " << *removed.problem << "\n";
    return 1;
  }
  out << "Removed the scheduled task \"" << kTaskName << "\"\n";
  return 0;
}

Result<ScheduleStatus> query_schedule(const ScheduleEnv& env) {
  const SchtasksRun query = schtasks(*env.processes, schtasks_query_args());
  if (!query.started) return Error{*query.problem};
  if (query.problem) {
    ScheduleStatus status;
    status.manager = "task-scheduler";
    return status;
  }
  return schtasks_status(query.out, local_time_ms);
}

}  // namespace quillon
