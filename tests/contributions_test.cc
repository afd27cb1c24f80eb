#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "dashboard_oracle.h"
#include "portfolio.h"
#include "quillon/analytics.h"
#include "quillon/dates.h"
#include "quillon/files.h"
#include "quillon/store.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::day_ms;
using testing::TempDir;
using testing::write_text;

const std::int64_t kLastDay = day_ms("2024-06-30", 0);
const std::int64_t kNow = day_ms("2024-06-30", 20);
// Every repository changes on most days, so most points have more contributions than shown.
constexpr bench::PortfolioShape kBusy{14, 50, 0.6, 2.0};

// A star history with a key that is no day, which leaves the document to the generic
// computation.
void odd_history(const fs::path& dir) {
  const std::string name = bench::portfolio_repos(dir).at(0);
  write_text(
      dir / kStarHistoryDir / (file_stem(name) + ".json"),
      R"({"repo": ")" + name +
          R"(", "fetchedAt": 1, "totalStars": 6, "daily": {"2024-06-31": 5, "2024-06-30": 1}})");
}

// The generic computation (`doc`) capped and written as `layout`.
std::string oracle(Json doc, std::size_t cap, JsonLayout layout) {
  cap_contributions(doc, cap);
  if (cap != kAllContributions) cap_missing_ranges(doc, kShownMissingRanges);
  return layout == JsonLayout::kPretty ? to_pretty(doc) : to_compact(doc);
}

// The capped document is the whole one with each daily point's list cut to its first `cap`
// entries and the rest counted; returns how many points had more than `cap`.
int expect_cut_of(const Json& whole, const Json& capped, std::size_t cap) {
  int cut = 0;
  Json rest = capped;
  for (const char* name : {"starsDaily", "downloadsDaily"}) {
    SCOPED_TRACE(name);
    const Json& points = whole["series"][name];
    const Json& cut_points = capped["series"][name];
    EXPECT_EQ(points.size(), cut_points.size());
    for (std::size_t i = 0; i < std::min(points.size(), cut_points.size()); ++i) {
      const Json& all = points[i]["repos"];
      const Json& kept = cut_points[i]["repos"];
      EXPECT_EQ(cut_points[i]["date"], points[i]["date"]);
      EXPECT_EQ(cut_points[i]["value"], points[i]["value"]);
      const std::size_t shown = std::min(all.size(), cap);
      EXPECT_EQ(kept, Json(Json::array_t(all.begin(), all.begin() + shown))) << i;
      if (all.size() > cap) {
        ++cut;
        EXPECT_EQ(cut_points[i].value("reposMore", Json()), all.size() - cap) << i;
      } else {
        EXPECT_FALSE(cut_points[i].contains("reposMore")) << i;
      }
    }
    rest["series"][name] = points;
  }
  // Each archive entry names its newest lost ranges only.
  const Json& archive = whole["series"]["traffic"]["archive"];
  const Json& cut_archive = capped["series"]["traffic"]["archive"];
  EXPECT_EQ(archive.size(), cut_archive.size());
  for (std::size_t i = 0; i < std::min(archive.size(), cut_archive.size()); ++i) {
    const Json& all = archive[i]["missingRanges"];
    const Json& kept = cut_archive[i]["missingRanges"];
    const std::size_t shown = std::min(all.size(), kShownMissingRanges);
    EXPECT_EQ(kept, Json(Json::array_t(all.end() - static_cast<std::ptrdiff_t>(shown), all.end())))
        << i;
    EXPECT_EQ(cut_archive[i].value("missingRangesMore", Json(0)), all.size() - shown) << i;
  }
  rest["series"]["traffic"]["archive"] = archive;
  EXPECT_EQ(rest, whole) << "only the daily points' and the archive's lists differ";
  return cut;
}

TEST(ContributionsTest, ThePageFormKeepsTheFirstContributionsAndCountsTheRest) {
  TempDir dir;
  ASSERT_TRUE(bench::generate_portfolio(dir.path(), kBusy, 5, kLastDay));
  // With star history the stars come from it; without, from the snapshots; a history with a
  // key that is no day leaves the document to the generic computation.
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"star history", [] {}},
      {"generic computation", [&] { odd_history(dir.path()); }},
      {"snapshots only", [&] { fs::remove_all(dir / kStarHistoryDir); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (const Json& range : {Json("all"), Json(7), Json(30), Json(90)}) {
      SCOPED_TRACE(range.dump());
      const Json computed = compute_dashboard(load_dashboard_inputs(dir.path()), range, kNow);
      const Json whole = Json::parse(dashboard_text(dir.path(), range, kNow));
      for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, kShownContributions}) {
        SCOPED_TRACE(cap);
        const std::string capped =
            dashboard_text(dir.path(), range, kNow, JsonLayout::kCompact, {}, cap);
        EXPECT_EQ(capped, oracle(computed, cap, JsonLayout::kCompact));
        const Json page = Json::parse(capped);
        EXPECT_GT(expect_cut_of(whole, page, cap), 0);
        EXPECT_TRUE(std::any_of(page["series"]["traffic"]["archive"].begin(),
                                page["series"]["traffic"]["archive"].end(),
                                [](const Json& e) { return e.contains("missingRangesMore"); }))
            << "no entry with more lost ranges than shown";
      }
      EXPECT_EQ(dashboard_text(dir.path(), range, kNow, JsonLayout::kPretty, {}, 8),
                oracle(computed, 8, JsonLayout::kPretty));
      // The whole document is still served after a capped one (they are kept apart).
      EXPECT_EQ(dashboard_text(dir.path(), range, kNow),
                oracle(computed, kAllContributions, JsonLayout::kCompact));
    }
  }
}

TEST(ContributionsTest, TheDocumentWrittenAsItIsMadeIsTheSameText) {
  TempDir dir;
  ASSERT_TRUE(bench::generate_portfolio(dir.path(), kBusy, 7, kLastDay));
  for (const JsonLayout layout : {JsonLayout::kPretty, JsonLayout::kCompact}) {
    for (const Json& range : {Json("all"), Json(7)}) {
      std::ostringstream out;
      write_dashboard(dir.path(), range, kNow, layout, out);
      EXPECT_EQ(out.str(), dashboard_text(dir.path(), range, kNow, layout));
    }
  }
  // Large enough to go out in several pieces (of 64 KiB).
  EXPECT_GT(dashboard_text(dir.path(), "all", kNow, JsonLayout::kPretty).size(), 128u << 10);
  // The generic computation writes it whole.
  odd_history(dir.path());
  std::ostringstream out;
  write_dashboard(dir.path(), "all", kNow, JsonLayout::kPretty, out);
  EXPECT_EQ(out.str(), dashboard_text(dir.path(), "all", kNow, JsonLayout::kPretty));
}

TEST(ContributionsTest, CuttingTouchesOnlyTheDailyPointsLists) {
  auto repos = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
      list.push_back(Json{{"name", "o/r" + std::to_string(i)}, {"delta", n - i}});
    return list;
  };
  Json doc = {
      {"repos", repos(11)},
      {"series",
       {{"starsDaily", Json::array({Json{{"date", "d"}, {"repos", repos(11)}, {"value", 66}},
                                    Json{{"date", "e"}, {"repos", repos(8)}, {"value", 36}},
                                    Json{{"date", "f"}, {"repos", "odd"}}})},
        {"downloadsDaily", Json::array({Json{{"date", "d"}, {"repos", repos(9)}}})},
        {"starsCumulative", Json::array({Json{{"date", "d"}, {"repos", repos(11)}}})}}}};
  Json expected = doc;
  expected["series"]["starsDaily"][0]["repos"] = repos(11);
  expected["series"]["starsDaily"][0]["repos"].get_ref<Json::array_t&>().resize(8);
  expected["series"]["starsDaily"][0]["reposMore"] = 3;
  expected["series"]["downloadsDaily"][0]["repos"].get_ref<Json::array_t&>().resize(8);
  expected["series"]["downloadsDaily"][0]["reposMore"] = 1;
  Json cut = doc;
  cap_contributions(cut, kShownContributions);
  EXPECT_EQ(cut, expected);
  Json whole = doc;
  cap_contributions(whole, kAllContributions);
  EXPECT_EQ(whole, doc);
  for (Json odd :
       {Json(), Json::array(), Json{{"series", 1}}, Json{{"series", {{"starsDaily", 2}}}}}) {
    const Json before = odd;
    cap_contributions(odd, 1);
    EXPECT_EQ(odd, before);
  }
}

}  // namespace
}  // namespace quillon
