/*
 * Compares two fetches of the same repository and checks which notices come out, under which keys
 * and with what words. A quiet base fetch is turned into a baseline, a second one is altered in
 * one respect, and notice_changes reports the difference. Further tests follow the notices onward:
 * filtering out those already recorded, grouping several into one message, the settings that
 * switch kinds on or off, and the record file that keeps the baseline and recent notices between
 * runs.
 */
#include "quillon/notices.h"

#include <gtest/gtest.h>

#include <functional>

#include "quillon/dates.h"
#include "quillon/files.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using testing::TempDir;

// Milliseconds, the unit of the fetch timestamps. The LL makes the product 64 bits wide from its
// first factor.
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
// 2026-03-15 12:00 UTC.
const std::int64_t kNow = *parse_day("2026-03-15") * kDay + kDay / 2;

// A null `conclusion` leaves the field unset, as for a run that has not ended. Runs on "main"
// count in these tests, and those on "topic" do not.
WorkflowRunInfo run(std::uint64_t id, const char* conclusion, const char* branch = "main") {
  WorkflowRunInfo r;
  r.id = id;
  r.name = "CI";
  r.status = "completed";
  if (conclusion != nullptr) r.conclusion = conclusion;
  r.branch = branch;
  return r;
}

ReleaseInfo release(const char* tag, std::uint64_t downloads) {
  ReleaseInfo r;
  r.tag = tag;
  r.downloads = downloads;
  return r;
}

// Dates are counted back from kNow, so 0 is today.
TrafficSnapshot day(const char* repo, std::int64_t days_before_now, std::uint64_t views,
                    std::vector<const char*> referrers = {}) {
  TrafficSnapshot t;
  t.repo = repo;
  t.date = day_text(day_number_of(kNow) - days_before_now);
  t.views = views;
  // Counts fall from 100 in steps of one, so the first referrer listed is the one that sent the
  // most.
  std::uint64_t count = 100;
  for (const char* r : referrers) t.referrers.push_back({r, count--, 1});
  return t;
}

// Fourteen quiet days of 10 views before today, then `today` views.
std::vector<TrafficSnapshot> quiet_then(std::uint64_t today, std::vector<const char*> refs = {}) {
  std::vector<TrafficSnapshot> days;
  // Oldest day first, so the last element is today; a case below relies on that when it edits
  // back().
  for (int d = 14; d >= 1; --d) days.push_back(day("o/a", d, 10, {"github.com"}));
  // Without names, today's visitors come from github.com, which the quiet days already have, so no
  // referrer notice slips into a case about something else.
  days.push_back(
      day("o/a", 0, today, refs.empty() ? std::vector<const char*>{"github.com"} : refs));
  return days;
}

// One repository "o/a" with 90 stars, release v1 at 900 downloads, CI passing, quiet traffic.
FetchResults base_results(std::int64_t at) {
  // `at` moves the timestamp and the snapshot's date, but the traffic days always hang on kNow.
  // Two base fetches therefore differ in time alone, and comparing them gives no notices.
  FetchResults r;
  r.snapshot.timestamp = at;
  r.snapshot.date = format_day(at);
  // 90 stars and 900 downloads lie just below the lowest milestones, 100 and 1000, so a small
  // change is enough to reach one.
  r.snapshot.repos = {RepoTotals{"o/a", 90, 900, {}, {}, {}}};
  RepoHealth h;
  h.name = "o/a";
  h.latest_release = release("v1", 900);
  h.recent_runs = {run(1, "success")};
  r.health.repos = {h};
  r.traffic = quiet_then(10);
  return r;
}

// Returns a reference, so that a case can edit the single repository in place.
RepoHealth& health(FetchResults& r) { return r.health.repos.front(); }

// One altered fetch and what it must lead to. Keys are compared instead of texts because they say
// which event was seen, without its wording.
struct Case {
  const char* name;
  std::function<void(FetchResults&)> change;
  std::vector<std::string> keys;  // the notices expected, in order
};

// Each case starts from a fresh base fetch, so changes never add up. Besides each trigger, the
// table holds the value just short of it: 999 downloads, 99 stars, 49 views.
TEST(NoticeChangesTest, EachKindAndItsThreshold) {
  const std::string today = format_day(kNow);
  const Case cases[] = {
      {"nothing changed", [](FetchResults&) {}, {}},
      {"CI fails on the default branch",
       [](FetchResults& r) {
         // Runs are listed newest first. The key carries the run's id, so another failing run
         // would be a different notice.
         health(r).recent_runs = {run(2, "failure"), run(1, "success")};
       },
       {"ci:o/a:2"}},
      {"a newer run on a feature branch is passed over",
       [](FetchResults& r) {
         // The newest run is skipped for its branch, not taken as the state of CI, and the passing
         // run on main behind it decides.
         health(r).recent_runs = {run(3, "failure", "topic"), run(1, "success")};
       },
       {}},
      {"a run in progress is passed over",
       [](FetchResults& r) {
         WorkflowRunInfo pending = run(2, nullptr);
         pending.status = "in_progress";
         pending.conclusion.reset();
         // The unfinished run is in front; the last finished one, a success, still stands for the
         // state of CI.
         health(r).recent_runs = {pending, run(1, "success")};
       },
       {}},
      {"a new release",
       [](FetchResults& r) { health(r).latest_release = release("v2", 0); },
       {"release:o/a:v2"}},
      {"a draft is no release",
       [](FetchResults& r) {
         health(r).latest_release = release("v2", 0);
         health(r).latest_release->draft = true;
       },
       {}},
      {"999 downloads are no milestone",
       [](FetchResults& r) { health(r).latest_release->downloads = 999; },
       {}},
      {"1000 downloads are",
       [](FetchResults& r) { health(r).latest_release->downloads = 1000; },
       {"downloads:o/a:v1:1000"}},
      {"two milestones at once name the higher",
       [](FetchResults& r) { health(r).latest_release->downloads = 12000; },
       {"downloads:o/a:v1:10000"}},
      {"99 stars are no milestone", [](FetchResults& r) { r.snapshot.repos[0].stars = 99; }, {}},
      {"100 stars are",
       [](FetchResults& r) { r.snapshot.repos[0].stars = 100; },
       {"stars:o/a:100"}},
      {"a spike: three times the median and 50 views",
       [](FetchResults& r) { r.traffic = quiet_then(50, {"news.example.com"}); },
       {"spike:o/a:" + today, "referrer:o/a:news.example.com"}},
      {"49 views are no spike", [](FetchResults& r) { r.traffic = quiet_then(49); }, {}},
      {"under three times the median is no spike",
       [](FetchResults& r) {
         // Here 59 is above 50 and above three times 10, so it would be a spike against the
         // original days.
         r.traffic = quiet_then(59);
         // Raising the quiet days to 20 lifts the bar to 60, and 59 falls short. The median is
         // taken from the current fetch, since the baseline still holds days of 10 views.
         for (TrafficSnapshot& t : r.traffic) {
           if (t.views == 10) t.views = 20;  // median 20: 60 would be a spike
         }
       },
       {}},
      {"a known referrer is not news",
       [](FetchResults& r) {
         r.traffic.back().referrers = {{"github.com", 5, 1}};
       },
       {}},
      {"stars gained today make the digest",
       [](FetchResults& r) {
         // The digest compares with the snapshot of an earlier day, not with the baseline: the
         // baseline has 90 stars too, but 80 to 90 since yesterday is a gain of 10. Its key holds
         // the date alone, so there is one key a day.
         Snapshot yesterday = r.snapshot;
         yesterday.repos[0].stars = 80;
         r.earlier_day = yesterday;
       },
       {"digest:" + today}},
  };
  // Six hours before kNow is still the same day, so the change of date plays no part in the cases.
  const Baseline previous = baseline_of(base_results(kNow - kDay / 4));
  for (const Case& c : cases) {
    FetchResults now = base_results(kNow);
    c.change(now);
    std::vector<std::string> keys;
    for (const Notice& n : notice_changes(previous, now)) keys.push_back(n.key);
    // The vectors must match in order too, which fixes the spike ahead of the new referrer.
    EXPECT_EQ(keys, c.keys) << c.name;
  }
}

// Four events at once also show the order of kinds: failed build, star digest, spike, then new
// referrer. The digest's gain is 90 - 53 = 37, and 90 stars in both fetches keep the milestone
// out.
TEST(NoticeChangesTest, TextsNameTheRepositories) {
  const Baseline previous = baseline_of(base_results(kNow - kDay / 4));
  FetchResults now = base_results(kNow);
  health(now).recent_runs = {run(2, "failure")};
  now.traffic = quiet_then(300, {"news.example.com"});
  Snapshot yesterday = now.snapshot;
  yesterday.repos[0].stars = 53;
  now.earlier_day = yesterday;
  const auto notices = notice_changes(previous, now);
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0].text, "Build failed on o/a: CI on main");
  EXPECT_EQ(notices[0].view, "health");
  EXPECT_EQ(notices[1].text, "+37 stars today, most on o/a");
  EXPECT_EQ(notices[2].text,
            "o/a: 300 views on " + format_day(kNow) + ", most from news.example.com");
  EXPECT_EQ(notices[2].view, "traffic");
  EXPECT_EQ(notices[3].text, "news.example.com now sends visitors to o/a");
}

TEST(NoticeChangesTest, StillFailingOrUnknownRepositoriesSayNothing) {
  FetchResults failing = base_results(kNow - kDay / 4);
  // The baseline is already failing. Run 3 is a new run with a new id, but a failure following a
  // failure is no change and stays silent.
  health(failing).recent_runs = {run(2, "failure")};
  FetchResults now = base_results(kNow);
  health(now).recent_runs = {run(3, "failure")};
  EXPECT_TRUE(notice_changes(baseline_of(failing), now).empty());

  // A repository the previous fetch did not list has nothing to compare with.
  FetchResults other = base_results(kNow - kDay / 4);
  // Only the name in the snapshot changes; the health data still lists o/a. Missing from the
  // previous snapshot is enough to make o/a unknown, so neither its failed run nor its jump to
  // 1000 stars is reported.
  other.snapshot.repos[0].name = "o/b";
  health(now).recent_runs = {run(2, "failure")};
  now.snapshot.repos[0].stars = 1000;
  EXPECT_TRUE(notice_changes(baseline_of(other), now).empty());
}

// Plays three fetches in a row the way a caller would: compare, store the baseline and the notices
// shown, then compare again and drop what the record already has.
TEST(NoticeChangesTest, NoDuplicateAcrossTwoFetches) {
  const Baseline first = baseline_of(base_results(kNow - kDay / 2));
  FetchResults second = base_results(kNow - kDay / 4);
  health(second).recent_runs = {run(2, "failure"), run(1, "success")};
  second.traffic = quiet_then(200);
  NoticeRecord record;
  record.baseline = baseline_of(second, first);
  const auto notified = notice_changes(first, second);
  // The failed build and the spike. github.com is a known referrer, so it adds no third notice.
  ASSERT_EQ(notified.size(), 2u);
  for (const Notice& n : notified) record.recent.push_back({second.snapshot.timestamp, n});

  // The third fetch sees the same failure and the same spike day, a little higher.
  FetchResults third = base_results(kNow);
  health(third).recent_runs = {run(2, "failure"), run(1, "success")};
  // The spike's key names the repository and the day but not the views, so 260 after 200 is still
  // the same notice.
  third.traffic = quiet_then(260);
  EXPECT_TRUE(drop_notified(notice_changes(*record.baseline, third), record).empty());
}

TEST(GroupNoticesTest, OneOrASummaryWithACount) {
  const Notice ci{NoticeKind::kCiFailed, "ci:o/a:2", "o/a", "Build failed on o/a: CI on main",
                  "health"};
  const Notice spike{NoticeKind::kTrafficSpike, "spike:o/b:d", "o/b", "o/b: 80 views", "traffic"};
  const Notice stars{NoticeKind::kStars, "stars:o/c:100", "o/c", "o/c reached 100 stars",
                     "analytics"};

  // A single notice is passed on almost as it is: its kind gives the title, and its own text and
  // view are used.
  const NoticeMessage one = group_notices({spike});
  EXPECT_EQ(one.title, "Traffic spike");
  EXPECT_EQ(one.body, "o/b: 80 views");
  EXPECT_EQ(one.view, "traffic");

  // Three repositories are counted in the title, the body has one text a line, and the view is
  // that of the first notice, so the order passed in matters.
  const NoticeMessage three = group_notices({ci, spike, stars});
  EXPECT_EQ(three.title, "3 repositories need attention");
  EXPECT_EQ(three.body, ci.text + "\n" + spike.text + "\n" + stars.text);
  EXPECT_EQ(three.view, "health");
  EXPECT_EQ(group_notices({spike, stars}).view, "traffic");

  // All six concern one repository, so the title counts updates and names it. The body ends with
  // "and 2 more", which leaves four notices written out.
  std::vector<Notice> many(6, stars);
  const NoticeMessage grouped = group_notices(many);
  EXPECT_EQ(grouped.title, "6 updates for o/c");
  EXPECT_TRUE(grouped.body.ends_with("\nand 2 more")) << grouped.body;
}

// The arguments are the old count, the new count and the lowest milestone. A milestone counts if
// it lies above the old count and not above the new one: 99 to 100 passes 100, but 100 to 999
// passes nothing. When several are passed, the highest is returned: 5 to 123456 gives 100000, not
// 1000.
TEST(MilestoneTest, PowersOfTenFromTheLowest) {
  EXPECT_EQ(milestone_passed(99, 100, 100), 100u);
  EXPECT_EQ(milestone_passed(100, 999, 100), std::nullopt);
  EXPECT_EQ(milestone_passed(0, 50, 100), std::nullopt);
  EXPECT_EQ(milestone_passed(5, 123456, 1000), 100000u);
  // 10^19 is the largest power of ten that fits in 64 bits. Multiplying once more would wrap
  // around, so the search has to stop before that.
  EXPECT_EQ(milestone_passed(0, UINT64_MAX, 1000), 10000000000000000000u);
  EXPECT_EQ(milestone_text(100), "100");
  EXPECT_EQ(milestone_text(10000), "10k");
  EXPECT_EQ(milestone_text(1000000), "1M");
}

TEST(NoticeSwitchesTest, AllOnButTheDigestUnlessStored) {
  EXPECT_EQ(notice_setting_key(NoticeKind::kTrafficSpike), "notifyTrafficSpike");
  // A null pointer means no settings are stored, and each kind then falls back to its own default.
  EXPECT_TRUE(notice_enabled(nullptr, NoticeKind::kCiFailed));
  EXPECT_FALSE(notice_enabled(nullptr, NoticeKind::kStarDigest));
  const OrderedJson stored{{"notifyCiFailed", false},
                           {"notifyStarDigest", true},
                           {"notifyRelease", "yes"},
                           {"notifyQuiet", true}};
  EXPECT_FALSE(notice_enabled(&stored, NoticeKind::kCiFailed));
  EXPECT_TRUE(notice_enabled(&stored, NoticeKind::kStarDigest));
  EXPECT_TRUE(notice_enabled(&stored, NoticeKind::kRelease)) << "not a boolean: the default";
  EXPECT_TRUE(quiet_mode(&stored));
  EXPECT_FALSE(quiet_mode(nullptr));
}

TEST(NoticeRecordTest, RoundTripsKeepsTheLastHundredAndRefusesCorruptFiles) {
  TempDir dir;
  // A folder without a record file is a valid start: loading succeeds with an empty record and
  // does not report an error.
  EXPECT_EQ(*load_notice_record(dir.path()), NoticeRecord{});
  NoticeRecord record;
  record.baseline = baseline_of(base_results(kNow));
  // 105 notices with rising times; the limit of 100 drops k0 to k4, so k5 becomes the oldest.
  for (int i = 0; i < 105; ++i) {
    record.recent.push_back(
        {kNow + i, Notice{NoticeKind::kStars, "k" + std::to_string(i), "o/a", "t", "analytics"}});
  }
  ASSERT_TRUE(save_notice_record(dir.path(), record));
  const auto loaded = load_notice_record(dir.path());
  ASSERT_TRUE(loaded) << loaded.message();
  EXPECT_EQ(loaded->baseline, record.baseline);
  ASSERT_EQ(loaded->recent.size(), kMaxRecentNotices);
  EXPECT_EQ(loaded->recent.front().notice.key, "k5");
  const Json page = recent_notices_json(*loaded);
  // The JSON page runs newest first, the reverse of the record, so its front is the last notice
  // added, at kNow + 104.
  EXPECT_EQ(page.front()["at"], kNow + 104);

  // This is well-formed JSON, but its entry lacks the notice itself. The whole file is refused
  // instead of being read in part.
  ASSERT_TRUE(write_file_atomic(dir.path() / kNotificationsFile, "{\"recent\": [{\"at\": 1}]}"));
  EXPECT_FALSE(load_notice_record(dir.path()));
  // Moves the file to a .bad name, so its content is kept while the next load finds no record and
  // starts empty.
  ASSERT_TRUE(set_aside_notice_record(dir.path()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "notifications.json.bad"));
  EXPECT_EQ(*load_notice_record(dir.path()), NoticeRecord{});
}

}  // namespace
}  // namespace quillon
