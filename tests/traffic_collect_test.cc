/*
 * Checks how traffic figures get from gh into the archive. fetch_traffic asks for views, clones,
 * referrers and paths and merges the answers into one snapshot per day; collect_traffic saves
 * those days and notes when a repository refuses access. RecordingGhRunner plays gh: a test
 * registers answers first, runs the code, then may inspect the recorded calls. A ManualClock fixes
 * the time and a TempDir holds the archive, so results can be compared exactly.
 */
#include "quillon/traffic_collect.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillon/archive.h"
#include "quillon/dates.h"
#include "quillon/traffic.h"
#include "support/recording_gh.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using testing::RecordingGhRunner;

// These hold only the leading arguments. The real calls go on with "--jq" and an expression, so an
// answer is matched by how the call begins.
const std::vector<std::string> kViews = {"api", "repos/o/r/traffic/views"};
const std::vector<std::string> kClones = {"api", "repos/o/r/traffic/clones"};
const std::vector<std::string> kReferrers = {"api", "repos/o/r/traffic/popular/referrers"};
const std::vector<std::string> kPaths = {"api", "repos/o/r/traffic/popular/paths"};

// What gh prints for the views and clones expressions: one compact object.
std::string views_output(const std::string& elements) { return "{\"views\":[" + elements + "]}\n"; }
std::string clones_output(const std::string& elements) {
  return "{\"clones\":[" + elements + "]}\n";
}

// One line per day: "date views/uniqueViews clones/uniqueClones referrers paths".
std::vector<std::string> summarize(const std::vector<TrafficSnapshot>& days) {
  std::vector<std::string> out;
  for (const auto& d : days) {
    // Only the sizes of the two lists are shown: "2024-05-03 0/0 6/2 2 1" means no views, 6 clones
    // by 2 people, 2 referrers and 1 path.
    out.push_back(d.date + " " + std::to_string(d.views) + "/" + std::to_string(d.unique_views) +
                  " " + std::to_string(d.clones) + "/" + std::to_string(d.unique_clones) + " " +
                  std::to_string(d.referrers.size()) + " " + std::to_string(d.paths.size()));
  }
  return out;
}

// Views cover the 1st and 2nd, clones the 2nd and 3rd. The result is the union of the days, with
// zeros where one side has no element, as for clones on the 1st.
TEST(FetchTrafficTest, MergesViewsAndClonesByDayWithListsOnTheNewestDay) {
  RecordingGhRunner gh;
  gh.on_output(kViews,
               views_output(R"({"timestamp":"2024-05-01T00:00:00Z","count":5,"uniques":2},)"
                            R"({"timestamp":"2024-05-02T00:00:00Z","count":7,"uniques":3})"));
  gh.on_output(kClones,
               clones_output(R"({"timestamp":"2024-05-02T00:00:00Z","count":4,"uniques":1},)"
                             R"({"timestamp":"2024-05-03T00:00:00Z","count":6,"uniques":2})"));
  // Of these lines two survive. A carriage return and surrounding spaces are tolerated; an empty
  // referrer, text that is not JSON and a blank line are dropped. The last line keeps its name,
  // but "many" and -4 both read as 0.
  gh.on_output(kReferrers,
               "{\"referrer\":\"github.com\",\"count\":30,\"uniques\":9}\r\n"
               "{\"referrer\":\"\",\"count\":1,\"uniques\":1}\n"
               "not json\n"
               "\n"
               "  {\"referrer\":\"news.example\",\"count\":\"many\",\"uniques\":-4}  \n");
  gh.on_output(kPaths, "{\"path\":\"/o/r\",\"count\":12,\"uniques\":5}\n");
  ManualClock clock(testing::day_ms("2024-05-03", 15));

  const auto days = fetch_traffic(gh, "o/r", clock);

  EXPECT_EQ(summarize(days),
            (std::vector<std::string>{"2024-05-01 5/2 0/0 0 0", "2024-05-02 7/3 4/1 0 0",
                                      "2024-05-03 0/0 6/2 2 1"}));
  for (const auto& d : days) {
    EXPECT_EQ(d.repo, "o/r");
    // The timestamp is the moment of the fetch and is the same for all days, including those long
    // past.
    EXPECT_EQ(d.timestamp, clock.now_ms());
  }
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[2].referrers,
            (std::vector<ReferrerEntry>{{"github.com", 30, 9}, {"news.example", 0, 0}}));
  EXPECT_EQ(days[2].paths, (std::vector<PathEntry>{{"/o/r", 12, 5}}));

  const auto calls = gh.calls();
  ASSERT_EQ(calls.size(), 4u);
  // The order counts too: views and clones come first, because their outcome decides whether the
  // popular lists are requested. In jq, "[]?" yields nothing instead of failing when the value
  // cannot be iterated.
  const std::vector<std::vector<std::string>> expected = {
      {"api", "repos/o/r/traffic/views", "--jq",
       "{views: [.views[]? | {timestamp, count, uniques}]}"},
      {"api", "repos/o/r/traffic/clones", "--jq",
       "{clones: [.clones[]? | {timestamp, count, uniques}]}"},
      {"api", "repos/o/r/traffic/popular/referrers", "--jq", ".[] | {referrer, count, uniques}"},
      {"api", "repos/o/r/traffic/popular/paths", "--jq", ".[] | {path, count, uniques}"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].args, expected[i]);
    EXPECT_EQ(calls[i].timeout_secs, 30u);
  }
}

TEST(FetchTrafficTest, RefusedOrEmptyAnswersDecideWhatIsKept) {
  // The view falls on the 1st and the clone on the 2nd, so the dates in a result show which of the
  // two answers was used.
  const std::string one_view =
      views_output(R"({"timestamp":"2024-05-01T00:00:00Z","count":5,"uniques":2})");
  const std::string one_clone =
      clones_output(R"({"timestamp":"2024-05-02T00:00:00Z","count":4,"uniques":1})");
  const std::string referrer = "{\"referrer\":\"github.com\",\"count\":3,\"uniques\":1}\n";
  const std::string path = "{\"path\":\"/o/r\",\"count\":2,\"uniques\":1}\n";
  const Error refused{testing::kGhNoPushAccess};
  // Each case gives one answer per request, then the expected number of requests and the expected
  // days. With views refused the clock stands on the 3rd, yet the lists land on the 2nd: they
  // belong to the newest day that has data, not to today. Without any day there is nothing to
  // attach them to, and they are dropped.
  const struct {
    const char* name;
    Result<std::string> views, clones, referrers, paths;
    std::size_t requests;
    std::vector<std::string> days;
  } cases[] = {
      {"both refused: no popular requests", refused, refused, referrer, path, 2, {}},
      {"views refused", refused, one_clone, referrer, path, 4, {"2024-05-02 0/0 4/1 1 1"}},
      {"clones refused", one_view, refused, referrer, path, 4, {"2024-05-01 5/2 0/0 1 1"}},
      {"both empty arrays drop the lists",
       views_output(""),
       clones_output(""),
       referrer,
       path,
       4,
       {}},
      {"popular lists refused",
       one_view,
       one_clone,
       refused,
       refused,
       4,
       {"2024-05-01 5/2 0/0 0 0", "2024-05-02 0/0 4/1 0 0"}},
      {"views not JSON",
       std::string("oops"),
       one_clone,
       referrer,
       path,
       4,
       {"2024-05-02 0/0 4/1 1 1"}},
      {"views of the wrong shape",
       std::string("[1,2]"),
       std::string(R"({"clones":{}})"),
       referrer,
       path,
       4,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingGhRunner gh;
    gh.on(kViews, {c.views});
    gh.on(kClones, {c.clones});
    gh.on(kReferrers, {c.referrers});
    gh.on(kPaths, {c.paths});
    ManualClock clock(testing::day_ms("2024-05-03"));
    EXPECT_EQ(summarize(fetch_traffic(gh, "o/r", clock)), c.days);
    // Only a refusal of both views and clones stops after 2 requests. One refusal, empty arrays or
    // unreadable output still lead to all 4.
    EXPECT_EQ(gh.calls().size(), c.requests);
  }
}

TEST(FetchTrafficTest, TakesTheDayFromTheTimestampAndSkipsElementsWithoutOne) {
  RecordingGhRunner gh;
  gh.on_output(kViews, views_output(
                           // A later element for the same day replaces the earlier one.
                           R"({"timestamp":"2024-05-01T00:00:00Z","count":5,"uniques":2},)"
                           R"({"timestamp":"2024-05-01T09:00:00Z","count":8,"uniques":4},)"
                           // Exactly ten bytes is a day; fewer, none or a number is not.
                           R"({"timestamp":"2024-05-04","count":1,"uniques":1},)"
                           R"({"timestamp":"2024-05","count":9,"uniques":9},)"
                           R"({"count":9,"uniques":9},)"
                           R"({"timestamp":20240505,"count":9,"uniques":9},)"
                           // The tenth byte would end inside "é".
                           R"({"timestamp":"2024-05-0\u00e9T00:00:00Z","count":9,"uniques":9},)"
                           R"("2024-05-06T00:00:00Z",)"
                           // Counts that are not non-negative integers read as 0.
                           R"({"timestamp":"2024-05-07T00:00:00Z","count":-3,"uniques":1.5})"));
  gh.on_output(kClones, clones_output(""));
  gh.on_output(kReferrers, "");
  gh.on_output(kPaths, "");
  ManualClock clock(testing::day_ms("2024-05-07"));
  // Nine elements leave three days. The 1st shows 8/4 from its second element, and the 7th stays
  // although both of its counts read as 0: a bad count does not discard the day, while a bad
  // timestamp does.
  EXPECT_EQ(summarize(fetch_traffic(gh, "o/r", clock)),
            (std::vector<std::string>{"2024-05-01 8/4 0/0 0 0", "2024-05-04 1/1 0/0 0 0",
                                      "2024-05-07 0/0 0/0 0 0"}));
}

// Each test gets its own archive folder and a gh that answers with three days of views, no clones
// and one referrer.
class CollectTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three days are needed so that a failure on the middle one leaves a day before it and a day
    // after it to look at.
    gh_.on_output(kViews,
                  views_output(R"({"timestamp":"2024-05-01T00:00:00Z","count":5,"uniques":2},)"
                               R"({"timestamp":"2024-05-02T00:00:00Z","count":7,"uniques":3},)"
                               R"({"timestamp":"2024-05-03T00:00:00Z","count":1,"uniques":1})"));
    gh_.on_output(kClones, clones_output(""));
    gh_.on_output(kReferrers, "{\"referrer\":\"github.com\",\"count\":3,\"uniques\":1}\n");
    gh_.on_output(kPaths, "");
  }

  testing::TempDir dir_;
  RecordingGhRunner gh_;
  ManualClock clock_{testing::day_ms("2024-05-03")};
};

TEST_F(CollectTrafficTest, SavesEveryDayIntoTheArchive) {
  const auto saved = collect_traffic(gh_, dir_.path(), "o/r", clock_);
  ASSERT_TRUE(saved) << saved.message();
  // The second fetch gets the same answers and the same clock time, so even the timestamps must
  // match what was saved.
  EXPECT_EQ(load_traffic(dir_.path()), fetch_traffic(gh_, "o/r", clock_));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "traffic/o--r--2024-05-03.json"));
}

TEST_F(CollectTrafficTest, StopsAtTheFirstDayThatCannotBeSaved) {
  // A folder where the second day's file belongs makes that save fail.
  std::filesystem::create_directories(dir_ / "traffic/o--r--2024-05-02.json");
  const auto saved = collect_traffic(gh_, dir_.path(), "o/r", clock_);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.message().find("o--r--2024-05-02.json"), std::string::npos) << saved.message();
  // Days are saved oldest first. The 1st stays on disk when the 2nd fails, and the 3rd is not
  // written.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "traffic/o--r--2024-05-01.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "traffic/o--r--2024-05-03.json"));
}

TEST_F(CollectTrafficTest, NothingToSaveIsSuccess) {
  RecordingGhRunner refused;
  // The single argument "api" begins all the requests, so each of them fails and no day results.
  refused.on_failure({"api"}, testing::kGhNoPushAccess);
  EXPECT_TRUE(collect_traffic(refused, dir_.path(), "o/r", clock_));
  EXPECT_TRUE(load_traffic(dir_.path()).empty());
}

TEST_F(CollectTrafficTest, ARefusalForWantOfAccessIsNotedUntilTrafficComesBack) {
  ASSERT_TRUE(collect_traffic(gh_, dir_.path(), "o/r", clock_));
  // Taken after a successful collection, to show later that a refusal leaves the recorded coverage
  // as it was.
  const auto covered = load_traffic_coverage(dir_.path());

  RecordingGhRunner refused;
  refused.on_failure({"api"}, testing::kGhNoPushAccess);
  const auto access = collect_traffic(refused, dir_.path(), "o/r", clock_);
  ASSERT_TRUE(access) << access.message();
  // A refusal is a successful result that carries kRefused, not an error, so callers have to look
  // at the value as well.
  EXPECT_EQ(*access, TrafficAccess::kRefused);
  // The note maps the repository to the day number of the refusal, taken from the clock.
  EXPECT_EQ(load_no_traffic_access(dir_.path()),
            (std::map<std::string, std::int32_t>{{"o/r", day_number_of(clock_.now_ms())}}));
  EXPECT_EQ(load_traffic_coverage(dir_.path()), covered) << "the covered days stay";

  // Other failures are no refusal: nothing is noted for them.
  RecordingGhRunner broken;
  // A different repository is used because "o/r" already has a note, which would hide whether this
  // failure added one. The result is kGranted even though no traffic arrived: here it only means
  // that access was not refused.
  broken.on_failure({"api"}, "gh: HTTP 502 Bad Gateway");
  EXPECT_EQ(*collect_traffic(broken, dir_.path(), "o/other", clock_), TrafficAccess::kGranted);
  EXPECT_FALSE(load_no_traffic_access(dir_.path()).contains("o/other"));

  // Traffic that arrives again removes the note for "o/r", the only one there was, so the map ends
  // up empty.
  EXPECT_EQ(*collect_traffic(gh_, dir_.path(), "o/r", clock_), TrafficAccess::kGranted);
  EXPECT_TRUE(load_no_traffic_access(dir_.path()).empty());
}

}  // namespace
}  // namespace quillon
