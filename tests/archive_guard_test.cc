// The archive guard over weeks and a year on a manual clock: automatic fetches while the
// program stays open, a stand-in GitHub that serves the moving 14-day traffic window, the
// warning before a loss, and the data folder's fetch lock as the page sees it.
#include "archive_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <sstream>

#include "quillon/dates.h"
#include "quillon/fetch_lock.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "quillon/traffic.h"
#include "shell/fake/fake_host.h"
#include "startup.h"
#include "support/recorders.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace quillon {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kHour = 3'600'000;

class NoHttp final : public HttpClient {
 public:
  Result<HttpResponse> get(const HttpRequest&) override { return Error{"no network here"}; }
};

// GitHub as a traffic source: one repository with views and clones on every day, of which it
// answers only the last 14 days (today included), as GitHub does.
class WindowedGitHub final : public GhRunner {
 public:
  explicit WindowedGitHub(const Clock& clock) : clock_(clock) {}

  static std::uint64_t views_on(std::int64_t day) {
    return 1 + static_cast<std::uint64_t>(day % 97);
  }

  Result<std::string> run(const std::vector<std::string>& args, unsigned) override {
    const auto starts = [&](std::initializer_list<const char*> prefix) {
      std::size_t i = 0;
      for (const char* p : prefix) {
        if (i >= args.size() || args[i] != p) return false;
        ++i;
      }
      return true;
    };
    if (starts({"api", "user"})) {
      std::lock_guard lock(mutex_);
      ++sign_ins_;
      return std::string("octo\n");
    }
    if (starts({"repo", "list"})) {
      return R"([{"nameWithOwner":"octo/tool","stargazerCount":)" + std::to_string(stars_.load()) +
             "}]";
    }
    for (const char* kind : {"views", "clones"}) {
      if (starts({"api", (std::string("repos/octo/tool/traffic/") + kind).c_str()})) {
        return window(kind);
      }
    }
    if (starts({"api"}) && args.size() > 1 &&
        args[1].find("/traffic/popular/") != std::string::npos) {
      return std::string();
    }
    return Error{"not served here"};
  }

  std::size_t sign_ins() const {
    std::lock_guard lock(mutex_);
    return sign_ins_;
  }
  void set_stars(std::uint64_t stars) { stars_.store(stars); }

 private:
  std::string window(const std::string& kind) const {
    const std::int64_t today = day_number_of(clock_.now_ms());
    Json days = Json::array();
    for (std::int64_t d = today - 13; d <= today; ++d) {
      days.push_back(
          Json{{"timestamp", day_text(d) + "T00:00:00Z"}, {"count", views_on(d)}, {"uniques", 1}});
    }
    return to_compact(Json{{kind, days}});
  }

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::size_t sign_ins_ = 0;
  std::atomic<std::uint64_t> stars_{3};
};

FakeHost::Options at(const fs::path& dir) {
  FakeHost::Options options;
  options.app_data_dir = dir;
  return options;
}

class ArchiveGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app_.set_up()); }

  AppServices services() {
    GhTools real = real_gh_tools();
    return AppServices{github_,  GhTools{real.locator, real.processes, github_},
                       http_,    RegistrySettings{},
                       sleeper_, clock_};
  }
  ArchiveGuard& guard() { return *app_.archive_guard(); }
  void fetch_now() {
    ASSERT_TRUE(app_.commands().start_fetch(false));
    app_.commands().wait_for_runs();
  }
  std::size_t notifications() const { return host_.notifications().size(); }

  testing::TempDir dir_;
  const std::int64_t start_ = testing::day_ms("2026-01-01", 12);
  ManualClock clock_{start_};
  WindowedGitHub github_{clock_};
  NoHttp http_;
  testing::RecordingSleeper sleeper_;
  FakeHost host_{at(dir_.path())};
  Dispatcher dispatcher_{host_};
  std::ostringstream console_;
  QuillonApp app_{host_, dispatcher_, services(),
                  std::make_shared<Logger>(clock_, console_, console_)};
};

TEST_F(ArchiveGuardTest, LeftRunningForThirtyDaysItFetchesOnItsOwnOncePerAutoFetchHours) {
  ASSERT_TRUE(update_settings(dir_.path(), [](AppSettings& s) { s.auto_fetch_hours = 24; }));
  std::vector<std::int64_t> fetched_at;
  std::size_t checks = 0;
  // As the guard's own thread does: the first check one interval after the start.
  for (std::int64_t next = start_ + kGuardIntervalMs; next < start_ + 30 * kMsPerDay;) {
    ASSERT_LT(++checks, 30u * 24 + 60) << "checks must not run more often than hourly";
    clock_.set(next);
    const std::size_t before = github_.sign_ins();
    next = guard().check();
    app_.commands().wait_for_runs();
    if (github_.sign_ins() > before) fetched_at.push_back(clock_.now_ms());
    ASSERT_GT(next, clock_.now_ms());
  }
  // Due the first millisecond after 24 hours, and fetched right then.
  ASSERT_EQ(fetched_at.size(), 30u);
  EXPECT_EQ(fetched_at.front(), start_ + kHour);
  for (std::size_t i = 1; i < fetched_at.size(); ++i) {
    EXPECT_EQ(fetched_at[i] - fetched_at[i - 1], 24 * kHour + 1) << "fetch " << i;
  }
  EXPECT_EQ(load_settings(dir_.path()).last_fetch_at, fetched_at.back());
}

TEST_F(ArchiveGuardTest, AFetchThatPassesAMilestoneNotifiesOnceAfterTheRun) {
  fetch_now();  // the first fetch: nothing to compare with
  EXPECT_TRUE(host_.notifications().empty());
  github_.set_stars(100);
  clock_.advance(kHour);
  fetch_now();
  ASSERT_EQ(host_.notifications().size(), 1u);
  EXPECT_EQ(host_.notifications()[0].title, "Star milestone");
  EXPECT_EQ(host_.notifications()[0].body, "octo/tool reached 100 stars");
  clock_.advance(kHour);
  fetch_now();
  EXPECT_EQ(host_.notifications().size(), 1u) << "said once";
  const auto kept = app_.commands().notifications_recent();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["text"], "octo/tool reached 100 stars");
}

TEST_F(ArchiveGuardTest, ANotificationClickShowsTheWindowOnItsViewAndFailuresAreLoggedOnce) {
  NotificationListener* listener = host_.notification_listener();
  ASSERT_NE(listener, nullptr);
  host_.main_window().hide();
  listener->on_notification_clicked("traffic");
  EXPECT_TRUE(host_.main_window().is_visible());
  const auto opened = host_.events_named("notification:open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].payload, (Json{{"view", "traffic"}}));
  // A page let go while hidden loads anew on this show, too late for the event: it opens on
  // the stored view instead.
  EXPECT_EQ(app_.shell()->setting("activeView"), std::optional<Json>("traffic"));

  listener->on_notification_failed("no notification service");
  listener->on_notification_failed("no notification service");
  const std::string console = console_.str();
  const auto first = console.find("Desktop notifications cannot be shown");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(console.find("Desktop notifications cannot be shown", first + 1), std::string::npos);
}

class ArchiveYearTest : public ArchiveGuardTest {
 protected:
  // One year from 2026-01-01: a fetch on day 0 and then after each gap, and on the last
  // day; the guard reviews the archive every day. Returns the days on which it warned.
  template <class NextGap>
  std::vector<std::int64_t> live_a_year(NextGap next_gap) {
    std::vector<std::int64_t> warned;
    std::int64_t next_fetch = 0;
    for (std::int64_t day = 0; day < 365; ++day) {
      clock_.set(start_ + day * kMsPerDay);
      if (day == next_fetch || day == 364) {
        fetch_now();
        next_fetch = day + next_gap(day);
      }
      const std::size_t before = notifications();
      guard().review_archive();
      if (notifications() > before) warned.push_back(day);
    }
    return warned;
  }
  std::int64_t first_day() const { return day_number_of(start_); }
  ArchiveEntry archive() {
    auto entries = load_archive_status(dir_.path(), clock_.now_ms());
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? ArchiveEntry{} : entries[0];
  }
};

TEST_F(ArchiveYearTest, FetchesLessThanFourteenDaysApartKeepEveryDayOfTheYearExactly) {
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> gap(1, 13);
  live_a_year([&](std::int64_t) { return gap(random); });

  std::map<std::int64_t, std::uint64_t> views;
  for (const TrafficSnapshot& t : load_traffic(dir_.path())) views[*parse_day(t.date)] = t.views;
  for (std::int64_t d = first_day(); d < first_day() + 365; ++d) {
    ASSERT_EQ(views.count(d), 1u) << day_text(d);
    EXPECT_EQ(views[d], WindowedGitHub::views_on(d)) << day_text(d);
  }
  const ArchiveEntry entry = archive();
  EXPECT_EQ(entry.missing_days, 0u);
  EXPECT_EQ(entry.days_until_loss, 14);
  EXPECT_EQ(host_.tray_tooltips().back(), "Quillon");
}

TEST_F(ArchiveYearTest, ATwentyDayGapLosesExactlyTheDaysOutsideTheWindowAfterWarningBeforeTheLoss) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> gap(1, 9);  // never at risk, but for the one long gap
  const std::vector<std::int64_t> warned = live_a_year([&](std::int64_t day) -> std::int64_t {
    if (day == 100) return 20;
    const std::int64_t g = gap(random);
    return day < 100 ? std::min(g, 100 - day) : g;  // land on day 100
  });

  // The first warning comes when the newest saved day (day 100) is 10 days old: 4 days before
  // day 101 leaves the window on day 115; one a day until the fetch of day 120.
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned.front(), 110);
  EXPECT_EQ(warned.back(), 119);
  EXPECT_EQ(warned.size(), 10u);
  EXPECT_EQ(host_.notifications().front().id, "archive-at-risk");
  EXPECT_EQ(host_.notifications().front().body,
            "GitHub drops the unsaved traffic of octo/tool in 4 days. Refresh to keep it.");

  const ArchiveEntry entry = archive();
  EXPECT_EQ(entry.missing_days, 6u);
  EXPECT_EQ(entry.missing, (std::vector<DayRange>{{static_cast<std::int32_t>(first_day() + 101),
                                                   static_cast<std::int32_t>(first_day() + 106)}}));
  EXPECT_EQ(load_traffic(dir_.path()).size(), 365u + 13 - 6);
  EXPECT_EQ(host_.tray_tooltips().back(), "Quillon");
}

TEST_F(ArchiveGuardTest, TheWarningReachesTrayPageAndDesktopOnceADay) {
  fetch_now();
  clock_.set(start_ + 11 * kMsPerDay);
  guard().review_archive();
  guard().review_archive();
  ASSERT_EQ(host_.notifications().size(), 1u) << "once a day";
  EXPECT_EQ(host_.notifications()[0].title, "Traffic archive at risk");
  EXPECT_EQ(host_.tray_tooltips().back(), "Quillon: traffic at risk, 3 days left");
  const auto status = host_.events_named("archive:status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.back().payload["atRisk"][0]["daysUntilLoss"], 3);

  clock_.set(start_ + 20 * kMsPerDay);
  guard().review_archive();
  ASSERT_EQ(host_.notifications().size(), 2u) << "a new day, a new warning";
  EXPECT_EQ(host_.notifications()[1].title, "Quillon is losing traffic days");

  fetch_now();  // the run's end reviews the archive too
  EXPECT_EQ(host_.tray_tooltips().back(), "Quillon");
  EXPECT_EQ(host_.events_named("archive:status").back().payload["atRisk"], Json::array());
}

TEST_F(ArchiveGuardTest, ARepositoryWhoseTrafficGitHubRefusesIsNeitherAtRiskNorWarnedAbout) {
  fetch_now();
  clock_.set(start_ + 11 * kMsPerDay);
  // What a fetch that GitHub refused the traffic notes (no push access any more).
  ASSERT_TRUE(record_no_traffic_access(dir_.path(), "octo/tool", day_number_of(clock_.now_ms())));
  guard().review_archive();
  EXPECT_TRUE(host_.notifications().empty());
  EXPECT_EQ(host_.events_named("archive:status").back().payload["atRisk"], Json::array());
  for (const std::string& tooltip : host_.tray_tooltips()) EXPECT_EQ(tooltip, "Quillon");

  // Without the note, the same archive on the same day is at risk.
  fs::remove(dir_ / "traffic" / "coverage" / "octo--tool.json");
  guard().review_archive();
  EXPECT_EQ(host_.notifications().size(), 1u);
  EXPECT_EQ(host_.tray_tooltips().back(), "Quillon: traffic at risk, 3 days left");
}

TEST_F(ArchiveGuardTest, AFolderLockedByAnotherProcessIsReportedLikeARunningFetch) {
  FetchLockAttempt other = try_lock_fetch(dir_.path());  // a second open file, as another process
  ASSERT_EQ(other.outcome, FetchLockAttempt::Outcome::kAcquired);
  const Json answer = app_.commands().fetch_run(false);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["started"], false);
  EXPECT_EQ(answer["error"], "Fetch already in progress in another Quillon process (process " +
                                 std::to_string(::getpid()) + ")");
  EXPECT_EQ(app_.commands().fetch_status(), (Json{{"inProgress", false}}));
  // The automatic fetch steps aside too, without a word to the page.
  guard().check();
  app_.commands().wait_for_runs();
  EXPECT_EQ(github_.sign_ins(), 0u);
  EXPECT_TRUE(host_.events_named("fetch:progress").empty());

  other.lock.release();
  EXPECT_EQ(app_.commands().fetch_run(false), (Json{{"ok", true}, {"started", true}}));
  app_.commands().wait_for_runs();
  EXPECT_EQ(github_.sign_ins(), 1u);
}

TEST(WallWaiterTest, APassedInstantEndsTheWaitAtOnceAndStopEndsEveryWait) {
  auto waiter = real_wall_waiter();
  const std::int64_t now = system_clock().now_ms();
  EXPECT_TRUE(waiter->wait_until(now - 1000)) << "a machine that slept past the instant";
  std::thread stopper([&] { waiter->stop(); });
  EXPECT_FALSE(waiter->wait_until(now + 24 * kHour));
  stopper.join();
  EXPECT_FALSE(waiter->wait_until(now - 1000)) << "stopped for good";
}

}  // namespace
}  // namespace quillon
