#include "quillon/star_history.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillon/store.h"
#include "support/recorders.h"
#include "support/recording_gh.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using testing::RecordingGhRunner;
using testing::RecordingSink;
using testing::RecordingSleeper;

constexpr std::int64_t kStartedAt = 1717000000000;

std::string page_path(const std::string& repo, int page) {
  return "repos/" + repo + "/stargazers?per_page=100&page=" + std::to_string(page);
}

// `n` star times spread over the first days of May 2024, as gh prints them.
std::string star_lines(int n, int first = 0) {
  std::string out;
  for (int i = first; i < first + n; ++i) {
    out += "2024-05-0" + std::to_string(1 + i % 3) + "T10:00:00Z\n";
  }
  return out;
}

// Serves `stars` stargazers of `repo` in pages of 100, and the empty page after a full one.
void serve_stars(RecordingGhRunner& gh, const std::string& repo, int stars) {
  for (int page = 1; (page - 1) * 100 <= stars; ++page) {
    const int first = (page - 1) * 100;
    gh.on_output({"api", page_path(repo, page)}, star_lines(std::min(100, stars - first), first));
  }
}

std::vector<std::string> messages(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) out.push_back(e.payload.value("message", ""));
  return out;
}

class StarHistoryTest : public ::testing::Test {
 protected:
  Status collect(const std::vector<std::string>& repos) {
    return collect_star_history(gh_, repos, kStartedAt, dir_.path(), sink_, sleeper_, clock_);
  }
  std::optional<StarHistory> saved(const std::string& repo) {
    return load_star_history(dir_.path(), repo);
  }

  testing::TempDir dir_;
  RecordingGhRunner gh_;
  RecordingSink sink_;
  RecordingSleeper sleeper_;
  ManualClock clock_{testing::day_ms("2024-06-01")};
};

TEST_F(StarHistoryTest, PagesUntilAPageIsNotFull) {
  const struct {
    int stars;
    std::vector<std::string> pages;
    std::vector<std::string> progress;
  } cases[] = {
      {0, {page_path("o/r", 1)}, {}},
      {100, {page_path("o/r", 1), page_path("o/r", 2)}, {"Star history: o/r (page 1, 100 stars)"}},
      {250,
       {page_path("o/r", 1), page_path("o/r", 2), page_path("o/r", 3)},
       {"Star history: o/r (page 1, 100 stars)", "Star history: o/r (page 2, 200 stars)",
        "Star history: o/r (page 3, 250 stars)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stars);
    testing::TempDir dir;
    RecordingGhRunner gh;
    RecordingSink sink;
    RecordingSleeper sleeper;
    serve_stars(gh, "o/r", c.stars);

    ASSERT_TRUE(collect_star_history(gh, {"o/r"}, kStartedAt, dir.path(), sink, sleeper, clock_));

    EXPECT_EQ(gh.endpoints(), c.pages);
    std::vector<std::string> expected_messages = {
        "Fetching star history (rate-limit aware, may take a while)\u2026"};
    expected_messages.insert(expected_messages.end(), c.progress.begin(), c.progress.end());
    EXPECT_EQ(messages(sink), expected_messages);
    // One 150 ms pause before each page after the first; a single repository has no 200.
    EXPECT_EQ(sleeper.pauses(), std::vector<std::int64_t>(c.pages.size() - 1, 150));
    auto history = load_star_history(dir.path(), "o/r");
    ASSERT_TRUE(history);
    EXPECT_EQ(history->total_stars, static_cast<std::uint64_t>(c.stars));
    EXPECT_EQ(history->fetched_at, clock_.now_ms());
    std::uint64_t summed = 0;
    for (const auto& [day, count] : history->daily.items()) summed += count.get<std::uint64_t>();
    EXPECT_EQ(summed, static_cast<std::uint64_t>(c.stars));
  }
}

TEST_F(StarHistoryTest, CountsStarsPerDayAndIgnoresBlankLines) {
  // 100 stars among blank and padded lines: a full page, so page 2 is asked for; the 99
  // stars of page 2 with their blank lines do not make it full.
  std::string page1 = "\n  \n";
  for (int i = 0; i < 100; ++i) {
    page1 += (i % 2 ? "2024-05-02T08:00:00Z\n" : "  2024-05-01T23:59:59Z \t\r\n");
    if (i % 10 == 0) page1 += "\n   \n";
  }
  std::string page2;
  for (int i = 0; i < 96; ++i) page2 += "2024-04-30T00:00:00Z\n\n";
  page2 += "not a time\n2024-05-0\xC3\xA9 later\n2024-05-01";  // odd lines count as they are
  gh_.on_output({"api", page_path("o/r", 1)}, page1);
  gh_.on_output({"api", page_path("o/r", 2)}, page2);

  ASSERT_TRUE(collect({"o/r"}));

  EXPECT_EQ(gh_.endpoints(), (std::vector<std::string>{page_path("o/r", 1), page_path("o/r", 2)}));
  auto history = saved("o/r");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->total_stars, 199u);
  EXPECT_EQ(history->daily, (Json{{"2024-04-30", 96},
                                  {"2024-05-01", 51},
                                  {"2024-05-02", 50},
                                  {"2024-05-0\xC3\xA9 later", 1},
                                  {"not a time", 1}}));
}

TEST_F(StarHistoryTest, WalksEveryRepositoryWithProgressAndPauses) {
  serve_stars(gh_, "o/a", 120);
  serve_stars(gh_, "o/b", 0);
  serve_stars(gh_, "o/c", 3);

  ASSERT_TRUE(collect({"o/a", "o/b", "o/c"}));

  const auto calls = gh_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"api", "repos/o/a/stargazers?per_page=100&page=1", "-H",
                                      "Accept: application/vnd.github.v3.star+json", "--jq",
                                      ".[] | .starred_at"}));
  for (const auto& call : calls) EXPECT_EQ(call.timeout_secs, 60u);
  EXPECT_EQ(gh_.endpoints(), (std::vector<std::string>{page_path("o/a", 1), page_path("o/a", 2),
                                                       page_path("o/b", 1), page_path("o/c", 1)}));
  EXPECT_EQ(sleeper_.pauses(), (std::vector<std::int64_t>{150, 200, 200}));

  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_EQ(e.name, "fetch:progress");
  EXPECT_EQ(events[0].payload,
            (Json{{"phase", "stars"},
                  {"message", "Fetching star history (rate-limit aware, may take a while)\u2026"},
                  {"startedAt", kStartedAt}}));
  EXPECT_EQ(events[2].payload, (Json{{"phase", "stars"},
                                     {"message", "Star history: o/a (page 2, 120 stars)"},
                                     {"repo", "o/a"},
                                     {"current", 1},
                                     {"total", 3},
                                     {"startedAt", kStartedAt}}));
  EXPECT_EQ(events[3].payload.value("message", ""), "Star history: o/c (page 1, 3 stars)");
  EXPECT_EQ(events[3].payload.value("current", 0), 3);

  // A repository without stargazers still gets its (empty) record.
  auto none = saved("o/b");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total_stars, 0u);
  EXPECT_TRUE(none->daily.empty());
  ASSERT_TRUE(saved("o/c"));
  EXPECT_EQ(saved("o/c")->daily, (Json{{"2024-05-01", 1}, {"2024-05-02", 1}, {"2024-05-03", 1}}));
}

TEST_F(StarHistoryTest, AFailedPageEndsTheCollectionAndKeepsEarlierRecords) {
  const std::string timed_out =
      "gh timed out after 60000ms: api repos/o/b/stargazers?per_page=100&page=2 -H";
  const struct {
    const char* name;
    int failing_page;
    std::string message;
  } cases[] = {
      {"time-out on a later page", 2, timed_out},
      {"refused first page", 1, testing::kGhNoPushAccess},
      // The pagination cap only excuses pages after the first.
      {"pagination cap on the first page", 1, testing::kGhPaginationLimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    RecordingGhRunner gh;
    RecordingSink sink;
    RecordingSleeper sleeper;
    serve_stars(gh, "o/a", 5);
    serve_stars(gh, "o/b", 150);
    serve_stars(gh, "o/c", 5);
    gh.on_failure({"api", page_path("o/b", c.failing_page)}, c.message);

    const auto result = collect_star_history(gh, {"o/a", "o/b", "o/c"}, kStartedAt, dir.path(),
                                             sink, sleeper, clock_);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.message(), c.message);
    EXPECT_TRUE(load_star_history(dir.path(), "o/a"));
    EXPECT_FALSE(load_star_history(dir.path(), "o/b"));
    EXPECT_EQ(gh.endpoints().back(), page_path("o/b", c.failing_page));
  }
}

TEST_F(StarHistoryTest, AFailedSaveEndsTheCollectionWithTheStoresMessage) {
  serve_stars(gh_, "o/a", 5);
  serve_stars(gh_, "o/b", 5);
  std::filesystem::create_directories(dir_ / "star-history/o--a.json");

  const auto result = collect({"o/a", "o/b"});

  ASSERT_FALSE(result);
  EXPECT_NE(result.message().find("o--a.json"), std::string::npos) << result.message();
  EXPECT_EQ(gh_.endpoints(), std::vector<std::string>{page_path("o/a", 1)});
}

TEST_F(StarHistoryTest, KeepsWhatWasCountedWhenGitHubCapsThePaging) {
  // GitHub serves at most 400 pages of stargazers and refuses the 401st.
  for (int page = 1; page <= 400; ++page) {
    gh_.on_output({"api", page_path("o/big", page)}, star_lines(100));
  }
  gh_.on_failure({"api", page_path("o/big", 401)}, testing::kGhPaginationLimited);
  serve_stars(gh_, "o/small", 2);

  ASSERT_TRUE(collect({"o/big", "o/small"}));

  auto big = saved("o/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->total_stars, 40000u);
  EXPECT_EQ(messages(sink_)[400], "Star history: o/big (page 400, 40000 stars)");
  ASSERT_TRUE(saved("o/small"));
  EXPECT_EQ(saved("o/small")->total_stars, 2u);
  EXPECT_EQ(sleeper_.pauses().back(), 200);
}

}  // namespace
}  // namespace quillon
