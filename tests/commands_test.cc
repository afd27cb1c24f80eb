// The application on the fake host: start-up, the page's commands and their answers, and the
// tray's refresh.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quillon/demo.h"
#include "quillon/export.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "shell/fake/fake_host.h"
#include "startup.h"
#include "support/fake_gh.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::FakeGh;

// Any request over HTTP fails at once, so no test here can depend on a network.
class NoHttp final : public HttpClient {
 public:
  Result<HttpResponse> get(const HttpRequest&) override { return Error{"no network here"}; }
};

FakeHost::Options at(const fs::path& dir) {
  FakeHost::Options options;
  options.app_data_dir = dir;
  return options;
}

// The application is constructed but not set up. Tests call set_up themselves, which lets them put
// settings or gh answers in place first.
class AppTest : public ::testing::Test {
 protected:
  AppServices services(GhTools tools) {
    return AppServices{tools.gh, tools, http_, RegistrySettings{}, real_sleeper(), clock_};
  }
  // Goes through the dispatcher with JSON arguments. The result is false when the command refuses
  // the call; otherwise it holds the answer, even one that says "ok" is false. A starred call
  // relies on there being an answer.
  CommandAnswer call(std::string_view name, Json args = Json::object()) {
    return FakeHost::call(dispatcher_, name, std::move(args));
  }
  // A run reports the phase "auth" once, so count("auth") serves the tests as the number of runs
  // started since the events were last cleared.
  std::size_t count(std::string_view phase) const {
    std::size_t n = 0;
    for (const auto& e : host_.events_named("fetch:progress")) n += e.payload["phase"] == phase;
    return n;
  }

  // Members are built in this order and destroyed in reverse. The application comes last because
  // it refers to the others, and so it ends while they are still alive.
  testing::TempDir dir_;
  FakeGh gh_;  // signed out unless a test answers "api user"
  NoHttp http_;
  ManualClock clock_{testing::day_ms("2024-06-30", 12)};
  FakeHost host_{at(dir_.path())};
  Dispatcher dispatcher_{host_};
  std::ostringstream console_;
  QuillonApp app_{host_, dispatcher_, services(gh_.tools()),
                  std::make_shared<Logger>(clock_, console_, console_)};
};

TEST_F(AppTest, FirstStartSeedsSettingsOpensTheLogAndDefersBothAutomaticRuns) {
  EXPECT_EQ(*call("logs_path"), Json()) << "no log file before set-up";
  ASSERT_TRUE(app_.set_up());

  // The folder was empty, so these values were written by set_up itself.
  const AppSettings settings = load_settings(dir_.path());
  EXPECT_EQ(settings.auto_fetch_hours, 24u);
  EXPECT_TRUE(settings.auto_star_history);
  EXPECT_EQ(*call("logs_path"), Json((dir_ / "logs" / "quillon.log").string()));
  EXPECT_NE(testing::read_text(dir_ / "logs" / "quillon.log").find("Quillon starting"),
            std::string::npos);
  EXPECT_TRUE(app_.runtime().auto_fetch_pending.load());
  EXPECT_TRUE(app_.runtime().auto_history_pending.load());
  EXPECT_TRUE(host_.events().empty()) << "nothing starts before the page is ready";

  // While a run holds the claim, the page's ready report starts nothing and keeps both.
  ASSERT_TRUE(app_.runtime().claim_fetch());
  // The page gets the same answer whether or not a run could start, so only the events and the
  // pending flags tell the two cases apart.
  EXPECT_EQ(*call("renderer_ready"), (Json{{"ok", true}}));
  // Without this wait, a run started by mistake might not have reported yet and the empty event
  // list would prove nothing.
  app_.commands().wait_for_runs();
  EXPECT_TRUE(host_.events().empty());
  EXPECT_TRUE(app_.runtime().auto_fetch_pending.load());
  EXPECT_TRUE(app_.runtime().auto_history_pending.load());
  app_.runtime().release_fetch();

  // Both run, one after the other: the star-history load is not lost to the first run.
  gh_.answer({"api", "user"}, "octo\n");
  // An empty repository list lets both runs finish without any further gh answers.
  gh_.answer({"repo", "list"}, "[]");
  EXPECT_EQ(*call("renderer_ready"), (Json{{"ok", true}}));
  app_.commands().wait_for_runs();
  EXPECT_FALSE(app_.runtime().auto_fetch_pending.load());
  EXPECT_FALSE(app_.runtime().auto_history_pending.load());
  std::vector<std::string> kinds;
  for (const auto& e : host_.events_named("fetch:done")) kinds.push_back(e.payload["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"fetch", "history"}));
  EXPECT_EQ(count("error"), 0u);
  // Stored so that a later start does not load the star history again.
  EXPECT_TRUE(load_settings(dir_.path()).star_history_loaded);
  const std::size_t after = count("auth");
  // Each of the two runs signs in for itself.
  EXPECT_EQ(after, 2u);

  // A reload starts nothing more.
  EXPECT_EQ(*call("renderer_ready"), (Json{{"ok", true}}));
  app_.commands().wait_for_runs();
  EXPECT_EQ(count("auth"), after);
}

TEST_F(AppTest, ARecentFetchAndLoadedHistoryLeaveNothingPending) {
  ASSERT_TRUE(update_settings(dir_.path(), [&](AppSettings& s) {
    s.auto_fetch_hours = 24;
    s.last_fetch_at = clock_.now_ms() - 24 * 3'600'000;  // exactly 24 hours: not yet due
    s.star_history_loaded = true;
    // Left on, so that it is the history already loaded, and not the user's preference, that keeps
    // the second run from being due.
    s.auto_star_history = true;
  }));
  ASSERT_TRUE(app_.set_up());
  EXPECT_FALSE(app_.runtime().auto_fetch_pending.load());
  EXPECT_FALSE(app_.runtime().auto_history_pending.load());
}

TEST_F(AppTest, TrayRefreshStartsARunWithOrWithoutQuotes) {
  ASSERT_TRUE(app_.set_up());
  // Through the tray library's event, which hands the listener the payload as JSON text.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"refresh", 1}, {"Refresh", 0}, {"show", 0}};
  for (const auto& [action, runs] : cases) {
    SCOPED_TRACE(action);
    // Cleared for each case, so the count below belongs to this action alone.
    host_.clear_events();
    // gh is signed out here, so the run ends soon after its "auth" report, which is all that needs
    // counting.
    app_.shell()->emit("tray:action", Json(action));
    app_.commands().wait_for_runs();
    EXPECT_EQ(count("auth"), runs);
  }
  // The bare text, without quotes, counts as well.
  host_.clear_events();
  app_.on_tray_action("refresh");
  app_.commands().wait_for_runs();
  EXPECT_EQ(count("auth"), 1u);
}

TEST_F(AppTest, FetchCommandsAnswerAndRespectTheClaim) {
  ASSERT_TRUE(app_.set_up());
  EXPECT_EQ(*call("fetch_status"), (Json{{"inProgress", false}}));

  // The test holds the claim in place of a run. No work is going on, yet the commands must behave
  // as if it were.
  ASSERT_TRUE(app_.runtime().claim_fetch());
  host_.clear_events();
  EXPECT_EQ(*call("fetch_run", Json{{"options", Json::object()}}),
            (Json{{"error", "Fetch already in progress"}, {"ok", false}, {"started", false}}));
  EXPECT_EQ(*call("fetch_status"), (Json{{"inProgress", true}}));
  app_.commands().wait_for_runs();
  EXPECT_TRUE(host_.events().empty());
  app_.runtime().release_fetch();

  // A null option counts as one that was not given.
  EXPECT_EQ(*call("fetch_run", Json{{"options", Json{{"includeStarHistory", nullptr}}}}),
            (Json{{"ok", true}, {"started", true}}));
  app_.commands().wait_for_runs();
  EXPECT_EQ(count("auth"), 1u);

  // Malformed arguments make the call itself fail. A fetch already in progress is different: it
  // gets a proper answer with "ok" false.
  EXPECT_FALSE(call("fetch_run", Json::object())) << "options are required";
  EXPECT_FALSE(call("fetch_run", Json{{"options", Json{{"includeStarHistory", "yes"}}}}));
}

TEST_F(AppTest, ExportAsksWhereToSaveAndWritesTheFileThere) {
  ASSERT_TRUE(
      save_snapshot(dir_.path(), {RepoTotals{"octo/a, \"b\"", 5, 9, {}, {}, {}}}, 5, 9, clock_));
  const fs::path target = dir_ / "chosen" / "stars.csv";
  // The export does not create the folder it is sent to, as the third case below shows, so it has
  // to exist.
  fs::create_directories(target.parent_path());
  host_.set_save_path(target);
  // This answer says only that the dialog was asked for. The outcome follows in an "export:done"
  // event, which is why each step waits for one.
  EXPECT_EQ(*call("export_save", Json{{"what", "stars"}, {"rangeDays", 7}}),
            (Json{{"ok", true}, {"asked", true}}));
  ASSERT_TRUE(host_.wait_for_events("export:done", 1));
  EXPECT_EQ(host_.events_named("export:done").back().payload,
            (Json{{"ok", true}, {"what", "stars"}, {"path", path_text(target)}}));
  EXPECT_EQ(testing::read_text(target), export_data_text(dir_.path(), ExportWhat::kStars, Json(7),
                                                         ExportFormat::kCsv, clock_.now_ms()));
  // The name octo/a, "b" is written with quotes around it and its inner quotes doubled.
  EXPECT_NE(testing::read_text(target).find("\"octo/a, \"\"b\"\"\""), std::string::npos);

  // Cancelled: nothing is written.
  host_.set_save_path(std::nullopt);
  EXPECT_EQ(
      *call("export_save", Json{{"what", "traffic"}, {"rangeDays", "all"}, {"format", "json"}}),
      (Json{{"ok", true}, {"asked", true}}));
  // The count waited for covers the whole test, so it goes up by one with each export.
  ASSERT_TRUE(host_.wait_for_events("export:done", 2));
  EXPECT_EQ(host_.events_named("export:done").back().payload,
            (Json{{"ok", false}, {"what", "traffic"}, {"cancelled", true}}));

  // A place that cannot be written is reported, and leaves nothing.
  host_.set_save_path(dir_ / "missing" / "health.csv");
  // Only the table is named; the format then falls back to CSV, as the file name suggested below
  // shows.
  EXPECT_TRUE(call("export_save", Json{{"what", "health"}}));
  ASSERT_TRUE(host_.wait_for_events("export:done", 3));
  const Json failed = host_.events_named("export:done").back().payload;
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed.value("error", "").find("could not write"), std::string::npos) << failed;
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // The suggested name holds the table, the range, the clock's day and the format. Health is a
  // table without a range, so its name has none.
  EXPECT_EQ(host_.save_dialogs(),
            (std::vector<std::string>{"Export stars [quillon-stars-7d-2024-06-30.csv]",
                                      "Export traffic [quillon-traffic-all-2024-06-30.json]",
                                      "Export health [quillon-health-2024-06-30.csv]"}));
  std::vector<fs::path> chosen;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    chosen.push_back(entry.path());
  }
  // The chosen folder holds the finished file alone, with no temporary file beside it.
  EXPECT_EQ(chosen, std::vector<fs::path>{target});

  // The page must send the range as a number: "7" as text is refused here, though the command line
  // takes it in that form.
  for (const Json& args : {Json{{"what", "stargazers"}}, Json{{"what", "stars"}, {"rangeDays", 0}},
                           Json{{"what", "stars"}, {"rangeDays", "7"}},
                           Json{{"what", "stars"}, {"format", "xlsx"}}, Json::object()}) {
    SCOPED_TRACE(args.dump());
    EXPECT_FALSE(call("export_save", args));
  }
  // Still the three dialogs from before, so wrong arguments are refused before the user is asked
  // anything.
  EXPECT_EQ(host_.save_dialogs().size(), 3u);
}

TEST_F(AppTest, LogsTimingsAndDashboardAnswers) {
  ASSERT_TRUE(app_.set_up());
  for (int i = 0; i < 9; ++i) app_.runtime().logger->log("info", "line " + std::to_string(i));
  // A limit above the number of entries simply returns them all.
  const Json all = *call("logs_get", Json{{"limit", 30}});
  ASSERT_EQ(all.size(), 10u);  // "Quillon starting" and the nine
  EXPECT_EQ(all[0]["message"], "Quillon starting");
  const Json two = *call("logs_get", Json{{"limit", 2}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["message"], "line 8");
  for (int i = 0; i < 100; ++i) app_.runtime().logger->log("info", "more");
  // By now 110 lines have been logged; without a limit the answer holds 80.
  EXPECT_EQ(call("logs_get")->size(), 80u);
  EXPECT_FALSE(call("logs_get", Json{{"limit", -1}}));

  EXPECT_EQ(*call("timings_get"), timing_summary(dir_.path()));

  const Json thirty = *call("dashboard_get");
  // Leaving the range out means 30 days, and so does an explicit null further down.
  EXPECT_EQ(thirty, *call("dashboard_get", Json{{"rangeDays", 30}}));
  EXPECT_EQ(thirty["demoMode"], false);
  EXPECT_EQ(thirty["onboardingComplete"], false);
  EXPECT_TRUE(call("dashboard_get", Json{{"rangeDays", "all"}})->contains("metrics"));
  EXPECT_EQ(thirty, *call("dashboard_get", Json{{"rangeDays", nullptr}}));
  // Each value has the wrong JSON type or form. The error must name what was sent, so "30" is
  // reported as a string and 7.5 as a fractional number.
  const struct {
    Json value;
    const char* kind;
  } wrong[] = {{"30", "a string"},
               {"ALL", "a string"},
               {true, "a boolean"},
               {7.5, "a fractional number"},
               {Json::array({7}), "an array"},
               {Json::object(), "an object"}};
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.value.dump());
    const auto refused = call("dashboard_get", Json{{"rangeDays", w.value}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.message(),
              std::string("dashboard_get: argument \"rangeDays\" must be a whole "
                          "number of days or \"all\", not ") +
                  w.kind);
  }
}

TEST_F(AppTest, SampleDataAndOnboardingCommands) {
  ASSERT_TRUE(app_.set_up());
  EXPECT_EQ(*call("seed_demo"), (Json{{"ok", true}, {"snapshots", 30}, {"starHistories", 5}}));
  EXPECT_TRUE(load_settings(dir_.path()).demo_mode);
  // The shell keeps settings of its own, and the seeding leaves them unchanged.
  EXPECT_EQ(app_.shell()->setting("demoMode"), Json(false)) << "the file only";
  EXPECT_EQ(call("dashboard_get")->at("demoMode"), true);

  EXPECT_EQ(*call("dismiss_demo"), (Json{{"ok", true}}));
  EXPECT_FALSE(is_demo_data(load_snapshots(dir_.path())));
  EXPECT_FALSE(load_settings(dir_.path()).demo_mode);

  // A day already holding the user's own snapshot refuses the sample.
  RepoTotals real;
  real.name = "octo/real";
  real.stars = 1;
  // Saved after the sample is dismissed, so it is the only snapshot when the seeding is tried
  // again.
  ASSERT_TRUE(save_snapshot(dir_.path(), {real}, 1, 0, clock_));
  const Json refused = *call("seed_demo");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused["error"].is_string());

  EXPECT_EQ(*call("complete_onboarding"), (Json{{"ok", true}}));
  EXPECT_TRUE(load_settings(dir_.path()).onboarding_complete);
  // Unlike the demo flag, this one reaches both the settings file and the shell's own settings.
  EXPECT_EQ(app_.shell()->setting("onboardingComplete"), Json(true));
}

TEST_F(AppTest, ADemoSampleLastsUntilThePageIsNextReady) {
  ASSERT_TRUE(app_.set_up());
  // With both automatic runs cancelled, the ready report can do nothing but its clean-up, so no
  // fetch interferes with the checks.
  app_.runtime().auto_fetch_pending.store(false);
  app_.runtime().auto_history_pending.store(false);
  ASSERT_TRUE(call("seed_demo")->at("ok").get<bool>());
  EXPECT_EQ(*call("renderer_ready"), (Json{{"ok", true}}));
  EXPECT_TRUE(load_snapshots(dir_.path()).empty());
  // The purge alone leaves the flag as the file holds it; the next fetch clears it. The page's
  // banner follows the data, not the flag.
  EXPECT_TRUE(load_settings(dir_.path()).demo_mode);
  EXPECT_EQ(call("dashboard_get")->at("demoMode"), false);
}

TEST_F(AppTest, ACommandLineSampleStaysUntilDismissed) {
  ASSERT_TRUE(app_.set_up());
  app_.runtime().auto_fetch_pending.store(false);
  app_.runtime().auto_history_pending.store(false);
  // Seeds through the library and marks the source as the command line's. Without the mark, the
  // first ready report would remove the sample as in the test above.
  ASSERT_TRUE(seed_demo_data(dir_.path(), clock_));
  ASSERT_TRUE(mark_demo_source(dir_.path(), kDemoSourceCli));
  // Two reports stand for a page load and a reload; the sample has to outlast both.
  for (int load = 0; load < 2; ++load) ASSERT_TRUE(call("renderer_ready"));
  EXPECT_EQ(load_snapshots(dir_.path()).size(), 30u);
  EXPECT_EQ(call("dashboard_get")->at("demoMode"), true);

  EXPECT_EQ(*call("dismiss_demo"), (Json{{"ok", true}}));
  EXPECT_TRUE(load_snapshots(dir_.path()).empty());
  EXPECT_FALSE(demo_kept_until_dismissed(dir_.path()));
}

TEST_F(AppTest, CommandsThatReadWholeFoldersAnswerWhileTheUiThreadIsBusy) {
  ASSERT_TRUE(app_.set_up());
  app_.runtime().auto_fetch_pending.store(false);
  app_.runtime().auto_history_pending.store(false);
  // A long task on the UI thread, held until the test lets go (or ten seconds pass).
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = false, release = false, done = false;
  dispatcher_.add_dispatch("hold_ui", [&](const CommandArgs&) -> CommandAnswer {
    std::unique_lock lock(mutex);
    busy = true;
    changed.notify_all();
    // The time limit turns a failure into a result: a command that needs the UI thread is answered
    // after ten seconds, with done already true, instead of hanging the test for good.
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    done = true;
    return Json();
  });
  // The call lasts as long as its handler, so it needs a thread of its own.
  std::thread holder([&] { (void)call("hold_ui"); });
  {
    std::unique_lock lock(mutex);
    // Without this wait the commands below could be answered before the handler had taken the UI
    // thread, and would prove nothing.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return busy; }));
  }
  const auto answered_while_busy = [&](const char* name) {
    SCOPED_TRACE(name);
    const CommandAnswer answer = call(name);
    EXPECT_TRUE(answer);
    // The handler sets done on another thread, so it is read under the same mutex.
    std::lock_guard lock(mutex);
    EXPECT_FALSE(done) << name << " waited for the UI thread";
    return answer ? *answer : Json();
  };
  EXPECT_EQ(answered_while_busy("seed_demo")["ok"], true);
  EXPECT_EQ(answered_while_busy("renderer_ready"), (Json{{"ok", true}}));
  EXPECT_EQ(answered_while_busy("dismiss_demo"), (Json{{"ok", true}}));
  EXPECT_EQ(answered_while_busy("timings_get"), timing_summary(dir_.path()));
  {
    std::lock_guard lock(mutex);
    // Changed under the mutex, so the waiting handler cannot miss it. The join then comes before
    // the test ends, because the handler uses these locals by reference.
    release = true;
  }
  changed.notify_all();
  holder.join();
}

TEST_F(AppTest, GhCommandsReportStatusAndRecordTheAuthSample) {
  gh_.answer({"--version"}, "gh version 2.23.0 (2023-02-27)\n");
  gh_.answer({"api", "user"}, "octo\n");
  ASSERT_TRUE(app_.set_up());

  const Json status = *call("gh_status");
  EXPECT_EQ(status, (Json{{"installed", true},
                          {"path", FakeGh::program().string()},
                          {"version", "2.23.0"},
                          {"authenticated", true},
                          {"user", "octo"},
                          {"message", nullptr}}));

  Json auth = *call("auth_check");
  EXPECT_TRUE(auth["ms"].is_number_unsigned());
  // The count is 1, so the status command before it recorded no sample.
  EXPECT_EQ(auth["timing"]["authCount"], 1);
  // The duration differs from run to run and the summary has been checked, so both are taken out
  // and the rest is compared as a whole.
  auth.erase("ms");
  auth.erase("timing");
  EXPECT_EQ(auth, (Json{{"ok", true},
                        {"user", "octo"},
                        {"error", nullptr},
                        {"installed", true},
                        {"path", FakeGh::program().string()},
                        {"version", "2.23.0"}}));

  const Json installed = *call("gh_install");
  EXPECT_EQ(installed["status"], status);
  // What the install command achieves depends on the machine, so either outcome is accepted, as
  // long as it brings the text that belongs to it.
  EXPECT_TRUE(installed.contains(installed["ok"] == true ? "message" : "error"));
}

// Signed in as octo with two repositories; every other call fails at once. Records the calls.
class TwoRepoGh final : public GhRunner {
 public:
  Result<std::string> run(const std::vector<std::string>& args, unsigned) override {
    // The run calls in from its own thread while the test reads the count, so both go through the
    // mutex.
    std::lock_guard lock(mutex_);
    ++calls_;
    if (args.size() >= 2 && args[0] == "api" && args[1] == "user") return std::string("octo\n");
    if (!args.empty() && args[0] == "repo") {
      return std::string(R"([{"nameWithOwner":"octo/a","stargazerCount":1},)"
                         R"({"nameWithOwner":"octo/b","stargazerCount":2}])");
    }
    return Error{"HTTP 404: Not Found"};
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t calls_ = 0;
};

// Holds a run in its first pause until a stop ends it, or a minute passes; tells which.
class HeldSleeper final : public Sleeper {
 public:
  // Quitting could not interrupt a plain sleep, so a run that uses one fails the test.
  void sleep_ms(std::int64_t) override { ADD_FAILURE() << "a run's pause cannot be stopped"; }
  bool sleep_or_stop(std::int64_t, const StopSignal& stop) override {
    {
      std::lock_guard lock(mutex_);
      entered_ = true;
    }
    changed_.notify_all();
    // The wait is made without holding the mutex; otherwise wait_until_entered could not look at
    // the flag while the run is held here.
    const bool stopped = stop.wait_ms(60'000);
    std::lock_guard lock(mutex_);
    ended_by_stop_ = stopped;
    return stopped;
  }
  bool wait_until_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }
  // Empty until the pause has ended, then true for a stop and false for a pause that ran its full
  // minute.
  std::optional<bool> ended_by_stop() const {
    std::lock_guard lock(mutex_);
    return ended_by_stop_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  std::optional<bool> ended_by_stop_;
};

TEST(AppStopTest, QuittingEndsARunHeldInAPauseWithoutSavingIt) {
  testing::TempDir dir;
  TwoRepoGh gh;
  HeldSleeper sleeper;
  NoHttp http;
  ManualClock clock(testing::day_ms("2024-06-30", 12));
  FakeHost host(at(dir.path()));
  Dispatcher dispatcher(host);
  std::ostringstream console;
  // Held by pointer so that the test can destroy the application alone and still question the
  // host, gh and the sleeper afterwards.
  auto app =
      std::make_unique<QuillonApp>(host, dispatcher,
                                   AppServices{gh, GhTools{gh_locator(), real_process_runner(), gh},
                                               http, RegistrySettings{}, sleeper, clock},
                                   std::make_shared<Logger>(clock, console, console));
  ASSERT_TRUE(app->set_up());
  ASSERT_EQ(*FakeHost::call(dispatcher, "fetch_run", Json{{"options", Json::object()}}),
            (Json{{"ok", true}, {"started", true}}));
  ASSERT_TRUE(sleeper.wait_until_entered());
  // Counted while the run is held in its pause, so the number cannot change before the stop.
  const std::size_t calls = gh.calls();

  app.reset();  // what Quit does: the run is stopped, then joined
  EXPECT_EQ(sleeper.ended_by_stop(), true);
  EXPECT_EQ(gh.calls(), calls) << "no request after the stop";
  EXPECT_TRUE(load_snapshots(dir.path()).empty()) << "a stopped run's partial figures are kept";
  // A run ended by quitting is not reported to the page as a failed one.
  for (const auto& e : host.events_named("fetch:progress")) EXPECT_NE(e.payload["phase"], "error");
}

TEST(AppWorkerFailureTest, WorkersThatThrowAnswerTheirFailureObjects) {
  testing::TempDir dir;
  // The search for gh throws as soon as it is tried. The exception must end up in the answer and
  // not leave the worker.
  GhLocator broken([]() -> GhSearchPlaces { throw std::runtime_error("search broke"); });
  FakeGh gh;
  NoHttp http;
  FakeHost host(at(dir.path()));
  Dispatcher dispatcher(host);
  const GhTools tools{broken, real_process_runner(), gh.runner()};
  // Not set up: the commands already answer once the application is constructed.
  QuillonApp app(
      host, dispatcher,
      AppServices{gh.runner(), tools, http, RegistrySettings{}, real_sleeper(), system_clock()});

  const auto answer = [&](const char* name) {
    auto a = FakeHost::call(dispatcher, name, Json::object());
    EXPECT_TRUE(a) << name;
    return a ? *a : Json();
  };
  const Json status = answer("gh_status");
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["authenticated"], false);
  EXPECT_NE(status["message"].get<std::string>().find("search broke"), std::string::npos);
  // Exactly "installed", "authenticated" and "message": the status failure has no "ok" field,
  // unlike the two commands below, which answer with just "ok" and "error".
  EXPECT_EQ(status.size(), 3u);
  for (const char* name : {"auth_check", "gh_install"}) {
    const Json failed = answer(name);
    EXPECT_EQ(failed["ok"], false) << name;
    EXPECT_NE(failed["error"].get<std::string>().find("search broke"), std::string::npos);
    EXPECT_EQ(failed.size(), 2u);
  }
}

}  // namespace
}  // namespace quillon
