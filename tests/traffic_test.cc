#include "quillon/traffic.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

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
  EXPECT_EQ(order, (std::vector<std::string>{"2024-04-30 octo/z", "2024-05-01 octo/a",
                                             "2024-05-01 octo/b", "2024-05-02 octo/a"}));
}

TEST(TrafficArchiveTest, EmptyArchiveIsCreatedOnFirstLoad) {
  TempDir dir;
  EXPECT_TRUE(load_traffic(dir.path()).empty());
  EXPECT_TRUE(fs::is_directory(dir / "traffic"));
}

}  // namespace
}  // namespace quillon
