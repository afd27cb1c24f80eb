/*
 * Checks the on-disk store: daily snapshots, star histories, the health record, the choice of data
 * folder and the import from a legacy folder. Apart from the file-stem and data-folder tests,
 * every test works in its own temporary folder, places files by hand or through the save
 * functions, and compares what the load functions give back. Loading is expected to pass over or
 * report as absent what it cannot decode, while a failed save must report and leave the old
 * content alone. Environment and working directory belong to the whole process, so the tests that
 * change them put them back.
 */
#include "quillon/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "quillon/analytics.h"
#include "quillon/settings.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::day_ms;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The date is not checked against the timestamp, so a test can set the two, and the file name, at
// odds to see which one the store goes by.
std::string snapshot_text(std::int64_t timestamp, const std::string& date, int stars) {
  Snapshot s;
  s.timestamp = timestamp;
  s.date = date;
  s.repos.push_back(RepoTotals{"octo/tool", static_cast<std::uint64_t>(stars), 0, {}, {}, {}});
  s.totals = Totals{static_cast<std::uint64_t>(stars), 0};
  return encode(s);
}

TEST(SnapshotStoreTest, OneFilePerUtcDayHoldingTheLastSave) {
  TempDir dir;
  // The clock starts at 23:00 UTC. Thirty minutes later it is 23:30 on the same day, and 45
  // minutes after that 00:15 on 4 May, so three saves make two files.
  ManualClock clock(day_ms("2024-05-03", 23));
  ASSERT_TRUE(save_snapshot(dir.path(), {RepoTotals{"octo/tool", 1, 2, {}, {}, {}}}, 1, 2, clock));
  clock.advance(30 * 60 * 1000);
  ASSERT_TRUE(save_snapshot(dir.path(), {RepoTotals{"octo/tool", 5, 6, {}, {}, {}}}, 5, 6, clock));
  clock.advance(45 * 60 * 1000);  // past midnight UTC: a new day's file
  auto third = save_snapshot(dir.path(), {}, 7, 8, clock);
  ASSERT_TRUE(third) << third.message();
  EXPECT_EQ(third->date, "2024-05-04");

  const auto snapshots = load_snapshots(dir.path());
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0].date, "2024-05-03");
  // The 23:30 save has taken the place of the 23:00 one, whose totals were 1 and 2.
  EXPECT_EQ(snapshots[0].totals, (Totals{5, 6}));
  // The file must hold exactly the encoding of the returned snapshot, so a caller can use the
  // result without reading it back.
  EXPECT_EQ(read_text(dir / "snapshots/2024-05-04.json"), encode(*third));
}

TEST(SnapshotStoreTest, LoadSkipsWhatIsNotAGoodSnapshotAndOrdersByTimestamp) {
  TempDir dir;
  const fs::path s = dir / "snapshots";
  // The later day is written first, so neither writing order nor luck gives the expected result.
  write_text(s / "2024-01-02.json", snapshot_text(200, "2024-01-02", 2));
  write_text(s / "2024-01-01.json", snapshot_text(100, "2024-01-01", 1));
  // Both of these have timestamp 300. The one written second, a-same.json, must come first. Their
  // names also show that load_snapshots does not ask for a day as the file name.
  write_text(s / "b-same.json", snapshot_text(300, "2024-01-05", 5));
  write_text(s / "a-same.json", snapshot_text(300, "2024-01-04", 4));
  write_text(s / "notes.txt", "hello");
  // Timestamp 150 would put this between the first two days; its absence from the result shows
  // that the extension is matched by case.
  write_text(s / "2024-01-03.JSON", snapshot_text(150, "2024-01-03", 3));
  // The name is good and the text is cut off after a key, so only decoding can rule this file out.
  write_text(s / "2024-01-09.json", "{\"timestamp\": 1, \"date\": ");
  fs::create_directories(s / "folder.json");

  const auto snapshots = load_snapshots(dir.path());
  std::vector<std::string> dates;
  for (const auto& snap : snapshots) dates.push_back(snap.date);
  EXPECT_EQ(dates,
            (std::vector<std::string>{"2024-01-01", "2024-01-02", "2024-01-04", "2024-01-05"}));
}

TEST(SnapshotStoreTest, RecentDaysReadFromTheNewestNameDown) {
  TempDir dir;
  const fs::path s = dir / "snapshots";
  for (int d = 1; d <= 4; ++d) {
    const std::string date = "2024-01-0" + std::to_string(d);
    write_text(s / (date + ".json"), snapshot_text(day_ms(date), date, d));
  }
  write_text(s / "2024-01-05.json", "{\"timestamp\": 1, \"date\": ");
  // This one decodes, but its name is not a day. It must stay out even when nine days are asked
  // for, unlike in load_snapshots, which takes any decodable .json file.
  write_text(s / "notes.json", snapshot_text(day_ms("2024-02-01"), "2024-02-01", 9));
  // An old name with the newest content: read, it would be the newest snapshot.
  write_text(s / "2023-12-01.json", snapshot_text(day_ms("2024-03-01"), "2024-03-01", 7));

  const auto dates = [&](std::size_t days) {
    std::vector<std::string> out;
    for (const auto& snap : load_recent_snapshots(dir.path(), days)) out.push_back(snap.date);
    return out;
  };
  // Going down the names, 01-05 fails to decode and does not count, then 01-04 and 01-03 fill the
  // two places. 2023-12-01 is never reached, and the result is turned back to ascending order.
  EXPECT_EQ(dates(2), (std::vector<std::string>{"2024-01-03", "2024-01-04"}))
      << "the undecodable newest file is passed over for the next";
  EXPECT_EQ(dates(1), std::vector<std::string>{"2024-01-04"});
  // Five decodable day files are fewer than nine, so all are read. The file named 2023-12-01 comes
  // last because sorting goes by the timestamp inside it, 1 March.
  EXPECT_EQ(dates(9), (std::vector<std::string>{"2024-01-01", "2024-01-02", "2024-01-03",
                                                "2024-01-04", "2024-03-01"}))
      << "every day-named file when fewer days are stored; in timestamp order";
  EXPECT_TRUE(load_recent_snapshots(dir / "nowhere", 2).empty());
}

TEST(SnapshotStoreTest, MissingFolderIsCreatedAndReadsEmpty) {
  TempDir dir;
  // Neither level of the path exists yet; loading makes the whole chain, down to the snapshots
  // folder.
  EXPECT_TRUE(load_snapshots(dir / "nested/data").empty());
  EXPECT_TRUE(fs::is_directory(dir / "nested/data/snapshots"));
}

TEST(SnapshotStoreTest, FailedSaveReportsAndKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  ManualClock clock(day_ms("2024-05-03"));
  ASSERT_TRUE(save_snapshot(dir.path(), {}, 1, 1, clock));
  const std::string before = read_text(dir / "snapshots/2024-05-03.json");
  // Read and execute still let the old file be read back below, while the missing write permission
  // stops entries from being created or replaced in the folder.
  fs::permissions(dir / "snapshots", fs::perms::owner_read | fs::perms::owner_exec);
  auto failed = save_snapshot(dir.path(), {}, 9, 9, clock);
  EXPECT_FALSE(failed);
  EXPECT_EQ(read_text(dir / "snapshots/2024-05-03.json"), before);
}

TEST(SnapshotStoreTest, FailedSaveOverAFolderReportsAndKeepsIt) {
  // Works as root too: a folder standing where the day file belongs cannot be replaced.
  TempDir dir;
  fs::create_directories(dir / "snapshots/2024-05-03.json/inner");
  auto failed = save_snapshot(dir.path(), {}, 9, 9, ManualClock(day_ms("2024-05-03")));
  ASSERT_FALSE(failed);
  // The message has to name the file that could not be written.
  EXPECT_NE(failed.message().find("2024-05-03.json"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir / "snapshots/2024-05-03.json/inner"));
  // The blocking folder is the only entry, so the failed save has left no partly written file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "snapshots"), fs::directory_iterator()), 1);
}

TEST(FileStemTest, ReplacesBothSlashes) {
  EXPECT_EQ(file_stem("octo/tool"), "octo--tool");
  // Each slash or backslash becomes two dashes; dots and single dashes stay as they are.
  EXPECT_EQ(file_stem("a/b\\c"), "a--b--c");
  EXPECT_EQ(file_stem("a.b-c"), "a.b-c");
}

TEST(StarHistoryStoreTest, SavesLoadsAndMapsOnlyLoadableHistories) {
  TempDir dir;
  StarHistory h{"octo/tool", 5, Json{{"2024-01-01", 2}}, 2};
  ASSERT_TRUE(save_star_history(dir.path(), h));
  ASSERT_TRUE(save_star_history(dir.path(), StarHistory{"octo/other", 6, Json::object(), 0}));
  EXPECT_TRUE(fs::exists(dir / "star-history/octo--tool.json"));
  write_text(dir / "star-history/octo--broken.json", "{");

  auto loaded = load_star_history(dir.path(), "octo/tool");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, h);

  // Four names go in and two come out: octo/missing has no file and octo/broken does not parse.
  // The result is keyed by the repository name, not by the file stem.
  const Json all =
      load_star_histories(dir.path(), {"octo/tool", "octo/missing", "octo/broken", "octo/other"});
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["octo/tool"]["daily"]["2024-01-01"], 2);
  EXPECT_EQ(all["octo/tool"]["totalStars"], 2);
}

// Values nested far past the parser's limit where the record keeps any JSON value.
TEST(StarHistoryStoreTest, DeeplyNestedFilesLoadAsUnreadable) {
  TempDir dir;
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // A good snapshot beside the two unreadable files gives the dashboard something to show.
  write_text(dir / "snapshots/2024-01-02.json",
             snapshot_text(day_ms("2024-01-02"), "2024-01-02", 3));
  write_text(dir / "star-history/octo--tool.json",
             R"({"repo":"octo/tool","fetchedAt":5,"daily":{"2024-01-01":)" + deep +
                 R"(},"totalStars":0})");
  write_text(settings_file_path(dir.path()), R"({"autoFetchHours":6,"layout":)" + deep + "}");

  EXPECT_FALSE(load_star_history(dir.path(), "octo/tool"));
  EXPECT_EQ(load_settings(dir.path()), blank_settings());
  // The dashboard is built from the same folder and must still come out as valid JSON.
  const auto dashboard = parse_json(dashboard_text(dir.path(), Json(30), day_ms("2024-01-03")));
  EXPECT_TRUE(dashboard) << dashboard.message();
}

TEST(HealthStoreTest, MissingOrBrokenFileIsAbsent) {
  TempDir dir;
  EXPECT_FALSE(load_health(dir.path()));
  HealthSnapshot h;
  h.fetched_at = 42;
  h.issues.push_back(Json{{"repo", "a/b"}, {"kind", "no_release"}});
  ASSERT_TRUE(save_health(dir.path(), h));
  auto loaded = load_health(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, h);
  // This replaces the good record with text cut off inside a number. Loading must then report
  // absence, not the values saved before.
  write_text(dir / "health-latest.json", "{\"fetchedAt\": -");
  EXPECT_FALSE(load_health(dir.path()));
}

// Keeps APPDATA as it was around each test. TearDown also runs after a failed assertion, so a
// changed value does not reach later tests.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("APPDATA")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("APPDATA", saved_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
  }
  // Empty when the variable was not set at all, which TearDown must tell apart from a variable set
  // to an empty string.
  std::optional<std::string> saved_;
};

TEST_F(DataDirTest, FollowsAppDataOrFallsBackToTheWorkingDirectory) {
  ::setenv("APPDATA", "/home/u/AppData/Roaming", 1);
  EXPECT_EQ(core_data_dir(), fs::path("/home/u/AppData/Roaming/quillon"));
  ::setenv("APPDATA", "/bad/\xff\xfe", 1);
  // The bytes 0xFF and 0xFE never occur in UTF-8, so this value is treated like an unset variable.
  EXPECT_EQ(core_data_dir(), fs::path(".quillon-data"));
  ::unsetenv("APPDATA");
  EXPECT_EQ(core_data_dir(), fs::path(".quillon-data"));
}

// Runs the body with the process's working directory set to `dir`.
template <class Body>
void in_directory(const fs::path& dir, Body body) {
  // An ASSERT that fails inside the body returns only from the body, so the old folder is still
  // restored.
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(before);
}

TEST(LegacyImportTest, CopiesOnlyMissingJsonFilesAndNeverReplaces) {
  TempDir work;
  const fs::path data = work / "data";
  write_text(work / ".quillon/snapshots/2024-01-01.json", snapshot_text(1, "2024-01-01", 1));
  write_text(work / ".quillon/traffic/readme.txt", "not a record");
  write_text(work / ".quillon/star-history/octo--tool.json", "{}");
  // The legacy folder is looked up relative to the working directory, hence the change of folder
  // around the import.
  in_directory(work.path(), [&] {
    auto first = import_legacy_data(data);
    ASSERT_TRUE(first) << first.message();
    // The snapshot and the star history are counted; readme.txt is not a JSON file and is left
    // behind.
    EXPECT_EQ(*first, 2u);
    EXPECT_FALSE(fs::exists(data / "traffic/readme.txt"));

    // Changing the copy shows that an existing target is kept even when its content differs from
    // the legacy file.
    write_text(data / "snapshots/2024-01-01.json", "newer");
    auto second = import_legacy_data(data);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0u);
    EXPECT_EQ(read_text(data / "snapshots/2024-01-01.json"), "newer");
    // The import copies and does not move, so the legacy files are still there.
    EXPECT_TRUE(fs::exists(work / ".quillon/snapshots/2024-01-01.json"));
  });
}

TEST(LegacyImportTest, NoLegacyFolderCopiesNothing) {
  TempDir work;
  in_directory(work.path(), [&] {
    auto result = import_legacy_data(work / "data");
    ASSERT_TRUE(result);
    // Having nothing to import is a success with a count of zero, not an error.
    EXPECT_EQ(*result, 0u);
  });
}

}  // namespace
}  // namespace quillon
