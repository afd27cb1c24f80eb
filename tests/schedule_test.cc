#include "schedule.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <utility>

#include "cli.h"
#include "quillon/dates.h"
#include "quillon/json_text.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

using Command = std::vector<std::string>;

// Answers each child with what the test scripts and keeps the command lines it was asked for.
class ScriptedRunner final : public ProcessRunner {
 public:
  std::function<ProcessResult(const Command&)> answer = [](const Command&) {
    return ProcessResult{};
  };

  ProcessResult run(const ProcessRequest& request) override {
    Command command{request.program.string()};
    command.insert(command.end(), request.args.begin(), request.args.end());
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    return answer(command);
  }
  std::optional<StartFailure> launch(const ProcessRequest&) override {
    ADD_FAILURE() << "nothing is launched";
    return std::nullopt;
  }
  std::vector<Command> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(commands_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Command> commands_;
};

ProcessResult exited(std::uint32_t code, std::string out = "", std::string err = "") {
  ProcessResult result;
  result.status.code = code;
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

ProcessResult no_bus(const Command&) {
  return exited(1, "", "Failed to connect to bus: No medium found\n");
}

struct VerbRun {
  int status;
  std::string out;
  std::string err;
};

constexpr const char* kProgram = "/opt/quillon/bin/quillon";
constexpr const char* kDataDir = "/srv/my data 100%";

const Command kReload = {"systemctl", "--user", "daemon-reload"};
const Command kEnable = {"systemctl", "--user", "enable", "--now", "quillon-fetch.timer"};
const Command kDisable = {"systemctl", "--user", "disable", "--now", "quillon-fetch.timer"};
const Command kShow = {"systemctl",
                       "--user",
                       "--timestamp=unix",
                       "show",
                       "quillon-fetch.timer",
                       "quillon-fetch.service",
                       "-p",
                       "LastTriggerUSec",
                       "-p",
                       "NextElapseUSecRealtime",
                       "-p",
                       "ExecMainStatus",
                       "-p",
                       "ExecMainExitTimestamp"};

constexpr const char* kServiceEvery6 =
    "# Written by `quillon schedule install`; `quillon schedule remove` deletes it.\n"
    "[Unit]\n"
    "Description=Quillon: collect GitHub repository data\n"
    "\n"
    "[Service]\n"
    "Type=oneshot\n"
    "ExecStart=/opt/quillon/bin/quillon --data-dir \"/srv/my data 100%%\" fetch\n"
    "# 75: another fetch held the data folder, so this run had nothing to do.\n"
    "SuccessExitStatus=75\n";

constexpr const char* kTimerEvery6 =
    "# Written by `quillon schedule install`; `quillon schedule remove` deletes it.\n"
    "[Unit]\n"
    "Description=Quillon: collect GitHub repository data every 6 hours\n"
    "\n"
    "[Timer]\n"
    "OnCalendar=*-*-* 00/6:00:00\n"
    "Persistent=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=timers.target\n";

// A systemd user unit folder under a temporary XDG_CONFIG_HOME, and the verb run against it
// with a scripted runner in place of systemctl.
class ScheduleTest : public ::testing::Test {
 protected:
  ScheduleTest() : xdg_("XDG_CONFIG_HOME", config_.path().string()) {
    env_ = default_schedule_env();
    env_.processes = &runner_;
    env_.program = kProgram;
  }

  VerbRun verb(Command args, const fs::path& data_dir = kDataDir) {
    args.insert(args.begin(), "schedule");
    std::ostringstream out, err;
    const int status = schedule_verb(data_dir, args, out, err, env_);
    return {status, out.str(), err.str()};
  }

  fs::path unit(const char* name) const { return config_ / "systemd" / "user" / name; }

  // The state a working user manager reports after the timer ran once.
  static ProcessResult manager(const Command& command) {
    if (command == kShow) {
      return exited(0,
                    "NextElapseUSecRealtime=@1797163200\n"
                    "LastTriggerUSec=@1797141600\n"
                    "\n"
                    "ExecMainStatus=0\n"
                    "ExecMainExitTimestamp=@1797141642\n");
    }
    return exited(0);
  }

  TempDir config_;
  ScopedEnv xdg_;
  ScriptedRunner runner_;
  ScheduleEnv env_;
};

TEST_F(ScheduleTest, UnitFolderFollowsXdgConfigHomeThenHome) {
  EXPECT_EQ(env_.unit_dir, config_ / "systemd" / "user");
  const ScopedEnv home("HOME", config_.path().string());
  for (const auto& xdg : {std::optional<std::string>(), std::optional<std::string>("relative")}) {
    const ScopedEnv unset("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(default_schedule_env().unit_dir, config_ / ".config" / "systemd" / "user");
  }
}

TEST_F(ScheduleTest, InstallWritesTheUnitsAndStartsTheTimer) {
  runner_.answer = manager;
  const VerbRun r = verb({"install", "--every", "6"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(unit("quillon-fetch.service")), kServiceEvery6);
  EXPECT_EQ(read_text(unit("quillon-fetch.timer")), kTimerEvery6);
  EXPECT_EQ(runner_.take(), (std::vector<Command>{kReload, kEnable}));
  EXPECT_EQ(r.out, "Wrote quillon-fetch.service and quillon-fetch.timer to " +
                       (config_ / "systemd" / "user").string() +
                       "\nScheduled: every 6 hours, data folder /srv/my data 100% (systemd user "
                       "timer quillon-fetch.timer)\n");

  const VerbRun line = verb({"status"});
  EXPECT_EQ(line.status, 0) << line.err;
  EXPECT_EQ(line.out,
            "Scheduled: every 6 hours, data folder /srv/my data 100%; last run 2026-12-13 06:00 "
            "UTC (exit 0); next run 2026-12-13 12:00 UTC\n");
  EXPECT_EQ(runner_.take(), std::vector<Command>{kShow});

  const VerbRun json = verb({"status", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(parse_generic_json(json.out).value(),
            Json::parse(R"({"installed": true, "everyHours": 6, "dataDir": "/srv/my data 100%",
                            "command": ["/opt/quillon/bin/quillon", "--data-dir",
                                        "/srv/my data 100%", "fetch"],
                            "lastRun": 1797141600000, "lastResult": 0,
                            "nextRun": 1797163200000, "manager": "systemd"})"));
}

TEST_F(ScheduleTest, DefaultsToDailyAndMakesTheDataFolderAbsolute) {
  runner_.answer = manager;
  const VerbRun r = verb({"install"}, "/srv/data/./archive/");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string timer = read_text(unit("quillon-fetch.timer"));
  EXPECT_NE(timer.find("\nOnCalendar=*-*-* 00:00:00\nPersistent=true\n"), std::string::npos);
  EXPECT_NE(read_text(unit("quillon-fetch.service"))
                .find("\nExecStart=/opt/quillon/bin/quillon --data-dir /srv/data/archive fetch\n"),
            std::string::npos);

  const VerbRun relative = verb({"install"}, "archive");
  EXPECT_EQ(relative.status, 0) << relative.err;
  const auto status = query_schedule(env_);
  ASSERT_TRUE(status) << status.message();
  EXPECT_EQ(status->data_dir, fs::current_path() / "archive");
}

TEST_F(ScheduleTest, WithoutAUserManagerTheFilesStayAndTheCrontabLineIsPrinted) {
  runner_.answer = no_bus;
  const VerbRun r = verb({"install", "--every", "6"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(unit("quillon-fetch.service")), kServiceEvery6);
  EXPECT_EQ(read_text(unit("quillon-fetch.timer")), kTimerEvery6);
  EXPECT_EQ(runner_.take(), std::vector<Command>{kReload});
  EXPECT_NE(r.out.find("No systemd user manager answered (systemctl --user daemon-reload: Failed "
                       "to connect to bus: No medium found), so nothing runs the schedule yet.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("add this line to your crontab (crontab -e):\n"
                       "0 */6 * * * '/opt/quillon/bin/quillon' --data-dir '/srv/my data 100'\\%'' "
                       "fetch\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("closest schedule"), std::string::npos);

  const VerbRun line = verb({"status"});
  EXPECT_EQ(line.status, 0) << line.err;
  EXPECT_EQ(line.out.rfind("Scheduled: every 6 hours, data folder /srv/my data 100%; no systemd "
                           "user manager answered",
                           0),
            0u)
      << line.out;
  const Json json = parse_generic_json(verb({"status", "--json"}).out).value();
  EXPECT_EQ(json["manager"], "none");
  EXPECT_EQ(json["everyHours"], 6);
  EXPECT_TRUE(json["lastRun"].is_null() && json["nextRun"].is_null() &&
              json["lastResult"].is_null());
}

TEST_F(ScheduleTest, MissingSystemctlAndARefusedEnableAreReported) {
  runner_.answer = [](const Command&) {
    ProcessResult result;
    result.start_failure = StartFailure{2, "No such file or directory", true};
    return result;
  };
  VerbRun r = verb({"install", "--every", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("No systemd user manager answered (systemctl was not found)"),
            std::string::npos)
      << r.out;
  // Cron cannot repeat every 5 hours; the text says so.
  EXPECT_NE(r.out.find("\n0 */5 * * * '/opt/quillon/bin/quillon'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(cron cannot repeat every 5 hours; this line is the closest schedule"),
            std::string::npos)
      << r.out;

  runner_.take();
  runner_.answer = [](const Command& command) {
    return command == kEnable ? exited(1, "", "Failed to enable unit: Access denied\n") : exited(0);
  };
  r = verb({"install"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(runner_.take(), (std::vector<Command>{kReload, kEnable}));
  EXPECT_NE(r.out.find("systemctl could not start the timer (systemctl --user enable --now "
                       "quillon-fetch.timer: Failed to enable unit: Access denied)"),
            std::string::npos)
      << r.out;
}

TEST_F(ScheduleTest, RemoveDisablesAndDeletesAndSaysWhenNothingIsInstalled) {
  runner_.answer = manager;
  ASSERT_EQ(verb({"install"}).status, 0);
  runner_.take();

  VerbRun r = verb({"remove"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(runner_.take(), (std::vector<Command>{kDisable, kReload}));
  EXPECT_EQ(r.out, "Removed quillon-fetch.service and quillon-fetch.timer from " +
                       (config_ / "systemd" / "user").string() + "\n");
  EXPECT_FALSE(fs::exists(unit("quillon-fetch.service")));
  EXPECT_FALSE(fs::exists(unit("quillon-fetch.timer")));

  r = verb({"remove"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No schedule installed\n");
  r = verb({"status"});
  EXPECT_EQ(r.out, "No schedule installed\n");
  EXPECT_EQ(parse_generic_json(verb({"status", "--json"}).out).value()["installed"], false);
  EXPECT_TRUE(runner_.take().empty());
}

TEST_F(ScheduleTest, RemoveWithoutAManagerAlsoDropsTheEnableLink) {
  runner_.answer = no_bus;
  ASSERT_EQ(verb({"install"}).status, 0);
  const fs::path link = unit("timers.target.wants") / "quillon-fetch.timer";
  fs::create_directories(link.parent_path());
  fs::create_symlink("../quillon-fetch.timer", link);

  const VerbRun r = verb({"remove"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(unit("quillon-fetch.timer")));
  EXPECT_NE(r.out.find("remove it with crontab -e"), std::string::npos) << r.out;
}

TEST_F(ScheduleTest, UnreadableOrHalfInstalledSchedulesAreReportedNotGuessed) {
  write_text(unit("quillon-fetch.timer"), timer_unit_text(6));
  VerbRun r = verb({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quillon-fetch.service is missing"), std::string::npos) << r.err;

  write_text(unit("quillon-fetch.service"), "[Service]\nExecStart=/usr/bin/true\n");
  r = verb({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not run quillon --data-dir DIR fetch"), std::string::npos) << r.err;

  // Removing still clears it all away.
  EXPECT_EQ(verb({"remove"}).status, 0);
  EXPECT_FALSE(fs::exists(unit("quillon-fetch.service")));
}

TEST_F(ScheduleTest, BadArgumentsAreUsageErrorsThatInstallNothing) {
  const std::vector<Command> cases = {{"install", "--every", "0"},
                                      {"install", "--every", "169"},
                                      {"install", "--every", "-6"},
                                      {"install", "--every", "6h"},
                                      {"install", "--every", "1.5"},
                                      {"install", "--every", ""},
                                      {"install", "--every"},
                                      {"install", "6"},
                                      {"remove", "now"},
                                      {"status", "--yaml"},
                                      {"stop"},
                                      {}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const VerbRun r = verb(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: quillon [--data-dir DIR] schedule install"), std::string::npos)
        << r.err;
  }
  const VerbRun bad_hours = verb({"install", "--every", "169"});
  EXPECT_NE(bad_hours.err.find("--every needs a whole number of hours from 1 to 168, not 169"),
            std::string::npos);

  const VerbRun line_break = verb({"install"}, "/srv/two\nlines");
  EXPECT_EQ(line_break.status, 2);
  EXPECT_NE(line_break.err.find("cannot schedule a path that holds a line break"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(config_ / "systemd"));
  EXPECT_TRUE(runner_.take().empty());
}

TEST_F(ScheduleTest, TheCommandLineDispatchesToTheVerb) {
  std::ostringstream out, err;
  EXPECT_EQ(run_cli({"schedule", "status"}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), "No schedule installed\n");
  EXPECT_EQ(run_cli({"schedule", "install", "--every", "200"}, out, err), 2);
  EXPECT_NE(err.str().find("--every needs a whole number"), std::string::npos) << err.str();
}

TEST(SystemdQuoteTest, QuotesWhatSystemdWouldSplitOrExpandAndReadsItBack) {
  const struct {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/quillon", "/usr/bin/quillon"},
      {"/srv/my data", "\"/srv/my data\""},
      {"/srv/100%", "/srv/100%%"},
      {"/srv/$HOME", "/srv/$$HOME"},
      {"/srv/say \"hi\"", "\"/srv/say \\\"hi\\\"\""},
      {"/srv/back\\slash", "\"/srv/back\\\\slash\""},
      {"/srv/it's", "\"/srv/it's\""},
      {"/srv/a;b", "\"/srv/a;b\""},
      {"/srv/tab\there", "\"/srv/tab\\x09here\""},
      {"/srv/ünïcode", "/srv/ünïcode"},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(systemd_quote(c.arg), c.quoted);
    const auto words = split_exec_line(std::string("/bin/x ") + systemd_quote(c.arg) + " end");
    ASSERT_TRUE(words) << words.message();
    EXPECT_EQ(*words, (std::vector<std::string>{"/bin/x", c.arg, "end"}));
  }
  for (const char* bad : {"\"/srv/open", "/srv/%h", "\"/srv/a\"b", "/srv/\\q"}) {
    EXPECT_FALSE(split_exec_line(bad)) << bad;
  }
}

TEST(ServiceUnitTest, ProgramPathsSystemdCannotRunAreRefusedAndOthersReadBack) {
  for (const char* program :
       {"/opt/it's/quillon", "/opt/a\\b/quillon", "/opt/\"q\"/quillon", "/opt/tab\t/quillon"}) {
    SCOPED_TRACE(program);
    const auto text = service_unit_text({6, program, "/srv/data"});
    ASSERT_FALSE(text);
    EXPECT_NE(text.message().find("systemd cannot run a program whose path holds"),
              std::string::npos);
  }
  // "$" is expanded in arguments only, so the program's path keeps it single.
  const SchedulePlan plan{6, "/opt/$5 100% off;/quillon", "/srv/$HOME 100%"};
  const auto text = service_unit_text(plan);
  ASSERT_TRUE(text) << text.message();
  EXPECT_NE(
      text->find("\nExecStart=\"/opt/$5 100%% off;/quillon\" --data-dir \"/srv/$$HOME 100%%\" "
                 "fetch\n"),
      std::string::npos)
      << *text;
  const auto back = read_units(*text, timer_unit_text(6));
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(back->program, plan.program);
  EXPECT_EQ(back->data_dir, plan.data_dir);
}

TEST(TimerUnitTest, EveryHourCountReadsBack) {
  const std::string service = service_unit_text({6, kProgram, "/srv/data"}).value();
  for (int hours = 1; hours <= kMaxScheduleHours; ++hours) {
    const auto plan = read_units(service, timer_unit_text(hours));
    ASSERT_TRUE(plan) << hours << ": " << plan.message();
    EXPECT_EQ(plan->every_hours, hours);
  }
  EXPECT_NE(timer_unit_text(168).find("\nOnCalendar=Mon *-*-* 00:00:00\nPersistent=true\n"),
            std::string::npos);
  const std::string every5 = timer_unit_text(5);
  EXPECT_NE(every5.find("\nOnBootSec=15min\nOnUnitActiveSec=5h\n"), std::string::npos);
  EXPECT_EQ(every5.find("OnCalendar"), std::string::npos);
}

// systemd's own parsers, where this machine has them, accept every calendar written and the
// units for an awkward data folder without a warning.
TEST(TimerUnitTest, SystemdAcceptsTheUnits) {
  const std::string path = environment_variable("PATH").value_or("");
  const auto analyze = find_program_on_path("systemd-analyze", path);
  const auto program = find_program_on_path("true", path);
  if (!analyze || !program) GTEST_SKIP() << "no systemd-analyze";
  for (int hours = 1; hours <= kMaxScheduleHours; ++hours) {
    const std::string timer = timer_unit_text(hours);
    const std::size_t at = timer.find("OnCalendar=");
    if (at == std::string::npos) continue;
    const std::string plan = timer.substr(at + 11, timer.find('\n', at) - at - 11);
    const ProcessResult result =
        real_process_runner().run(ProcessRequest{*analyze, {"calendar", plan}, {}});
    EXPECT_TRUE(result.status.success()) << plan << ": " << result.err;
  }

  TempDir dir;
  for (const int hours : {6, 5}) {
    SCOPED_TRACE(hours);
    write_text(dir / kServiceUnit,
               service_unit_text({hours, *program, "/srv/my \"data\" $HOME\\100%\tx's"}).value());
    write_text(dir / kTimerUnit, timer_unit_text(hours));
    const ProcessResult result = real_process_runner().run(ProcessRequest{
        *analyze,
        {"--user", "verify", (dir / kTimerUnit).string(), (dir / kServiceUnit).string()},
        {{"XDG_RUNTIME_DIR", dir.path().string()}}});
    EXPECT_TRUE(result.status.success()) << result.err;
    EXPECT_EQ(result.err, "");
  }
}

TEST(CronLineTest, SchedulesAndQuotingSurviveCronAndTheShell) {
  const struct {
    int hours;
    const char* schedule;
    bool exact;
  } cases[] = {{1, "0 * * * *", true},  {6, "0 */6 * * *", true}, {5, "0 */5 * * *", false},
               {24, "0 0 * * *", true}, {30, "0 0 * * *", false}, {48, "0 0 */2 * *", false},
               {168, "0 0 * * 0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    const CronLine line = cron_line({c.hours, "/usr/bin/quillon", "/srv/data"});
    EXPECT_EQ(line.text,
              std::string(c.schedule) + " '/usr/bin/quillon' --data-dir '/srv/data' fetch");
    EXPECT_EQ(line.exact, c.exact);
  }

  // cron turns "\%" into "%" (a bare "%" would end the command); the shell does the rest.
  for (const std::string path :
       {"/srv/my data", "/srv/it's", "/srv/100%", "/srv/a\\%b", "/srv/$HOME `x` \"q\""}) {
    SCOPED_TRACE(path);
    std::string word = cron_quote(path);
    for (std::size_t at = 0; (at = word.find('%', at)) != std::string::npos; ++at) {
      ASSERT_GT(at, 0u);
      ASSERT_EQ(word[at - 1], '\\') << word;
      word.erase(at - 1, 1);
    }
    const ProcessResult shell =
        real_process_runner().run(ProcessRequest{"/bin/sh", {"-c", "printf %s " + word}, {}});
    EXPECT_EQ(shell.out, path);
  }
}

TEST(SchtasksTest, CreateDeleteAndQueryArguments) {
  const auto create = schtasks_create_args(
      {6, "C:\\Program Files\\Quillon\\quillon.exe", "C:\\Users\\me\\Quillon data"});
  ASSERT_TRUE(create) << create.message();
  EXPECT_EQ(*create,
            (Command{"/Create", "/F", "/SC", "HOURLY", "/MO", "6", "/TN", "Quillon Fetch", "/TR",
                     "\"C:\\Program Files\\Quillon\\quillon.exe\" --data-dir "
                     "\"C:\\Users\\me\\Quillon data\" fetch"}));

  // A trailing backslash would escape the closing quote for the C runtime.
  const auto root = schtasks_create_args({48, "C:\\q.exe", "D:\\"});
  ASSERT_TRUE(root) << root.message();
  EXPECT_EQ(*root, (Command{"/Create", "/F", "/SC", "DAILY", "/MO", "2", "/TN", "Quillon Fetch",
                            "/TR", "\"C:\\q.exe\" --data-dir \"D:\\\\\" fetch"}));

  EXPECT_FALSE(schtasks_create_args({30, "C:\\q.exe", "D:\\data"}));
  EXPECT_FALSE(schtasks_create_args({6, "C:\\q.exe", "D:\\say \"hi\""}));
  EXPECT_EQ(schtasks_delete_args(), (Command{"/Delete", "/F", "/TN", "Quillon Fetch"}));
  EXPECT_EQ(schtasks_query_args(),
            (Command{"/Query", "/TN", "Quillon Fetch", "/FO", "LIST", "/V"}));
}

// Reads a task's local times as if the computer kept UTC.
std::optional<std::int64_t> as_utc(const LocalTime& t) {
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", t.year, t.month, t.day);
  const auto n = parse_day(day);
  if (!n) return std::nullopt;
  return *n * kMsPerDay + ((t.hour * 60 + t.minute) * 60 + t.second) * 1000LL;
}

TEST(SchtasksTest, StatusReadsTheVerboseListing) {
  const auto create = schtasks_create_args({6, "C:\\Program Files\\Quillon\\quillon.exe", "D:\\"});
  ASSERT_TRUE(create);
  const std::string listing =
      "\r\nFolder: \\\r\n"
      "HostName:                             DESK\r\n"
      "TaskName:                             \\Quillon Fetch\r\n"
      "Next Run Time:                        12/13/2026 12:00:00 PM\r\n"
      "Status:                               Ready\r\n"
      "Last Run Time:                        12/13/2026 6:00:00 AM\r\n"
      "Last Result:                          75\r\n"
      "Task To Run:                          " +
      create->back() +
      "\r\n"
      "Stop Task If Runs X Hours and X Mins: 72:00:00\r\n"
      "Schedule Type:                        Hourly \r\n"
      "Start Time:                           6:00:00 AM\r\n"
      "Repeat: Every:                        6 Hour(s), 0 Minute(s)\r\n";
  ScheduleStatus status = schtasks_status(listing, as_utc);
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.every_hours, 6);
  EXPECT_EQ(status.data_dir, fs::path("D:\\"));
  EXPECT_EQ(status.command,
            (Command{"C:\\Program Files\\Quillon\\quillon.exe", "--data-dir", "D:\\", "fetch"}));
  EXPECT_EQ(status.last_run_ms, 1797141600000);
  EXPECT_EQ(status.next_run_ms, 1797163200000);
  EXPECT_EQ(status.last_result, 75);
  EXPECT_EQ(status.manager, "task-scheduler");

  const std::string never =
      "TaskName: \\Quillon Fetch\nNext Run Time: N/A\nLast Run Time: 11/30/1999 12:00:00 AM\n"
      "Last Result: 267011\nSchedule Type: Daily\nDays: Every 2 day(s)\n";
  status = schtasks_status(never, as_utc);
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.every_hours, 48);
  EXPECT_FALSE(status.last_run_ms || status.next_run_ms || status.last_result);
  EXPECT_EQ(status_line(status), "Scheduled: every 48 hours; not run yet; no next run planned");

  EXPECT_FALSE(schtasks_status("", as_utc).installed);
}

}  // namespace
}  // namespace quillon
