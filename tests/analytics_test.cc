#include "quillon/analytics.h"

#include <gtest/gtest.h>

#include "dashboard_oracle.h"
#include "quillon/dates.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using testing::day_ms;

// "Today" in every test unless a test says otherwise.
const std::int64_t kNow = day_ms("2024-06-30", 15);

Snapshot snap(const std::string& date, std::vector<RepoTotals> repos) {
  Snapshot s;
  s.date = date;
  s.timestamp = day_ms(date, 10);
  for (const auto& r : repos) {
    s.totals.stars += r.stars;
    s.totals.downloads += r.downloads;
  }
  s.repos = std::move(repos);
  return s;
}

RepoTotals repo(const std::string& name, std::uint64_t stars, std::uint64_t downloads = 0) {
  return RepoTotals{name, stars, downloads, {}, {}, {}};
}

Json history(const std::string& name, Json daily) {
  return Json{{"repo", name}, {"fetchedAt", 1}, {"daily", std::move(daily)}, {"totalStars", 0}};
}

// Points of a series as "date=value" texts, for compact comparisons.
std::vector<std::string> points(const Json& series) {
  std::vector<std::string> out;
  for (const auto& p : series) {
    out.push_back(p["date"].get<std::string>() + "=" +
                  std::to_string(p["value"].get<std::int64_t>()));
  }
  return out;
}

TEST(DashboardTest, NoDataGivesZerosAndEmptyLists) {
  const Json doc = compute_dashboard({}, 30, kNow);
  ASSERT_EQ(doc["metrics"].size(), 13u);
  for (const auto& [key, value] : doc["metrics"].items()) EXPECT_EQ(value, 0) << key;
  for (const char* key : {"starsDaily", "starsCumulative", "downloadsDaily", "downloadsTotal"}) {
    EXPECT_EQ(doc["series"][key], Json::array()) << key;
  }
  EXPECT_EQ(
      doc["series"]["traffic"],
      (Json{{"archive", Json::array()}, {"daily", Json::array()}, {"referrers", Json::array()}}));
  EXPECT_EQ(doc["repos"], Json::array());
  EXPECT_EQ(doc["health"], (Json{{"fetchedAt", nullptr},
                                 {"issueCount", 0},
                                 {"issues", Json::array()},
                                 {"builds", Json::array()},
                                 {"releases", Json::array()}}));
  EXPECT_EQ(doc["meta"], (Json{{"snapshotCount", 0},
                               {"hasStarHistory", false},
                               {"hasTraffic", false},
                               {"rangeStart", "2024-05-31"},
                               {"rangeEnd", "2024-06-30"},
                               {"lastSnapshotAt", nullptr}}));
}

TEST(DashboardTest, RangeStartFollowsOnlyTheKnownRanges) {
  DashboardInputs with_snapshots;
  with_snapshots.snapshots = {snap("2023-01-15", {repo("a/b", 1)})};
  const struct {
    Json range;
    bool with_data;
    const char* start;
  } cases[] = {
      {7, false, "2024-06-23"},    {90, false, "2024-04-01"},      {30, false, "2024-05-31"},
      {14, false, "2024-05-31"},   {"7", false, "2024-05-31"},     {-7, false, "2024-05-31"},
      {7.0, false, "2024-05-31"},  {nullptr, false, "2024-05-31"}, {"all", false, "2024-04-01"},
      {"all", true, "2023-01-15"}, {"ALL", true, "2024-05-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.dump());
    const Json doc =
        compute_dashboard(c.with_data ? with_snapshots : DashboardInputs{}, c.range, kNow);
    EXPECT_EQ(doc["meta"]["rangeStart"], c.start);
    EXPECT_EQ(doc["meta"]["rangeEnd"], "2024-06-30");
  }
}

TEST(DashboardTest, DailySnapshotSeriesFillsGapsAndPutsGrowthOnTheLaterDay) {
  DashboardInputs in;
  in.snapshots = {snap("2024-06-26", {repo("a/x", 100)}), snap("2024-06-28", {repo("a/x", 110)})};
  const Json doc = compute_dashboard(in, 30, kNow);
  const Json& daily = doc["series"]["starsDaily"];
  EXPECT_EQ(points(daily),
            (std::vector<std::string>{"2024-06-26=0", "2024-06-27=0", "2024-06-28=10",
                                      "2024-06-29=0", "2024-06-30=0"}));
  EXPECT_EQ(daily[0]["repos"], Json::array());
  EXPECT_EQ(daily[2]["repos"], (Json::array({Json{{"name", "a/x"}, {"delta", 10}}})));
  // Without star history, growth comes from baselines: today's is the newest snapshot
  // itself (nothing grew since), and no snapshot is old enough for the 7-day one.
  EXPECT_EQ(doc["metrics"]["starsToday"], 0);
  EXPECT_EQ(doc["metrics"]["stars7d"], 0);
}

TEST(DashboardTest, VanishedRepositoryShowsANegativeDeltaButTheDayNeverGoesBelowZero) {
  DashboardInputs in;
  in.snapshots = {snap("2024-06-28", {repo("a/x", 50, 7), repo("a/y", 5, 1)}),
                  snap("2024-06-29", {repo("a/x", 52, 9)})};
  const Json doc = compute_dashboard(in, 7, kNow);
  const Json& day = doc["series"]["starsDaily"][1];
  EXPECT_EQ(day["date"], "2024-06-29");
  EXPECT_EQ(day["value"], 0);
  EXPECT_EQ(
      day["repos"],
      (Json::array({Json{{"name", "a/y"}, {"delta", -5}}, Json{{"name", "a/x"}, {"delta", 2}}})));
  EXPECT_EQ(doc["series"]["downloadsDaily"][1]["value"], 1);
}

TEST(DashboardTest, BaselinesGiveGrowthOverToday7And30Days) {
  DashboardInputs in;
  in.snapshots = {
      snap("2024-05-01", {repo("a/x", 10, 100)}), snap("2024-05-31", {repo("a/x", 20, 200)}),
      snap("2024-06-23", {repo("a/x", 30, 300)}), snap("2024-06-29", {repo("a/x", 45, 450)}),
      snap("2024-06-30", {repo("a/x", 50, 470)})};
  const Json m = compute_dashboard(in, 30, kNow)["metrics"];
  EXPECT_EQ(m["totalStars"], 50);
  EXPECT_EQ(m["totalDownloads"], 470);
  EXPECT_EQ(m["starsToday"], 5);
  EXPECT_EQ(m["stars7d"], 20);
  EXPECT_EQ(m["stars30d"], 30);
  EXPECT_EQ(m["downloadsToday"], 20);
  EXPECT_EQ(m["downloads7d"], 170);
  EXPECT_EQ(m["downloads30d"], 270);
}

TEST(DashboardTest, FallingTotalsNeverGiveNegativeGrowth) {
  DashboardInputs in;
  in.snapshots = {snap("2024-06-01", {repo("a/x", 90, 90)}),
                  snap("2024-06-30", {repo("a/x", 10, 10)})};
  const Json m = compute_dashboard(in, 30, kNow)["metrics"];
  EXPECT_EQ(m["starsToday"], 0);
  EXPECT_EQ(m["downloadsToday"], 0);
}

TEST(DashboardTest, SingleSnapshotTodayGivesAFlatLineFromTheRangeStart) {
  DashboardInputs in;
  in.snapshots = {snap("2024-06-30", {repo("a/x", 42, 9)})};
  const Json doc = compute_dashboard(in, 7, kNow);
  EXPECT_EQ(doc["metrics"]["starsToday"], 0);
  const auto cumulative = points(doc["series"]["starsCumulative"]);
  ASSERT_EQ(cumulative.size(), 8u);
  EXPECT_EQ(cumulative.front(), "2024-06-23=42");
  EXPECT_EQ(cumulative.back(), "2024-06-30=42");
}

TEST(DashboardTest, StaleNewestSnapshotSetsTheLevelButGivesNoDailyPoints) {
  DashboardInputs in;
  in.snapshots = {snap("2024-06-10", {repo("a/x", 1, 500)}),
                  snap("2024-06-20", {repo("a/x", 1, 700)})};
  const Json doc = compute_dashboard(in, 7, kNow);
  EXPECT_EQ(doc["series"]["downloadsDaily"], Json::array());
  const auto total = points(doc["series"]["downloadsTotal"]);
  ASSERT_EQ(total.size(), 8u);
  for (const auto& p : total) EXPECT_EQ(p.substr(11), "700");
}

TEST(DashboardTest, StarHistoryDrivesStarFiguresAndRows) {
  DashboardInputs in;
  in.snapshots = {snap("2024-06-29", {repo("a/x", 300), repo("a/y", 9)})};
  in.star_histories = {
      {"a/x", history("a/x", {{"2024-01-01", 200},
                              {"2024-06-22", 4},
                              {"2024-06-23", 1},
                              {"2024-06-30", 2},
                              {"2024-06-29", -3},
                              {"2024-06-28", "x"}})},
      {"a/y", history("a/y", {{"2024-06-30", 3}, {"2024-06-01", 5}})},
      {"a/z", Json{{"daily", Json::array({1, 2})}}},
  };
  const Json doc = compute_dashboard(in, 7, kNow);
  const Json& m = doc["metrics"];
  EXPECT_EQ(m["starsToday"], 5);
  EXPECT_EQ(m["stars7d"], 6);  // 2024-06-23 through today: eight days
  EXPECT_EQ(m["stars30d"], 15);
  EXPECT_TRUE(doc["meta"]["hasStarHistory"]);

  const Json& daily = doc["series"]["starsDaily"];
  EXPECT_EQ(points(daily), (std::vector<std::string>{"2024-06-23=1", "2024-06-24=0", "2024-06-25=0",
                                                     "2024-06-26=0", "2024-06-27=0", "2024-06-28=0",
                                                     "2024-06-29=0", "2024-06-30=5"}));
  EXPECT_EQ(
      daily[7]["repos"],
      (Json::array({Json{{"name", "a/y"}, {"delta", 3}}, Json{{"name", "a/x"}, {"delta", 2}}})));
  EXPECT_EQ(daily[6]["repos"], (Json::array({Json{{"name", "a/x"}, {"delta", 0}}})));

  // Everything before the range is the base of the cumulative line.
  const auto cumulative = points(doc["series"]["starsCumulative"]);
  EXPECT_EQ(cumulative.front(), "2024-06-23=210");
  EXPECT_EQ(cumulative.back(), "2024-06-30=215");

  ASSERT_EQ(doc["repos"].size(), 2u);
  EXPECT_EQ(doc["repos"][0]["stars7d"], 3);
  EXPECT_EQ(doc["repos"][0]["stars30d"], 7);
  EXPECT_EQ(doc["repos"][1]["stars30d"], 8);
  EXPECT_EQ(doc["repos"][1]["npmDownloads"], nullptr);
}

TEST(DashboardTest, HistoryWithoutDaysInRangeFallsBackToTotalStarsToday) {
  DashboardInputs in;
  in.snapshots = {snap("2024-06-29", {repo("a/x", 12)})};
  in.star_histories = {{"a/x", history("a/x", {{"2023-01-01", 12}})}};
  const Json doc = compute_dashboard(in, 7, kNow);
  // The carried level comes from before the range, so the line is flat at 12.
  const auto cumulative = points(doc["series"]["starsCumulative"]);
  EXPECT_EQ(cumulative.front(), "2024-06-23=12");
  in.star_histories = {{"a/x", history("a/x", {{"2024-07-05", 1}})}};
  const Json future = compute_dashboard(in, 7, kNow);
  EXPECT_EQ(points(future["series"]["starsCumulative"]).front(), "2024-06-23=12");
  EXPECT_EQ(future["series"]["starsDaily"], Json::array());
}

TEST(DashboardTest, TrafficIsSummedPerDayWithinTheRangeAndReferrersCappedAt20) {
  DashboardInputs in;
  auto t = [](std::string repo, std::string date, std::uint64_t views, std::uint64_t clones) {
    TrafficSnapshot s;
    s.repo = std::move(repo);
    s.date = std::move(date);
    s.views = views;
    s.unique_views = 1;
    s.clones = clones;
    s.unique_clones = 1;
    return s;
  };
  in.traffic = {t("a/x", "2024-01-01", 1000, 1000), t("a/x", "2024-06-29", 10, 1),
                t("a/y", "2024-06-29", 5, 2), t("a/x", "2024-06-30", 3, 0)};
  for (int i = 0; i < 25; ++i) {
    in.traffic[3].referrers.push_back(
        ReferrerEntry{"site" + std::to_string(i), std::uint64_t(i), 1});
  }
  in.traffic[2].referrers.push_back(ReferrerEntry{"site0", 100, 7});
  const Json doc = compute_dashboard(in, 7, kNow);
  const Json& daily = doc["series"]["traffic"]["daily"];
  ASSERT_EQ(daily.size(), 2u);
  EXPECT_EQ(daily[0], (Json{{"date", "2024-06-29"},
                            {"views", 15},
                            {"uniqueViews", 2},
                            {"clones", 3},
                            {"uniqueClones", 2}}));
  EXPECT_EQ(doc["metrics"]["views14d"], 18);
  EXPECT_EQ(doc["metrics"]["clones14d"], 3);
  const Json& referrers = doc["series"]["traffic"]["referrers"];
  ASSERT_EQ(referrers.size(), 20u);
  EXPECT_EQ(referrers[0], (Json{{"referrer", "site0"}, {"count", 100}, {"uniques", 8}}));
  EXPECT_EQ(referrers[1]["referrer"], "site24");
  EXPECT_EQ(referrers[19]["referrer"], "site6");
  EXPECT_TRUE(doc["meta"]["hasTraffic"]);
}

TEST(DashboardTest, HealthIsCopiedOnlyWhenItWasEverFetched) {
  DashboardInputs in;
  in.health = HealthSnapshot{};
  in.health->issues = {Json{{"repo", "a/x"}}, Json{{"repo", "a/y"}}};
  EXPECT_EQ(compute_dashboard(in, 30, kNow)["health"]["fetchedAt"], nullptr);
  in.health->fetched_at = 1;
  const Json health = compute_dashboard(in, 30, kNow)["health"];
  EXPECT_EQ(health["fetchedAt"], 1);
  EXPECT_EQ(health["issueCount"], 2);
  EXPECT_EQ(health["issues"][1]["repo"], "a/y");
}

TEST(DashboardTest, RegistryCountsAreSummedAndRowsKeepSnapshotOrder) {
  DashboardInputs in;
  in.snapshots = {snap("2024-06-30", {RepoTotals{"z/last", 1, 2, 10, {}, 3},
                                      RepoTotals{"a/first", 4, 5, {}, 7, 1}})};
  const Json doc = compute_dashboard(in, 30, kNow);
  EXPECT_EQ(doc["metrics"]["npmDownloads"], 10);
  EXPECT_EQ(doc["metrics"]["pypiDownloads"], 7);
  EXPECT_EQ(doc["metrics"]["crateDownloads"], 4);
  EXPECT_EQ(doc["repos"][0]["name"], "z/last");
  EXPECT_EQ(doc["repos"][0]["stars7d"], 0);
  EXPECT_EQ(doc["meta"]["lastSnapshotAt"], day_ms("2024-06-30", 10));
}

}  // namespace
}  // namespace quillon
