#include "schedule.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <ostream>

#include "quillon/dates.h"
#include "quillon/json_text.h"
#include "quillon/text.h"

namespace quillon {

namespace {

namespace fs = std::filesystem;

constexpr const char* kScheduleUsage =
    "usage: quillon [--data-dir DIR] schedule install [--every HOURS]   (HOURS 1 to 168, "
    "default 24)\n"
    "       quillon schedule remove\n"
    "       quillon schedule status [--json]\n";

int usage(std::ostream& err, const std::string& problem) {
  err << "quillon: " << problem << "\n" << kScheduleUsage;
  return 2;
}

// The whole of `text` as a decimal integer.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<int> hours_in_range(std::string_view text) {
  const auto n = whole_number(text);
  if (!n || *n < 1 || *n > kMaxScheduleHours) return std::nullopt;
  return static_cast<int>(*n);
}

// `dir` absolute and without "." / ".." steps or a trailing separator.
fs::path absolute_dir(const fs::path& dir) {
  std::error_code ec;
  fs::path full = fs::absolute(dir, ec);
  if (ec) full = dir;
  full = full.lexically_normal();
  if (!full.has_filename() && full != full.root_path()) full = full.parent_path();
  return full;
}

std::string utc_minute_text(std::int64_t ms) {
  const std::int64_t in_day = ((ms % kMsPerDay) + kMsPerDay) % kMsPerDay / 60000;
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(in_day / 60),
                static_cast<int>(in_day % 60));
  return format_day(ms) + " " + clock + " UTC";
}

std::string every_text(int hours) {
  return hours == 1 ? "every hour" : "every " + std::to_string(hours) + " hours";
}

// The value after `key` + "=" on the last line that gives it.
std::map<std::string, std::string> key_values(std::string_view text) {
  std::map<std::string, std::string> values;
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') {
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  return values;
}

const std::string* find_value(const std::map<std::string, std::string>& values, const char* key) {
  const auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

bool plain_exec_char(unsigned char c) {
  return c > 0x20 && c != 0x7f && c != '"' && c != '\'' && c != '\\' && c != ';';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the escape after a backslash at value[i] (i at the backslash) and moves i past it.
Status unescape(std::string_view value, std::size_t& i, std::string& word) {
  if (i + 1 >= value.size()) return Error{"a backslash ends the line"};
  const char c = value[i + 1];
  i += 2;
  switch (c) {
    case '\\':
      word += '\\';
      return {};
    case '"':
      word += '"';
      return {};
    case '\'':
      word += '\'';
      return {};
    case 'n':
      word += '\n';
      return {};
    case 't':
      word += '\t';
      return {};
    case 'r':
      word += '\r';
      return {};
    case 's':
      word += ' ';
      return {};
    case 'x': {
      const int hi = i < value.size() ? hex_digit(value[i]) : -1;
      const int lo = i + 1 < value.size() ? hex_digit(value[i + 1]) : -1;
      if (hi < 0 || lo < 0) return Error{"\\x needs two hexadecimal digits"};
      word += static_cast<char>(hi * 16 + lo);
      i += 2;
      return {};
    }
    default:
      return Error{std::string("unknown escape \\") + c};
  }
}

// "%%" (and in an argument "$$") as the single character it stands for.
Result<std::string> resolve_doubled(const std::string& word, bool argument) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '%' || (c == '$' && argument)) {
      if (i + 1 < word.size() && word[i + 1] == c) {
        ++i;
      } else if (c == '%') {
        return Error{"it uses a systemd specifier (%" + word.substr(i + 1, 1) + ")"};
      }
    }
    out += c;
  }
  return out;
}

// The line after `name` + ":" at the start of a line of `text`, trimmed; nullopt when none.
std::optional<std::string> list_field(std::string_view text, std::string_view name) {
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      return std::string(trim(line.substr(name.size() + 1)));
    }
  }
  return std::nullopt;
}

// The first whole number in `text` followed by `unit` ("6 Hour(s)" with unit "Hour").
std::optional<int> number_before(std::string_view text, std::string_view unit) {
  const std::size_t at = text.find(unit);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view before = trim(text.substr(0, at));
  std::size_t start = before.size();
  while (start > 0 && before[start - 1] >= '0' && before[start - 1] <= '9') --start;
  const auto n = whole_number(before.substr(start));
  if (!n || *n < 1 || *n > 100000) return std::nullopt;
  return static_cast<int>(*n);
}

std::optional<LocalTime> parse_list_time(std::string_view text) {
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char half[3] = {0};
  const std::string s(trim(text));
  int used = 0;
  if (std::sscanf(s.c_str(), "%d/%d/%d %d:%d:%d %2s%n", &month, &day, &year, &hour, &minute,
                  &second, half, &used) != 7 ||
      static_cast<std::size_t>(used) != s.size()) {
    return std::nullopt;
  }
  const std::string am_pm = half;
  if ((am_pm != "AM" && am_pm != "PM") || hour < 1 || hour > 12) return std::nullopt;
  hour = hour % 12 + (am_pm == "PM" ? 12 : 0);
  if (year == 1999 && month == 11 && day == 30) return std::nullopt;  // "never run"
  if (month < 1 || month > 12 || day < 1 || day > 31 || minute > 59 || second > 59 || minute < 0 ||
      second < 0) {
    return std::nullopt;
  }
  return LocalTime{year, month, day, hour, minute, second};
}

// The path in a Windows command as the C runtime reads it back: in double quotes, with the
// backslashes before the closing quote doubled (a Windows path holds no double quote).
std::string windows_quoted_path(const std::string& path) {
  std::size_t trailing = 0;
  while (trailing < path.size() && path[path.size() - 1 - trailing] == '\\') ++trailing;
  return "\"" + path + std::string(trailing, '\\') + "\"";
}

}  // namespace

std::string failure_reason(const ProcessResult& result) {
  const auto lines = split_lines(trim(result.err));
  return lines.empty() ? describe_exit_status(result.status) : std::string(trim(lines.front()));
}

std::vector<std::string> schedule_command(const SchedulePlan& plan) {
  return {path_text(plan.program), "--data-dir", path_text(plan.data_dir), "fetch"};
}

int schedule_verb(const fs::path& data_dir, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err, const ScheduleEnv& env) {
  if (args.size() < 2) return usage(err, "schedule needs one of: install, remove, status");
  const std::string& command = args[1];
  if (command == "install") {
    SchedulePlan plan;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--every" && i + 1 < args.size()) {
        const auto hours = hours_in_range(args[++i]);
        if (!hours) {
          return usage(err, "--every needs a whole number of hours from 1 to " +
                                std::to_string(kMaxScheduleHours) + ", not " + args[i]);
        }
        plan.every_hours = *hours;
      } else {
        return usage(err, "unexpected argument to schedule install: " + args[i]);
      }
    }
    if (env.program.empty()) {
      err << "quillon: could not find this program's own executable to schedule\n";
      return 1;
    }
    plan.program = env.program;
    plan.data_dir = absolute_dir(data_dir);
    for (const auto& path : {plan.program, plan.data_dir}) {
      // A scheduler's command is one line; no quoting carries a line break through cron.
      if (path_text(path).find_first_of("\n\r") != std::string::npos) {
        err << "quillon: cannot schedule a path that holds a line break: " << path_text(path)
            << "\n";
        return 2;
      }
    }
    return install_schedule(plan, env, out, err);
  }
  if (command == "remove") {
    if (args.size() > 2) return usage(err, "unexpected argument to schedule remove: " + args[2]);
    return remove_schedule(env, out, err);
  }
  if (command == "status") {
    bool json = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (args[i] != "--json") {
        return usage(err, "unexpected argument to schedule status: " + args[i]);
      }
      json = true;
    }
    const auto status = query_schedule(env);
    if (!status) {
      err << "quillon: " << status.message() << "\n";
      return 1;
    }
    out << (json ? status_json(*status) : status_line(*status)) << "\n";
    return 0;
  }
  return usage(err, "unknown schedule command: " + command);
}

std::string schedule_summary(const SchedulePlan& plan) {
  return every_text(plan.every_hours) + ", data folder " + path_text(plan.data_dir);
}

std::string status_line(const ScheduleStatus& status) {
  if (!status.installed) return "No schedule installed";
  std::string line = "Scheduled";
  if (status.every_hours) line += ": " + every_text(*status.every_hours);
  if (status.data_dir) {
    line +=
        (status.every_hours ? ", data folder " : ": data folder ") + path_text(*status.data_dir);
  }
  if (status.manager == "none") {
    return line +
           "; no systemd user manager answered, so the timer is not running (install prints a "
           "crontab line instead)";
  }
  if (status.last_run_ms) {
    line += "; last run " + utc_minute_text(*status.last_run_ms);
    if (status.last_result) line += " (exit " + std::to_string(*status.last_result) + ")";
  } else {
    line += "; not run yet";
  }
  line += status.next_run_ms ? "; next run " + utc_minute_text(*status.next_run_ms)
                             : "; no next run planned";
  return line;
}

std::string status_json(const ScheduleStatus& status) {
  const auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json doc = Json::object();
  doc["installed"] = status.installed;
  doc["everyHours"] = or_null(status.every_hours);
  doc["dataDir"] = status.data_dir ? Json(path_text(*status.data_dir)) : Json(nullptr);
  doc["command"] = status.command.empty() ? Json(nullptr) : Json(status.command);
  doc["lastRun"] = or_null(status.last_run_ms);
  doc["lastResult"] = or_null(status.last_result);
  doc["nextRun"] = or_null(status.next_run_ms);
  doc["manager"] = status.manager.empty() ? Json(nullptr) : Json(status.manager);
  return to_pretty(doc);
}

// --- systemd and cron ----------------------------------------------------------------------

namespace {

// systemd expands "$" in a command's arguments but not in the program's path.
std::string quote_exec_word(std::string_view word, bool argument) {
  bool quote = word.empty();
  std::string body;
  for (const char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || (c == '$' && argument)) {
      body.append(2, ch);
    } else if (c == '\\' || c == '"') {
      body += '\\';
      body += ch;
      quote = true;
    } else if (c < 0x20 || c == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      body += escape;
      quote = true;
    } else {
      body += ch;
      quote = quote || !plain_exec_char(c);
    }
  }
  return quote ? "\"" + body + "\"" : body;
}

}  // namespace

std::string systemd_quote(std::string_view arg) { return quote_exec_word(arg, true); }

Result<std::vector<std::string>> split_exec_line(std::string_view value) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const auto blank = [&value](std::size_t at) { return value[at] == ' ' || value[at] == '\t'; };
  while (true) {
    while (i < value.size() && blank(i)) ++i;
    if (i == value.size()) break;
    std::string word;
    if (value[i] == '"' || value[i] == '\'') {
      const char quote = value[i++];
      while (i < value.size() && value[i] != quote) {
        if (value[i] == '\\') {
          if (auto ok = unescape(value, i, word); !ok) return ok.error();
        } else {
          word += value[i++];
        }
      }
      if (i == value.size()) return Error{"a quote is left open"};
      ++i;
      if (i < value.size() && !blank(i)) return Error{"text follows a closing quote"};
    } else {
      while (i < value.size() && !blank(i)) {
        if (value[i] == '\\') {
          if (auto ok = unescape(value, i, word); !ok) return ok.error();
        } else {
          word += value[i++];
        }
      }
    }
    auto resolved = resolve_doubled(word, !words.empty());
    if (!resolved) return resolved.error();
    words.push_back(std::move(*resolved));
  }
  return words;
}

Result<std::string> service_unit_text(const SchedulePlan& plan) {
  const std::string program = path_text(plan.program);
  for (const char c : program) {
    // systemd refuses to start such a program ("contains special characters").
    if (c == '"' || c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error{
          "systemd cannot run a program whose path holds a quote, a backslash or a "
          "control character: " +
          program};
    }
  }
  const std::vector<std::string> command = schedule_command(plan);
  std::string exec = quote_exec_word(command.front(), false);
  for (std::size_t i = 1; i < command.size(); ++i) exec += ' ' + systemd_quote(command[i]);
  return "# Written by `quillon schedule install`; `quillon schedule remove` deletes it.\n"
         "[Unit]\n"
         "Description=Quillon: collect GitHub repository data\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "ExecStart=" +
         exec +
         "\n"
         "# 75: another fetch held the data folder, so this run had nothing to do.\n"
         "SuccessExitStatus=75\n";
}

std::string timer_unit_text(int every_hours) {
  std::string when;
  if (every_hours == 24) {
    when = "OnCalendar=*-*-* 00:00:00\nPersistent=true\n";
  } else if (every_hours == kMaxScheduleHours) {
    when = "OnCalendar=Mon *-*-* 00:00:00\nPersistent=true\n";
  } else if (24 % every_hours == 0) {
    when = "OnCalendar=*-*-* 00/" + std::to_string(every_hours) + ":00:00\nPersistent=true\n";
  } else {
    // A calendar cannot repeat every N hours when N does not divide a day or a week; this
    // counts from the last run instead, and a run after each boot stands in for Persistent=.
    when = "OnBootSec=15min\nOnUnitActiveSec=" + std::to_string(every_hours) + "h\n";
  }
  return "# Written by `quillon schedule install`; `quillon schedule remove` deletes it.\n"
         "[Unit]\n"
         "Description=Quillon: collect GitHub repository data " +
         every_text(every_hours) +
         "\n"
         "\n"
         "[Timer]\n" +
         when +
         "\n"
         "[Install]\n"
         "WantedBy=timers.target\n";
}

Result<SchedulePlan> read_units(std::string_view service_text, std::string_view timer_text) {
  const auto service = key_values(service_text);
  const std::string* exec = find_value(service, "ExecStart");
  if (exec == nullptr) return Error{std::string(kServiceUnit) + " has no ExecStart= line"};
  auto words = split_exec_line(*exec);
  if (!words) {
    return Error{std::string(kServiceUnit) +
                 ": cannot read its ExecStart= line: " + words.message()};
  }
  if (words->size() != 4 || (*words)[1] != "--data-dir" || (*words)[3] != "fetch") {
    return Error{std::string(kServiceUnit) + " does not run quillon --data-dir DIR fetch"};
  }
  SchedulePlan plan;
  plan.program = fs::path((*words)[0]);
  plan.data_dir = fs::path((*words)[2]);

  const auto timer = key_values(timer_text);
  std::optional<int> hours;
  if (const std::string* calendar = find_value(timer, "OnCalendar")) {
    if (*calendar == "*-*-* 00:00:00") {
      hours = 24;
    } else if (*calendar == "Mon *-*-* 00:00:00") {
      hours = kMaxScheduleHours;
    } else if (calendar->starts_with("*-*-* 00/") && calendar->ends_with(":00:00")) {
      hours = hours_in_range(std::string_view(*calendar).substr(9, calendar->size() - 15));
    }
  } else if (const std::string* active = find_value(timer, "OnUnitActiveSec")) {
    if (active->ends_with('h'))
      hours = hours_in_range(std::string_view(*active).substr(0, active->size() - 1));
  }
  if (!hours) return Error{std::string(kTimerUnit) + " holds no schedule that quillon wrote"};
  plan.every_hours = *hours;
  return plan;
}

void apply_systemctl_show(std::string_view output, ScheduleStatus& status) {
  const auto values = key_values(output);
  // "@1765692000": seconds since the epoch; "n/a" or nothing when there is no such time.
  const auto instant = [&values](const char* key) -> std::optional<std::int64_t> {
    const std::string* text = find_value(values, key);
    if (text == nullptr || !text->starts_with('@')) return std::nullopt;
    const auto seconds = whole_number(std::string_view(*text).substr(1));
    if (!seconds || *seconds <= 0) return std::nullopt;
    return *seconds * 1000;
  };
  status.last_run_ms = instant("LastTriggerUSec");
  status.next_run_ms = instant("NextElapseUSecRealtime");
  status.last_result.reset();
  // ExecMainStatus is 0 before the service first ends; only an exit time makes it a result.
  if (status.last_run_ms && instant("ExecMainExitTimestamp")) {
    if (const std::string* code = find_value(values, "ExecMainStatus")) {
      status.last_result = whole_number(*code);
    }
  }
}

std::string cron_quote(std::string_view arg) {
  std::string word = "'";
  for (const char c : arg) {
    if (c == '\'') {
      word += "'\\''";
    } else if (c == '%') {
      word += "'\\%'";
    } else {
      word += c;
    }
  }
  return word + "'";
}

CronLine cron_line(const SchedulePlan& plan) {
  const int hours = plan.every_hours;
  CronLine line;
  if (hours < 24) {
    line.text = hours == 1 ? "0 * * * *" : "0 */" + std::to_string(hours) + " * * *";
    line.exact = 24 % hours == 0;
  } else {
    const int days = (hours + 12) / 24;
    if (days == 1) {
      line.text = "0 0 * * *";
    } else if (days == 7) {
      line.text = "0 0 * * 0";
    } else {
      line.text = "0 0 */" + std::to_string(days) + " * *";
    }
    line.exact = hours % 24 == 0 && (days == 1 || days == 7);
  }
  line.text += " " + cron_quote(path_text(plan.program)) + " --data-dir " +
               cron_quote(path_text(plan.data_dir)) + " fetch";
  return line;
}

// --- Task Scheduler ------------------------------------------------------------------------

Result<std::vector<std::string>> schtasks_create_args(const SchedulePlan& plan) {
  std::vector<std::string> schedule;
  if (plan.every_hours < 24) {
    schedule = {"/SC", "HOURLY", "/MO", std::to_string(plan.every_hours)};
  } else if (plan.every_hours % 24 == 0) {
    schedule = {"/SC", "DAILY", "/MO", std::to_string(plan.every_hours / 24)};
  } else {
    return Error{
        "the Task Scheduler repeats a task every 1 to 23 hours or every whole number "
        "of days; " +
        std::to_string(plan.every_hours) + " hours is neither"};
  }
  const std::string program = path_text(plan.program);
  const std::string data_dir = path_text(plan.data_dir);
  for (const auto* path : {&program, &data_dir}) {
    if (path->find('"') != std::string::npos) {
      return Error{"cannot schedule a path that holds a double quote: " + *path};
    }
  }
  std::vector<std::string> args = {"/Create", "/F"};
  args.insert(args.end(), schedule.begin(), schedule.end());
  args.insert(args.end(),
              {"/TN", kTaskName, "/TR",
               "\"" + program + "\" --data-dir " + windows_quoted_path(data_dir) + " fetch"});
  return args;
}

std::vector<std::string> schtasks_delete_args() { return {"/Delete", "/F", "/TN", kTaskName}; }

std::vector<std::string> schtasks_query_args() {
  return {"/Query", "/TN", kTaskName, "/FO", "LIST", "/V"};
}

namespace {

// A command line split as the C runtime splits it: backslashes count only before a quote.
std::vector<std::string> split_windows_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string word;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        word.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          word += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          word += '"';  // "" inside quotes: a literal quote, as the runtime reads it
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        word.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) word += line[i++];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace

ScheduleStatus schtasks_status(std::string_view query_output, const LocalTimeToMs& to_ms) {
  ScheduleStatus status;
  status.manager = "task-scheduler";
  if (!list_field(query_output, "TaskName")) return status;
  status.installed = true;
  if (const auto run = list_field(query_output, "Task To Run")) {
    const auto words = split_windows_command_line(*run);
    if (words.size() == 4 && words[1] == "--data-dir" && words[3] == "fetch") {
      status.command = words;
      status.data_dir = fs::path(words[2]);
    }
  }
  const auto type = list_field(query_output, "Schedule Type");
  if (type && type->starts_with("Hourly")) {
    if (const auto every = list_field(query_output, "Repeat: Every")) {
      status.every_hours = number_before(*every, "Hour");
    }
  } else if (type && type->starts_with("Daily")) {
    if (const auto days = list_field(query_output, "Days")) {
      if (const auto n = number_before(*days, "day")) status.every_hours = *n * 24;
    }
  }
  const auto instant = [&](const char* name) -> std::optional<std::int64_t> {
    const auto text = list_field(query_output, name);
    const auto local = text ? parse_list_time(*text) : std::nullopt;
    return local ? to_ms(*local) : std::nullopt;
  };
  status.last_run_ms = instant("Last Run Time");
  status.next_run_ms = instant("Next Run Time");
  if (status.last_run_ms) {
    if (const auto result = list_field(query_output, "Last Result")) {
      status.last_result = whole_number(*result);
    }
  }
  return status;
}

}  // namespace quillon
