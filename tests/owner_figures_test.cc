#include <gtest/gtest.h>

#include "dashboard_oracle.h"
#include "quillon/analytics.h"
#include "quillon/dates.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using testing::day_ms;

const std::int64_t kNow = day_ms("2024-06-30", 15);

RepoTotals repo(const std::string& name, std::uint64_t stars, std::uint64_t downloads,
                std::optional<std::uint64_t> npm = {}) {
  return RepoTotals{name, stars, downloads, npm, {}, {}};
}

Snapshot snap(const std::string& date, int hour, std::vector<RepoTotals> repos) {
  Snapshot s;
  s.date = date;
  s.timestamp = day_ms(date, hour);
  for (const auto& r : repos) {
    s.totals.stars += r.stars;
    s.totals.downloads += r.downloads;
  }
  s.repos = std::move(repos);
  return s;
}

TrafficSnapshot traffic(const std::string& repo, const std::string& date, std::uint64_t views,
                        std::uint64_t clones, std::vector<ReferrerEntry> referrers = {}) {
  TrafficSnapshot t;
  t.repo = repo;
  t.date = date;
  t.views = views;
  t.unique_views = views / 2;
  t.clones = clones;
  t.unique_clones = clones / 2;
  t.referrers = std::move(referrers);
  return t;
}

// Two owners over two months: "ann" with two repositories (one new in June), "org" with one
// that gains nothing for a while; snapshots with gaps and two on one day, star histories that
// start on different days, traffic on days of one owner only.
DashboardInputs two_owners(bool with_history) {
  DashboardInputs in;
  for (int day = 1; day <= 30; ++day) {
    if (day == 12 || day == 13) continue;  // no fetch on these days
    const std::string date = "2024-06-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    const auto d = static_cast<std::uint64_t>(day);
    std::vector<RepoTotals> repos = {repo("ann/tool", 100 + 3 * d, 1000 + 40 * d, 500 + d),
                                     repo("org/lib", 50 + (day > 20 ? d - 20 : 0), 200 + 5 * d)};
    if (day >= 10) repos.push_back(repo("ann/new", d - 10, 7 * (d - 10)));
    in.snapshots.push_back(snap(date, 10, repos));
    if (day == 25) {  // a second fetch that day: its figures stand
      for (RepoTotals& r : repos) r.stars += 2;
      in.snapshots.push_back(snap(date, 20, repos));
    }
  }
  in.snapshots.insert(
      in.snapshots.begin(),
      snap("2024-05-10", 10, {repo("ann/tool", 90, 900), repo("org/lib", 48, 150)}));
  if (with_history) {
    Json ann = Json::object();
    Json org = Json::object();
    for (int day = 1; day <= 30; day += 2) {
      ann["2024-06-" + std::string(day < 10 ? "0" : "") + std::to_string(day)] = 3;
    }
    ann["2024-04-02"] = 40;  // before every range but "all"'s
    for (int day = 21; day <= 29; ++day) org["2024-06-" + std::to_string(day)] = day % 3;
    in.star_histories = Json{{"ann/tool", Json{{"repo", "ann/tool"}, {"daily", ann}}},
                             {"org/lib", Json{{"repo", "org/lib"}, {"daily", org}}}};
  }
  in.traffic = {traffic("ann/tool", "2024-06-20", 30, 4, {{"news.example", 9, 3}, {"", 2, 1}}),
                traffic("org/lib", "2024-06-20", 12, 1, {{"news.example", 5, 2}}),
                traffic("ann/new", "2024-06-27", 8, 0),
                traffic("org/lib", "2024-06-29", 20, 6, {{"docs.example", 11, 4}}),
                traffic("org/lib", "2024-05-01", 99, 9)};
  return in;
}

std::uint64_t at(const Json& owners, const char* owner, const Json::json_pointer& where) {
  return owners.at(owner).at(where).get<std::uint64_t>();
}

TEST(OwnerFiguresTest, EachOwnersShareAddsUpToTheWholeOnTheDocumentsDays) {
  for (const bool with_history : {false, true}) {
    for (const Json& range : {Json(7), Json(30), Json(90), Json("all")}) {
      SCOPED_TRACE(range.dump() + (with_history ? " with star history" : " from snapshots"));
      const Json doc = compute_dashboard(two_owners(with_history), range, kNow);
      ASSERT_TRUE(doc.contains("owners"));
      const Json& owners = doc["owners"];
      ASSERT_EQ(owners.size(), 2u);
      ASSERT_TRUE(owners.contains("ann") && owners.contains("org"));

      ASSERT_EQ(owners["ann"]["metrics"].size(), doc["metrics"].size());
      for (const auto& [key, whole] : doc["metrics"].items()) {
        EXPECT_EQ(owners["ann"]["metrics"][key].get<std::uint64_t>() +
                      owners["org"]["metrics"][key].get<std::uint64_t>(),
                  whole.get<std::uint64_t>())
            << key;
      }
      for (const char* name :
           {"starsDaily", "starsCumulative", "downloadsDaily", "downloadsTotal"}) {
        SCOPED_TRACE(name);
        const Json& whole = doc["series"][name];
        ASSERT_EQ(owners["ann"]["series"][name].size(), whole.size());
        ASSERT_EQ(owners["org"]["series"][name].size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
          EXPECT_EQ(owners["ann"]["series"][name][i].get<std::uint64_t>() +
                        owners["org"]["series"][name][i].get<std::uint64_t>(),
                    whole[i]["value"].get<std::uint64_t>())
              << whole[i]["date"];
        }
      }
      const Json& days = doc["series"]["traffic"]["daily"];
      for (const char* figure : {"views", "uniqueViews", "clones", "uniqueClones"}) {
        SCOPED_TRACE(figure);
        ASSERT_EQ(owners["ann"]["series"]["traffic"][figure].size(), days.size());
        for (std::size_t i = 0; i < days.size(); ++i) {
          EXPECT_EQ(owners["ann"]["series"]["traffic"][figure][i].get<std::uint64_t>() +
                        owners["org"]["series"]["traffic"][figure][i].get<std::uint64_t>(),
                    days[i][figure].get<std::uint64_t>());
        }
      }
      for (const Json& r : doc["series"]["traffic"]["referrers"]) {
        std::uint64_t sum = 0;
        for (const char* owner : {"ann", "org"}) {
          for (const Json& mine : owners[owner]["series"]["traffic"]["referrers"]) {
            if (mine["referrer"] == r["referrer"]) sum += mine["count"].get<std::uint64_t>();
          }
        }
        EXPECT_EQ(sum, r["count"].get<std::uint64_t>()) << r["referrer"];
      }
    }
  }
}

TEST(OwnerFiguresTest, GivesEachOwnerItsOwnFigures) {
  const Json doc = compute_dashboard(two_owners(false), 7, kNow);
  const Json& owners = doc["owners"];
  using P = Json::json_pointer;
  // The newest snapshot: ann/tool 190 and ann/new 20; org/lib 60.
  EXPECT_EQ(at(owners, "ann", P("/metrics/totalStars")), 210u);
  EXPECT_EQ(at(owners, "org", P("/metrics/totalStars")), 60u);
  EXPECT_EQ(at(owners, "ann", P("/metrics/npmDownloads")), 530u);
  EXPECT_EQ(at(owners, "org", P("/metrics/npmDownloads")), 0u);
  // Since the snapshot of 2024-06-23: ann 3 + 1 stars a day, org 1.
  EXPECT_EQ(at(owners, "ann", P("/metrics/stars7d")), 7u * 4);
  EXPECT_EQ(at(owners, "org", P("/metrics/stars7d")), 7u);
  // The document's traffic days are the 27th (ann's) and the 29th (org's).
  EXPECT_EQ(owners["ann"]["series"]["traffic"]["views"], (Json{8, 0}));
  EXPECT_EQ(owners["org"]["series"]["traffic"]["views"], (Json{0, 20}));
  EXPECT_EQ(owners["org"]["series"]["traffic"]["referrers"],
            (Json{{{"referrer", "docs.example"}, {"count", 11}, {"uniques", 4}}}));
  // The second fetch of the 25th gained no downloads over the first.
  EXPECT_EQ(owners["org"]["series"]["downloadsDaily"], (Json{5, 5, 0, 5, 5, 5, 5, 5}));
}

TEST(OwnerFiguresTest, OneOwnerOrNoneAddsNothing) {
  DashboardInputs one = two_owners(true);
  for (Snapshot& s : one.snapshots) {
    std::erase_if(s.repos, [](const RepoTotals& r) { return r.name.starts_with("org/"); });
  }
  EXPECT_FALSE(compute_dashboard(one, 30, kNow).contains("owners"));
  // Names without an owner part are nobody's.
  for (Snapshot& s : one.snapshots) s.repos.push_back(repo("loose", 1, 1));
  EXPECT_FALSE(compute_dashboard(one, 30, kNow).contains("owners"));
  EXPECT_FALSE(compute_dashboard({}, "all", kNow).contains("owners"));
}

}  // namespace
}  // namespace quillon
