#include "quillon/demo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillon/dates.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "quillon/traffic.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::day_ms;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const char* const kToday = "2024-03-15";

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Snapshot snapshot_of(const std::string& date, std::vector<std::string> repos) {
  Snapshot s;
  s.timestamp = day_ms(date);
  s.date = date;
  for (auto& name : repos) s.repos.push_back(RepoTotals{std::move(name), 3, 4, {}, {}, {}});
  s.totals = Totals{3 * s.repos.size(), 4 * s.repos.size()};
  return s;
}

void write_snapshot(const fs::path& dir, const Snapshot& s) {
  write_text(dir / kSnapshotsDir / (s.date + ".json"), encode(s));
}

void write_history(const fs::path& dir, const std::string& repo) {
  ASSERT_TRUE(save_star_history(dir, StarHistory{repo, 1, Json::object(), 2}));
}

TEST(SeedDemoDataTest, WritesThirtyDaysFiveHistoriesAndOneAttentionItem) {
  TempDir dir;
  const ManualClock clock(day_ms(kToday, 10));
  auto seeded = seed_demo_data(dir.path(), clock);
  ASSERT_TRUE(seeded) << seeded.message();
  EXPECT_EQ(*seeded, (DemoSeedCount{30, 5}));

  const auto snapshots = load_snapshots(dir.path());
  ASSERT_EQ(snapshots.size(), 30u);
  ASSERT_EQ(names_in(dir / kSnapshotsDir).size(), 30u);
  // Growth of the sample's stars over the month, day 1 to day 30, as a user sees it.
  const std::uint64_t growth[] = {3,  6,  10, 13, 16, 20, 23, 26, 30, 33, 36, 40, 43, 46, 50,
                                  53, 56, 60, 63, 66, 70, 73, 76, 80, 83, 86, 90, 93, 96, 100};
  for (int k = 0; k < 29; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(snapshots[k].date, days_ago(clock.now_ms(), 29 - k));
    EXPECT_EQ(snapshots[k].timestamp, clock.now_ms() - (29 - k) * kMsPerDay);
    EXPECT_EQ(snapshots[k].totals, (Totals{5364 + 5 * growth[k], 43400 + 50 * growth[k]}));
  }
  const Snapshot& oldest = snapshots.front();
  EXPECT_EQ(oldest.totals, (Totals{5379, 43550}));
  EXPECT_EQ(oldest.repos[2], (RepoTotals{"demo-user/rust-tools", 459, 12030, 6015, 3006, {}}));

  // Today's file is the final save: round figures, stamped by save_snapshot.
  const Snapshot& today = snapshots.back();
  EXPECT_EQ(today.date, kToday);
  EXPECT_EQ(today.totals, (Totals{5864, 48400}));
  ASSERT_EQ(today.repos.size(), 5u);
  EXPECT_EQ(today.repos[0], (RepoTotals{"demo-user/awesome-cli", 1340, 9500, 4250, 2125, {}}));
  EXPECT_EQ(today.repos[4].name, "demo-user/python-kit");

  EXPECT_EQ(names_in(dir / kStarHistoryDir),
            (std::vector<std::string>{"demo-user--awesome-cli.json",
                                      "demo-user--dev-dashboard.json", "demo-user--js-utils.json",
                                      "demo-user--python-kit.json", "demo-user--rust-tools.json"}));
  const struct {
    const char* repo;
    int per_day;
    std::uint64_t total;
  } histories[] = {{"demo-user/awesome-cli", 41, 1340},
                   {"demo-user/dev-dashboard", 29, 990},
                   {"demo-user/rust-tools", 15, 556},
                   {"demo-user/js-utils", 70, 2200},
                   {"demo-user/python-kit", 22, 778}};
  for (const auto& h : histories) {
    SCOPED_TRACE(h.repo);
    const auto history = load_star_history(dir.path(), h.repo);
    ASSERT_TRUE(history.has_value());
    EXPECT_EQ(history->total_stars, h.total);
    EXPECT_EQ(history->fetched_at, clock.now_ms());
    ASSERT_EQ(history->daily.size(), 30u);
    EXPECT_EQ(history->daily.begin().key(), oldest.date);
    for (const auto& [day, stars] : history->daily.items()) EXPECT_EQ(stars, h.per_day) << day;
  }

  const auto health = load_health(dir.path());
  ASSERT_TRUE(health.has_value());
  EXPECT_TRUE(health->repos.empty());
  ASSERT_EQ(health->issues.size(), 1u);
  EXPECT_EQ(health->issues[0], (Json{{"repo", "demo-user/dev-dashboard"},
                                     {"kind", "ci_failed"},
                                     {"severity", "error"},
                                     {"message", "Demo: CI build failed (sample data)"}}));
  EXPECT_TRUE(is_demo_data(snapshots));
}

TEST(SeedDemoDataTest, KeepsOlderRealDataAndReplacesAnEarlierSample) {
  TempDir dir;
  const Snapshot old_real = snapshot_of("2024-01-10", {"octo/tool"});
  write_snapshot(dir.path(), old_real);
  write_history(dir.path(), "octo/tool");
  const TrafficSnapshot traffic{"octo/tool", "2024-03-14", 1, 5, 2, 1, 1, {}, {}};
  ASSERT_TRUE(save_traffic_day(dir.path(), traffic));

  ManualClock clock(day_ms("2024-03-10"));
  ASSERT_TRUE(seed_demo_data(dir.path(), clock));
  clock.set(day_ms(kToday));  // five days later the old sample is seeded over
  auto again = seed_demo_data(dir.path(), clock);
  ASSERT_TRUE(again) << again.message();
  EXPECT_EQ(*again, (DemoSeedCount{30, 5}));

  const auto snapshots = load_snapshots(dir.path());
  ASSERT_EQ(snapshots.size(), 1u + 35u);
  EXPECT_EQ(snapshots.front(), old_real);
  EXPECT_TRUE(load_star_history(dir.path(), "octo/tool").has_value());
  EXPECT_EQ(load_traffic(dir.path()), std::vector<TrafficSnapshot>{traffic});
}

TEST(SeedDemoDataTest, RefusesToReplaceRealSnapshotsOfTheSampleMonth) {
  const struct {
    const char* name;
    const char* day;
    const char* content;  // nullptr: a real snapshot of that day
  } cases[] = {
      {"real snapshot today", kToday, nullptr},
      {"real snapshot mid-month", "2024-03-01", nullptr},
      {"unreadable day file", "2024-02-15", "{\"timestamp\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / kSnapshotsDir / (std::string(c.day) + ".json");
    const std::string text =
        c.content != nullptr ? c.content : encode(snapshot_of(c.day, {"octo/tool"}));
    write_text(file, text);

    const ManualClock clock(day_ms(kToday));
    auto seeded = seed_demo_data(dir.path(), clock);
    ASSERT_FALSE(seeded);
    EXPECT_NE(seeded.message().find(c.day), std::string::npos) << seeded.message();
    EXPECT_EQ(read_text(file), text);
    EXPECT_EQ(names_in(dir / kSnapshotsDir).size(), 1u);
    EXPECT_TRUE(names_in(dir / kStarHistoryDir).empty());
    EXPECT_FALSE(fs::exists(dir / kHealthFile));
  }
}

TEST(IsDemoDataTest, LooksAtTheFirstRepositoryOfTheNewestSnapshot) {
  const Snapshot demo = snapshot_of("2024-03-02", {"demo-user/a", "octo/b"});
  const Snapshot real = snapshot_of("2024-03-02", {"octo/b", "demo-user/a"});
  const Snapshot older_demo = snapshot_of("2024-03-01", {"demo-user/a"});
  const struct {
    const char* name;
    std::vector<Snapshot> snapshots;
    bool demo;
  } cases[] = {
      {"no snapshots", {}, false},
      {"newest without repositories", {older_demo, snapshot_of("2024-03-02", {})}, false},
      {"newest starts with a sample repository", {demo}, true},
      {"sample repository not first", {real}, false},
      {"only an older snapshot is sample data", {older_demo, real}, false},
      {"owner merely starts alike", {snapshot_of("2024-03-02", {"demo-users/a"})}, false},
      {"owner without a repository", {snapshot_of("2024-03-02", {"demo-user"})}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_demo_data(c.snapshots), c.demo);
  }
}

// A data directory holding a sample next to the user's own data, settings and log.
struct MixedDataDir {
  TempDir dir;
  std::vector<std::string> real_snapshots;
  std::string settings_text = R"({"demoMode": true, "opacity": 0.8})";

  MixedDataDir() {
    const ManualClock clock(day_ms(kToday));
    EXPECT_TRUE(seed_demo_data(dir.path(), clock));
    write_snapshot(dir.path(), snapshot_of("2024-01-01", {"octo/tool"}));
    // A snapshot of the user's that also names a sample repository counts as sample data.
    write_snapshot(dir.path(), snapshot_of("2024-01-02", {"octo/tool", "demo-user/x"}));
    write_text(dir / kSnapshotsDir / "2024-01-03.json", "not json");
    write_text(dir / kSnapshotsDir / "notes.txt", "demo-user/awesome-cli");
    real_snapshots = {"2024-01-01.json", "2024-01-03.json", "notes.txt"};
    write_history(dir.path(), "octo/tool");
    write_text(dir / kStarHistoryDir / "demo-user--.json", "{}");
    write_text(dir / kStarHistoryDir / "demo-user", "{}");
    for (const char* repo : {"demo-user/awesome-cli", "octo/tool"}) {
      const TrafficSnapshot day{repo, "2024-03-14", 1, 5, 2, 1, 1, {}, {}};
      EXPECT_TRUE(save_traffic_day(dir.path(), day));
    }
    write_text(settings_file_path(dir.path()), settings_text);
    write_text(dir / "logs" / "quillon.log", "line\n");
  }

  void expect_real_data_kept() {
    EXPECT_EQ(names_in(dir / kSnapshotsDir), real_snapshots);
    EXPECT_EQ(names_in(dir / kStarHistoryDir),
              (std::vector<std::string>{"demo-user", "octo--tool.json"}));
    EXPECT_EQ(load_traffic(dir.path()).size(), 2u);
    EXPECT_EQ(read_text(settings_file_path(dir.path())), settings_text);
    EXPECT_EQ(read_text(dir / "logs" / "quillon.log"), "line\n");
  }
};

TEST(PurgeDemoFilesTest, RemovesSampleFilesOnly) {
  MixedDataDir data;
  ASSERT_TRUE(purge_demo_files(data.dir.path()));
  data.expect_real_data_kept();
  EXPECT_TRUE(load_health(data.dir.path()).has_value());
  EXPECT_FALSE(is_demo_data(load_snapshots(data.dir.path())));
}

TEST(ClearDemoDataTest, RemovesSampleFilesAndTheHealthFile) {
  MixedDataDir data;
  ASSERT_TRUE(clear_demo_data(data.dir.path()));
  data.expect_real_data_kept();
  EXPECT_FALSE(fs::exists(data.dir / kHealthFile));

  TempDir empty;  // nothing to clear is no error, and creates nothing
  EXPECT_TRUE(clear_demo_data(empty.path()));
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST(ClearDemoDataTest, KeepsAHealthFileOfRealRepositories) {
  const struct {
    const char* name;
    const char* issue_repo;  // nullptr: a file without rows
    bool removed;
  } cases[] = {{"the sample's", "demo-user/dev-dashboard", true},
               {"a real fetch's", "octo/tool", false},
               {"empty", nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HealthSnapshot health;
    health.fetched_at = day_ms(kToday);
    if (c.issue_repo != nullptr) {
      health.issues.push_back(Json{{"repo", c.issue_repo}, {"kind", "ci_failed"}});
    }
    ASSERT_TRUE(save_health(dir.path(), health));
    ASSERT_TRUE(clear_demo_data(dir.path()));
    EXPECT_EQ(fs::exists(dir / kHealthFile), !c.removed);
  }
}

TEST(ClearDemoDataTest, ReportsEveryFileItCouldNotRemoveAndRemovesTheRest) {
  TempDir dir;
  ASSERT_TRUE(seed_demo_data(dir.path(), ManualClock(day_ms(kToday))));
  // A folder with something in it cannot be removed as a file, not even by root.
  for (const char* name : {"demo-user--a.json", "demo-user--b.json"}) {
    write_text(dir / kStarHistoryDir / name / "inside", "x");
  }
  const Status cleared = clear_demo_data(dir.path());
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.message().find("demo-user--a.json"), std::string::npos) << cleared.message();
  EXPECT_NE(cleared.message().find("demo-user--b.json"), std::string::npos) << cleared.message();
  EXPECT_TRUE(load_snapshots(dir.path()).empty());
  EXPECT_EQ(names_in(dir / kStarHistoryDir),
            (std::vector<std::string>{"demo-user--a.json", "demo-user--b.json"}));
  EXPECT_FALSE(fs::exists(dir / kHealthFile));
}

TEST(DemoSourceTest, MarkedByTheCommandLineUntilCleared) {
  TempDir dir;
  EXPECT_FALSE(demo_kept_until_dismissed(dir.path()));
  ASSERT_TRUE(mark_demo_source(dir.path(), std::nullopt));
  EXPECT_FALSE(fs::exists(settings_file_path(dir.path()))) << "clearing a mark creates nothing";
  write_text(settings_file_path(dir.path()), R"({"opacity": 0.8})");
  ASSERT_TRUE(mark_demo_source(dir.path(), kDemoSourceCli));
  EXPECT_TRUE(demo_kept_until_dismissed(dir.path()));
  ASSERT_TRUE(clear_demo_data(dir.path()));
  EXPECT_FALSE(demo_kept_until_dismissed(dir.path()));
  EXPECT_EQ(read_settings_object(dir.path()).value()["opacity"], 0.8);
}

}  // namespace
}  // namespace quillon
