// The traffic archive's coverage: which days fetches covered, which are lost, and how long
// until the next loss.
#include "quillon/archive.h"

#include <gtest/gtest.h>

#include "dashboard_oracle.h"
#include "quillon/analytics.h"
#include "quillon/dates.h"
#include "quillon/store.h"
#include "quillon/traffic.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The text must be a valid day, because the result of parse_day is dereferenced without a check;
// every caller here passes a literal.
std::int32_t d(const char* text) { return static_cast<std::int32_t>(*parse_day(text)); }

// Both ends are included: days("2026-03-01", "2026-03-05") gives five day numbers. If from is
// later than to, the list is empty.
std::vector<std::int32_t> days(const char* from, const char* to) {
  std::vector<std::int32_t> out;
  for (std::int32_t x = d(from); x <= d(to); ++x) out.push_back(x);
  return out;
}

// Each row feeds one repository through archive_entries. The rows pin two separate sums. Missing
// days are counted only between the first and the last kept day, so "lost" has none although its
// only day is 60 days old. Days left are 14 minus the age of the newest day that is either kept or
// covered.
TEST(ArchiveEntriesTest, MissingDaysAreGapsNoFetchCoveredAndTheClockRunsFromTheNewestSavedDay) {
  const struct {
    const char* name;
    std::vector<std::int32_t> kept;
    std::vector<DayRange> covered;
    const char* today;
    // In "uncovered gap" this is 2 to 8 March, 7 days. In "partial", 18 days lie between 1 and 20
    // March and the fetch covered 6 of them (5 to 10 March, both ends counted), which leaves 12.
    std::uint64_t missing;
    std::int64_t days_left;
    bool at_risk;
  } cases[] = {
      // Quiet days between two files that a fetch covered are not missing.
      {"covered gap",
       {d("2026-03-01"), d("2026-03-09")},
       {{d("2026-02-20"), d("2026-03-10")}},
       "2026-03-10",
       0,
       14,
       false},
      // Without coverage (an archive older than the records) the gap counts as missing.
      {"uncovered gap", {d("2026-03-01"), d("2026-03-09")}, {}, "2026-03-09", 7, 14, false},
      // Partly covered: only the days outside every range are missing.
      {"partial",
       {d("2026-03-01"), d("2026-03-20")},
       {{d("2026-03-05"), d("2026-03-10")}},
       "2026-03-20",
       18 - 6,
       14,
       false},
      // A quiet repository whose fetches succeed: the coverage, not the last file, counts.
      {"quiet but fetched",
       {d("2026-01-01")},
       {{d("2025-12-20"), d("2026-03-01")}},
       "2026-03-01",
       0,
       14,
       false},
      // The newest saved day 10 days old: 4 days left, at risk; 9 days old: 5 left, safe.
      {"ten days old", days("2026-03-01", "2026-03-05"), {}, "2026-03-15", 0, 4, true},
      {"nine days old", days("2026-03-01", "2026-03-05"), {}, "2026-03-14", 0, 5, false},
      // Past the window: days are being lost.
      {"lost", {d("2026-03-01")}, {}, "2026-04-30", 0, 0, true},
      // Coverage "in the future" (a clock set back) counts only up to today.
      {"future coverage",
       {d("2026-03-01")},
       {{d("2026-03-01"), d("2026-09-01")}},
       "2026-03-20",
       0,
       14,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument maps a repository to its covered ranges. An empty list of ranges stands
    // for a repository that no fetch is known to have covered.
    const auto entries =
        archive_entries({{"octo/tool", c.kept}}, {{"octo/tool", c.covered}}, d(c.today));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].missing_days, c.missing);
    EXPECT_EQ(entries[0].days_until_loss, std::max<std::int64_t>(0, c.days_left));
    EXPECT_EQ(entries[0].at_risk, c.at_risk);
    EXPECT_EQ(entries[0].days_kept, c.kept.size());
  }
}

// The same entries go through the three steps in turn: archive_entries sorts them, archive_json
// renders them and archive_issues turns the ones at risk into health rows. The later checks use
// positions, so they depend on the order checked first.
TEST(ArchiveEntriesTest, ListsAtRiskFirstThenFewestDaysLeftWithTheMissingRangesAsJson) {
  const std::int32_t today = d("2026-03-20");
  // With today at 20 March, a/safe has 14 days left, b/old 2 (its newest day is 12 days old) and
  // c/older 0 (19 days old). The input is in name order, nearly the reverse of the expected order,
  // so an unsorted result would fail.
  const auto entries = archive_entries(
      {{"a/safe", {today}},
       {"b/old", {d("2026-03-01"), d("2026-03-02"), d("2026-03-06"), d("2026-03-08")}},
       {"c/older", {d("2026-03-01")}},
       {"d/none", {}}},
      {{"b/old", {{d("2026-03-04"), d("2026-03-04")}}}}, today);
  ASSERT_EQ(entries.size(), 3u) << "a repository without traffic days has no entry";
  EXPECT_EQ(entries[0].repo, "c/older");
  EXPECT_EQ(entries[1].repo, "b/old");
  EXPECT_EQ(entries[2].repo, "a/safe");

  const Json list = archive_json(entries);
  // b/old keeps 1, 2, 6 and 8 March and a fetch covered 4 March, so 3, 5 and 7 March are missing.
  // No two of them touch, hence three ranges of one day each. The whole object is compared, so an
  // extra key in the uncapped form would fail too.
  EXPECT_EQ(
      list[1],
      (Json{{"atRisk", true},
            {"daysKept", 4},
            {"daysUntilLoss", 2},
            {"firstDay", "2026-03-01"},
            {"lastDay", "2026-03-08"},
            {"missingDays", 3},
            {"missingRanges", Json::array({Json{{"from", "2026-03-03"}, {"to", "2026-03-03"}},
                                           Json{{"from", "2026-03-05"}, {"to", "2026-03-05"}},
                                           Json{{"from", "2026-03-07"}, {"to", "2026-03-07"}}})},
            {"repo", "b/old"}}));
  // The page's form names the newest ranges and counts the rest; a cap the list fits in
  // changes nothing.
  const Json cut = archive_json(entries, 1);
  EXPECT_EQ(cut[1]["missingRanges"],
            Json::array({Json{{"from", "2026-03-07"}, {"to", "2026-03-07"}}}));
  // The cap shortens only the list of ranges. One range is shown and two are counted here, while
  // missingDays still gives the full total of 3.
  EXPECT_EQ(cut[1]["missingRangesMore"], 2);
  EXPECT_EQ(cut[1]["missingDays"], 3);
  EXPECT_EQ(archive_json(entries, 3), list);
  // A cap of 0 names no range but still counts all three, so zero does not mean "no limit".
  EXPECT_EQ(archive_json(entries, 0)[1]["missingRangesMore"], 3);

  const auto issues = archive_issues(entries);
  // a/safe gets no row because it is not at risk. The severity follows the days left: 0 days is an
  // error with its own message, 2 days is a warning that names the number.
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0]["kind"], "traffic_at_risk");
  EXPECT_EQ(issues[0]["severity"], "error");
  EXPECT_EQ(issues[0]["message"], "Traffic days are being lost: refresh now");
  EXPECT_EQ(issues[1]["severity"], "warn");
  EXPECT_EQ(issues[1]["message"], "Refresh within 2 days or traffic days are lost");
}

// The fourth argument maps a repository to the day on which its traffic was refused. By age alone
// c/refused would come first, with a newest day 19 days old and no days left; the refusal has to
// outrank that in the order, in the risk flag and in the issues.
TEST(ArchiveEntriesTest, ARepositoryWithoutTrafficAccessIsNeverAtRiskAndListedAfterTheOthers) {
  const std::int32_t today = d("2026-03-20");
  const std::map<std::string, std::vector<std::int32_t>> kept = {
      {"a/safe", {today}}, {"b/old", {d("2026-03-08")}}, {"c/refused", {d("2026-03-01")}}};
  const auto entries = archive_entries(kept, {}, today, {{"c/refused", d("2026-03-19")}});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].repo, "b/old");
  EXPECT_EQ(entries[1].repo, "a/safe");
  EXPECT_EQ(entries[2].repo, "c/refused");
  EXPECT_FALSE(entries[2].at_risk) << "no fetch can save its days";
  // The days left are still worked out from the age, so code that wants to know about risk must
  // read at_risk and not compare this number with zero.
  EXPECT_EQ(entries[2].days_until_loss, 0);

  const Json list = archive_json(entries);
  // The empty default makes an absent key fail the comparison instead of throwing.
  EXPECT_EQ(list[2].value("noTrafficAccess", ""), "2026-03-19");
  EXPECT_EQ(list[2]["atRisk"], false);
  EXPECT_FALSE(list[0].contains("noTrafficAccess"));
  const auto issues = archive_issues(entries);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["repo"], "b/old");
}

// Coverage is kept in one file per repository, with the slash of the name written as two dashes.
// The test follows that file through merging, loading, damage and replacement.
TEST(TrafficCoverageTest, MergesRangesKeepsOtherRepositoriesAndSetsAsideADamagedRecord) {
  TempDir dir;
  ASSERT_TRUE(record_traffic_coverage(dir.path(), "octo/tool", {d("2026-03-01"), d("2026-03-14")}));
  // This range starts the day after the previous one ends. They share no day but must still become
  // one range, 1 to 20 March. The range of April stays apart, because 21 to 31 March lie between.
  ASSERT_TRUE(record_traffic_coverage(dir.path(), "octo/tool", {d("2026-03-15"), d("2026-03-20")}));
  ASSERT_TRUE(record_traffic_coverage(dir.path(), "octo/tool", {d("2026-04-01"), d("2026-04-14")}));
  ASSERT_TRUE(
      record_traffic_coverage(dir.path(), "octo/other", {d("2026-03-10"), d("2026-03-23")}));
  // The exact text is compared, so a change of indentation, key order or final newline in the
  // record shows up here.
  EXPECT_EQ(read_text(dir / "traffic/coverage/octo--tool.json"),
            "{\n  \"repo\": \"octo/tool\",\n  \"covered\": [\n"
            "    {\n      \"from\": \"2026-03-01\",\n      \"to\": \"2026-03-20\"\n    },\n"
            "    {\n      \"from\": \"2026-04-01\",\n      \"to\": \"2026-04-14\"\n    }\n  ]\n}");

  const auto all = load_traffic_coverage(dir.path());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("octo/other"), (std::vector<DayRange>{{d("2026-03-10"), d("2026-03-23")}}));
  EXPECT_EQ(load_traffic(dir.path()).size(), 0u) << "coverage records are not traffic days";

  // The record is cut off in the middle of a key. Loading skips it without failing, and the next
  // recording moves it to a .bad file before starting afresh, so the new record holds only the
  // range of May and the damaged text can still be looked at.
  write_text(dir / "traffic/coverage/octo--other.json", "{\"repo\": \"octo/other\", \"cov");
  EXPECT_EQ(load_traffic_coverage(dir.path()).count("octo/other"), 0u);
  ASSERT_TRUE(
      record_traffic_coverage(dir.path(), "octo/other", {d("2026-05-01"), d("2026-05-14")}));
  EXPECT_EQ(read_text(dir / "traffic/coverage/octo--other.json.bad"),
            "{\"repo\": \"octo/other\", \"cov");
  EXPECT_EQ(load_traffic_coverage(dir.path()).at("octo/other"),
            (std::vector<DayRange>{{d("2026-05-01"), d("2026-05-14")}}));
}

// The document is made in two ways, by dashboard_text and by compute_dashboard over loaded inputs,
// and both must tell the same story before and after the repository loses its traffic access.
TEST(TrafficCoverageTest, TheDocumentListsTheNewestSnapshotsRepositoriesWithTheirHealthRows) {
  TempDir dir;
  const std::int64_t now = testing::day_ms("2026-03-20");
  ManualClock clock(now);
  // octo/new is in the snapshot but gets no traffic day, so it must not appear in the archive;
  // octo/gone below is the opposite case.
  std::vector<RepoTotals> repos(2);
  repos[0].name = "octo/tool";
  repos[1].name = "octo/new";
  ASSERT_TRUE(save_snapshot(dir.path(), repos, 0, 0, clock));
  for (const char* date : {"2026-03-01", "2026-03-09", "2026-03-10"}) {
    TrafficSnapshot t;
    t.repo = "octo/tool";
    t.date = date;
    t.views = 3;
    ASSERT_TRUE(save_traffic_day(dir.path(), t));
  }
  TrafficSnapshot gone;
  gone.repo = "octo/gone";  // not in the newest snapshot
  gone.date = "2026-03-01";
  ASSERT_TRUE(save_traffic_day(dir.path(), gone));

  for (const std::string& text :
       {dashboard_text(dir.path(), 30, now),
        to_compact(compute_dashboard(load_dashboard_inputs(dir.path()), 30, now))}) {
    const Json doc = Json::parse(text);
    const Json& archive = doc["series"]["traffic"]["archive"];
    ASSERT_EQ(archive.size(), 1u) << text;
    EXPECT_EQ(archive[0]["repo"], "octo/tool");
    // The newest kept day, 10 March, is 10 days old on 20 March, which leaves 4 of 14 days. The 7
    // missing days are 2 to 8 March, as no coverage was recorded.
    EXPECT_EQ(archive[0]["daysUntilLoss"], 4);
    EXPECT_EQ(archive[0]["missingDays"], 7);
    EXPECT_EQ(doc["health"]["issueCount"], 1);
    EXPECT_EQ(doc["health"]["issues"][0]["message"],
              "Refresh within 4 days or traffic days are lost");
  }
  // load_archive_status reads the folder by itself, so it has to leave out octo/gone just as the
  // document does.
  const auto status = load_archive_status(dir.path(), now);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].at_risk);

  // GitHub refuses its traffic from now on; the fetch that heard it saves a snapshot after.
  ASSERT_TRUE(record_no_traffic_access(dir.path(), "octo/tool", d("2026-03-20")));
  // One minute later gives the second snapshot a later time than the first. The documents below
  // are still computed for the unchanged now, so only the refusal can alter their result.
  clock.set(now + 60'000);
  ASSERT_TRUE(save_snapshot(dir.path(), repos, 0, 0, clock));
  for (const std::string& text :
       {dashboard_text(dir.path(), 30, now),
        to_compact(compute_dashboard(load_dashboard_inputs(dir.path()), 30, now))}) {
    const Json doc = Json::parse(text);
    const Json& archive = doc["series"]["traffic"]["archive"];
    ASSERT_EQ(archive.size(), 1u) << text;
    EXPECT_EQ(archive[0].value("noTrafficAccess", ""), "2026-03-20");
    EXPECT_EQ(archive[0]["atRisk"], false);
    EXPECT_EQ(archive[0]["missingDays"], 7) << "the days lost before stay counted";
    EXPECT_EQ(doc["health"]["issueCount"], 0);
  }
  const auto refused = load_archive_status(dir.path(), now);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0].at_risk);
  EXPECT_EQ(refused[0].no_traffic_access, d("2026-03-20"));
}

}  // namespace
}  // namespace quillon
