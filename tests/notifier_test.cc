// The notifier on a real data folder: the records a fetch leaves, the notification it shows,
// what it keeps, and the settings that silence it.
#include "notifier.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quillon/dates.h"
#include "quillon/demo.h"
#include "quillon/files.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "quillon/traffic.h"
#include "shell/fake/fake_host.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder, clock, fake host and notifier. The notifier learns of a fetch
// only through the files in the folder, so the helpers save real records and then call it.
class NotifierTest : public ::testing::Test {
 protected:
  FakeHost::Options options() {
    FakeHost::Options o;
    o.app_data_dir = dir_.path();
    return o;
  }

  // One fetch's records: "octo/tool" with `stars` stars and a run of CI that concluded `ci`.
  void fetch(std::uint64_t stars, const char* ci) {
    // In a helper, a failed ASSERT leaves the helper and not the test, which goes on with its next
    // line.
    ASSERT_TRUE(save_snapshot(dir_.path(), {RepoTotals{"octo/tool", stars, 0, {}, {}, {}}}, stars,
                              0, clock_));
    WorkflowRunInfo run;
    // A new id on each call makes every fetch report a different run, so silence about a second
    // failure cannot come from seeing the same run again.
    run.id = ++runs_;
    run.name = "CI";
    run.status = "completed";
    run.conclusion = ci;
    run.branch = "main";
    RepoHealth health;
    health.name = "octo/tool";
    health.recent_runs = {run};
    ASSERT_TRUE(save_health(dir_.path(), HealthSnapshot{clock_.now_ms(), {health}, {}, {}, {}}));
    // Must follow both saves, since the review reads the snapshot and health files back from the
    // folder.
    notifier_.review_fetch(dir_.path());
    // Gives the next fetch a later timestamp. Tests make few calls, so the day stays the same.
    clock_.advance(60 * 60 * 1000);
  }

  std::vector<std::string> kept_texts() {
    std::vector<std::string> texts;
    const Result<NoticeRecord> record = load_notice_record(dir_.path());
    // An unreadable record becomes a text of its own, so a comparison fails and shows the reason.
    if (!record) return {"unreadable: " + record.message()};
    for (const RecentNotice& r : record->recent) {
      texts.push_back(r.notice.text);
    }
    return texts;
  }

  void set(const char* key, bool on) {
    ASSERT_TRUE(update_settings_file(dir_.path(), [&](OrderedJson& s, bool) { s[key] = on; }));
  }

  // Members are built in this order: host_ takes its folder from dir_ through options(), and
  // notifier_ refers to the host, logger and clock. Moving dir_ below host_ would read it before
  // it exists.
  testing::TempDir dir_;
  ManualClock clock_{testing::day_ms("2026-03-15", 8)};
  std::ostringstream console_;
  // Both log streams go to one buffer, so a test can search it whatever the level of the line.
  Logger logger_{clock_, console_, console_};
  FakeHost host_{options()};
  Notifier notifier_{host_, logger_, clock_};
  std::uint64_t runs_ = 0;
};

TEST_F(NotifierTest, SaysWhatChangedOnceAndNothingOnTheFirstFetch) {
  fetch(95, "success");
  EXPECT_TRUE(host_.notifications().empty()) << "nothing to compare the first fetch with";
  ASSERT_TRUE(load_notice_record(dir_.path())->baseline);

  // From 95 to 120 passes the 100 star milestone, and CI turns from success to failure. Both
  // belong to one repository, so they share one notification.
  fetch(120, "failure");
  ASSERT_EQ(host_.notifications().size(), 1u);
  const Notification note = host_.notifications().front();
  EXPECT_EQ(note.id, Notifier::kFetchNoteId);
  EXPECT_EQ(note.title, "2 updates for octo/tool");
  EXPECT_EQ(note.body, "Build failed on octo/tool: CI on main\nocto/tool reached 100 stars");
  EXPECT_EQ(note.action, "health");
  EXPECT_EQ(kept_texts().size(), 2u);
  const auto updated = host_.events_named("notifications:updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].payload.size(), 2u);

  // The run that follows saved nothing new (it failed): nothing is said again.
  notifier_.review_fetch(dir_.path());
  // One more star passes no milestone, and CI was failing already, so the record still holds two
  // notices.
  fetch(121, "failure");
  EXPECT_EQ(host_.notifications().size(), 1u);
  EXPECT_EQ(kept_texts().size(), 2u);
}

// Quiet mode and a switched-off kind differ in what is left behind. Quiet mode shows nothing but
// still records the notice; a kind that is off is neither shown nor recorded. This fetch causes
// both a failed build and a star milestone, and just the milestone is kept.
TEST_F(NotifierTest, QuietModeKeepsSwitchesDrop) {
  fetch(95, "success");
  set(kQuietModeKey, true);
  set("notifyCiFailed", false);
  fetch(120, "failure");
  EXPECT_TRUE(host_.notifications().empty());
  EXPECT_EQ(kept_texts(), std::vector<std::string>{"octo/tool reached 100 stars"});

  set(kQuietModeKey, false);
  set("notifyArchive", false);
  // True is returned although nothing is shown, so the result does not tell a caller whether the
  // user saw a notification.
  EXPECT_TRUE(notifier_.notify_archive(dir_.path(), "Traffic archive at risk", "text"));
  EXPECT_TRUE(host_.notifications().empty());
  set("notifyArchive", true);
  EXPECT_TRUE(notifier_.notify_archive(dir_.path(), "Traffic archive at risk", "text"));
  ASSERT_EQ(host_.notifications().size(), 1u);
  EXPECT_EQ(host_.notifications().front().action, "traffic");
  EXPECT_EQ(kept_texts().back(), "text");
}

TEST_F(NotifierTest, SampleDataIsNoNewsAndNoBaseline) {
  ASSERT_TRUE(seed_demo_data(dir_.path(), clock_));
  notifier_.review_fetch(dir_.path());
  EXPECT_TRUE(host_.notifications().empty());
  // No record is written, so sample data never becomes a baseline, and the first real fetch is
  // treated as the first.
  EXPECT_FALSE(fs::exists(dir_.path() / kNotificationsFile));
}

TEST_F(NotifierTest, ReadsOnlyTheDaysItComparesAndSaysTheSame) {
  const auto traffic_day = [&](const std::string& date, std::uint64_t views, const char* from) {
    TrafficSnapshot t;
    t.repo = "octo/tool";
    t.date = date;
    t.timestamp = clock_.now_ms();
    t.views = views;
    t.referrers.push_back(ReferrerEntry{from, views, 1});
    ASSERT_TRUE(save_traffic_day(dir_.path(), t));
  };
  // Long steady traffic of 20 views a day sets the bar for a spike at 60 and makes github.com a
  // known referrer.
  for (std::int64_t d = *parse_day("2025-12-01"); d <= *parse_day("2026-03-14"); ++d) {
    traffic_day(day_text(d), 20, "github.com");
  }
  // A second clock dates this snapshot to the day before, so an earlier day exists beside today's.
  const ManualClock yesterday{testing::day_ms("2026-03-14")};
  ASSERT_TRUE(
      save_snapshot(dir_.path(), {RepoTotals{"octo/tool", 90, 0, {}, {}, {}}}, 90, 0, yesterday));
  fetch(95, "success");

  // Old names whose content, were it read, would change what is said: a snapshot that would
  // be the newest (and sample data at that: nothing would be said), and a day past today.
  Snapshot sample;
  // The timestamp lies 1000 days ahead, while the file name says January, so name and content
  // disagree on purpose.
  sample.timestamp = clock_.now_ms() + 1000 * kMsPerDay;
  sample.date = "2026-01-01";
  sample.repos.push_back(RepoTotals{"demo-user/app", 1, 0, {}, {}, {}});
  testing::write_text(dir_.path() / "snapshots/2026-01-01.json", encode(sample));
  // Saved under its own date and then renamed over 2026-02-27, 16 days before today and so outside
  // the fourteen days a spike is judged by. Finding "poison.example" in a notice would mean that
  // the file had been opened.
  traffic_day("2026-03-16", 900, "poison.example");
  fs::rename(dir_.path() / "traffic/octo--tool--2026-03-16.json",
             dir_.path() / "traffic/octo--tool--2026-02-27.json");

  traffic_day("2026-03-15", 300, "news.example.com");
  fetch(96, "success");
  // 300 views against a median of 20 is a spike, and its referrer is new. The gain from 95 to 96
  // stars adds nothing, because the star digest is off by default.
  EXPECT_EQ(kept_texts(), (std::vector<std::string>{
                              "octo/tool: 300 views on 2026-03-15, most from news.example.com",
                              "news.example.com now sends visitors to octo/tool"}));
  ASSERT_EQ(host_.notifications().size(), 1u);
  EXPECT_EQ(host_.notifications().front().action, "traffic");
}

TEST_F(NotifierTest, AnUnreadableRecordIsSetAsideAndStartsOver) {
  fetch(95, "success");
  ASSERT_TRUE(write_file_atomic(dir_.path() / kNotificationsFile, "{not json"));
  // With an intact record this would give two notices, as in the first test. The damaged one is
  // moved aside, nothing is announced, and a new baseline is saved for the next fetch.
  fetch(120, "failure");
  EXPECT_TRUE(host_.notifications().empty()) << "without the record, this is a first fetch";
  EXPECT_TRUE(fs::exists(dir_.path() / "notifications.json.bad"));
  EXPECT_TRUE(load_notice_record(dir_.path())->baseline);
  EXPECT_NE(console_.str().find("Notification record set aside"), std::string::npos);
}

}  // namespace
}  // namespace quillon
