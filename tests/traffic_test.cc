/*
 * Checks the archive that keeps one JSON file per repository and day in the "traffic" folder.
 * save_traffic_day writes the files, load_traffic reads them all back in order, and
 * load_recent_traffic uses the dates in file names to leave old files unread. The tests save
 * ordinary days through the archive's own function and write broken or misnamed files by hand,
 * each in a fresh TempDir.
 */
#include "quillon/traffic.h"

#include <gtest/gtest.h>

#include "quillon/dates.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Builds a snapshot with views only; unique_views is half of them, rounded down, so 25 gives 12.
// The timestamp lets a test tell two saves of the same day apart.
TrafficSnapshot day(std::string repo, std::string date, std::uint64_t views,
                    std::int64_t timestamp = 1) {
  TrafficSnapshot t;
  t.repo = std::move(repo);
  t.date = std::move(date);
  t.timestamp = timestamp;
  t.views = views;
  t.unique_views = views / 2;
  return t;
}

TEST(TrafficArchiveTest, LaterSaveOfTheSameDayWinsAndOlderDaysStay) {
  TempDir dir;
  // First fetch covers the 1st and 2nd; the second fetch the 2nd and 3rd.
  ASSERT_TRUE(save_traffic_day(dir.path(), day("octo/tool", "2024-05-01", 10, 100)));
  ASSERT_TRUE(save_traffic_day(dir.path(), day("octo/tool", "2024-05-02", 20, 100)));
  ASSERT_TRUE(save_traffic_day(dir.path(), day("octo/tool", "2024-05-02", 25, 200)));
  auto newest = day("octo/tool", "2024-05-03", 30, 200);
  newest.referrers.push_back(ReferrerEntry{"github.com", 4, 2});
  ASSERT_TRUE(save_traffic_day(dir.path(), newest));

  // The file must hold exactly what encode returns, with nothing added around it.
  EXPECT_EQ(read_text(dir / "traffic/octo--tool--2024-05-03.json"), encode(newest));
  const auto all = load_traffic(dir.path());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].views, 10u);
  EXPECT_EQ(all[1].views, 25u);
  EXPECT_EQ(all[1].timestamp, 200);
  EXPECT_EQ(all[2], newest);
}

TEST(TrafficArchiveTest, LoadsByDateThenRepositoryAndSkipsBadFiles) {
  TempDir dir;
  ASSERT_TRUE(save_traffic_day(dir.path(), day("octo/b", "2024-05-01", 1)));
  ASSERT_TRUE(save_traffic_day(dir.path(), day("octo/a", "2024-05-02", 2)));
  ASSERT_TRUE(save_traffic_day(dir.path(), day("octo/a", "2024-05-01", 3)));
  write_text(dir / "traffic/octo--c--2024-05-01.json", "{\"repo\": \"octo/c\", ");
  write_text(dir / "traffic/notes.txt", "x");
  // The name is not checked against the content.
  write_text(dir / "traffic/misnamed.json", encode(day("octo/z", "2024-04-30", 9)));

  std::vector<std::string> order;
  for (const auto& t : load_traffic(dir.path())) order.push_back(t.date + " " + t.repo);
  // The days were saved in another order, so this one comes from the loader. The cut-off JSON and
  // the text file add no entry and do not make the load fail.
  EXPECT_EQ(order, (std::vector<std::string>{"2024-04-30 octo/z", "2024-05-01 octo/a",
                                             "2024-05-01 octo/b", "2024-05-02 octo/a"}));
}

TEST(TrafficArchiveTest, RecentDaysLeaveOlderFilesUnread) {
  TempDir dir;
  for (const char* date : {"2024-04-20", "2024-04-30", "2024-05-01", "2024-05-03"}) {
    ASSERT_TRUE(save_traffic_day(dir.path(), day("octo/a", date, 1)));
  }
  ASSERT_TRUE(save_traffic_day(dir.path(), day("octo/quiet", "2023-01-04", 2)));
  ASSERT_TRUE(save_traffic_day(dir.path(), day("octo/quiet", "2023-01-05", 3)));
  ASSERT_TRUE(save_traffic_day(dir.path(), day("octo/b", "2024-05-02", 4)));
  // Broken content for the newest day of "octo/b", so the loader has to fall back to its file for
  // the 2nd.
  write_text(dir / "traffic/octo--b--2024-05-03.json", "{\"repo\": ");
  // The repository name itself contains the "--" that separates the parts of a file name, so the
  // date has to be found at the end of the name.
  ASSERT_TRUE(save_traffic_day(dir.path(), day("octo/my--repo", "2024-05-03", 5)));
  write_text(dir / "traffic/misnamed.json", encode(day("octo/z", "2024-04-30", 9)));
  // Old names with content of later days: read, they would show up below.
  write_text(dir / "traffic/octo--a--2024-01-01.json", encode(day("octo/a", "2024-05-09", 99)));
  write_text(dir / "traffic/octo--b--2024-01-01.json", encode(day("octo/b", "2024-05-09", 99)));

  // The map gives, per repository, the first day wanted, and that day is included.
  const auto loaded = [&](const std::map<std::string, std::int64_t>& from) {
    std::vector<std::string> out;
    for (const auto& t : load_recent_traffic(dir.path(), from))
      out.push_back(t.date + " " + t.repo);
    return out;
  };
  EXPECT_EQ(loaded({}), (std::vector<std::string>{"2023-01-05 octo/quiet", "2024-04-30 octo/z",
                                                  "2024-05-02 octo/b", "2024-05-03 octo/a",
                                                  "2024-05-03 octo/my--repo"}))
      << "each repository's newest decodable day, and what no name dates";
  // For "octo/a" the days from 30 April on are returned and 20 April is left out. "octo/b" and
  // "octo/my--repo" are not in the map and still give their newest day, while "octo/gone" has no
  // files and adds nothing.
  EXPECT_EQ(loaded({{"octo/a", *parse_day("2024-04-30")},
                    {"octo/quiet", *parse_day("2023-01-01")},
                    {"octo/gone", *parse_day("2020-01-01")}}),
            (std::vector<std::string>{"2023-01-04 octo/quiet", "2023-01-05 octo/quiet",
                                      "2024-04-30 octo/a", "2024-04-30 octo/z", "2024-05-01 octo/a",
                                      "2024-05-02 octo/b", "2024-05-03 octo/a",
                                      "2024-05-03 octo/my--repo"}));
  // A missing archive folder gives an empty result, not an error.
  EXPECT_TRUE(load_recent_traffic(dir / "nowhere", {}).empty());
}

TEST(TrafficArchiveTest, EmptyArchiveIsCreatedOnFirstLoad) {
  TempDir dir;
  EXPECT_TRUE(load_traffic(dir.path()).empty());
  EXPECT_TRUE(fs::is_directory(dir / "traffic"));
}

}  // namespace
}  // namespace quillon
