/*
 * Runs the collection of stars per day against a scripted gh and checks the requests, pauses,
 * progress events and saved records. For each repository the weekly star history is asked first; a
 * 404 or 422 there leads to the stargazer list, read in pages of 100, while other failures end the
 * run. The serve helpers script answers by endpoint, so a test picks the route by what it scripts.
 * Records are saved one repository at a time in a temporary folder, which is why a later failure
 * leaves the earlier ones in place.
 */
#include "quillon/star_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "quillon/dates.h"
#include "quillon/store.h"
#include "support/recorders.h"
#include "support/recording_gh.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using testing::RecordingGhRunner;
using testing::RecordingSink;
using testing::RecordingSleeper;

// Handed in by the caller and repeated in the progress events. It differs from the fixture clock's
// time, which goes into fetched_at, so mixing up the two would show.
constexpr std::int64_t kStartedAt = 1717000000000;
// The kind of refusal decides what follows: the first two, given for the star history, switch to
// the stargazer list; the third, given for the list's first page, skips the repository and lets
// the run go on.
constexpr const char* kGhNotFound = "gh: Not Found (HTTP 404)";
constexpr const char* kGhHistoryUnavailable = "gh: star history unavailable (HTTP 422)";
constexpr const char* kGhStargazersWithheld =
    "gh: You do not have permission to view the stargazers of this repository (HTTP 403)";

std::string page_path(const std::string& repo, int page) {
  return "repos/" + repo + "/stargazers?per_page=100&page=" + std::to_string(page);
}

// The first history page carries no page number, unlike the first page of the list. Scripted
// endpoints have to match the requests exactly, so the two forms must stay different.
std::string history_path(const std::string& repo) {
  return "repos/" + repo + "/stargazers/history?per_page=30";
}

// A later page of a star history, as its Link header names it (without the host).
std::string later_history_path(int id, int page) {
  // Later pages go by the repository's number and not by its name, so the collector can only reach
  // them by following the link it was given.
  return "repositories/" + std::to_string(id) +
         "/stargazers/history?per_page=30&page=" + std::to_string(page);
}

// Stars given per day.
using Stars = std::map<std::string, int>;

// GitHub's star history for `stars`: one week (from its Sunday) for every week from the first
// star's to the one holding `today`, newest first; days after `today` carry `future` stars,
// which a star history must not count.
Json weeks_of(const Stars& stars, const std::string& today, int future = 0) {
  // Gives the Sunday on or before a day counted from 1970-01-01. Day 0 is a Thursday: (0 + 4) % 7
  // = 4, so its week starts on day -4, 1969-12-28.
  const auto sunday = [](std::int64_t day) { return day - (day + 4) % 7; };  // 1970-01-01: Thu
  const std::int64_t last = *parse_day(today);
  Json weeks = Json::array();
  // Needs at least one star: the map sorts its ISO dates as text, which is also date order, so
  // begin() is the earliest day. Counting down gives the newest week first.
  for (std::int64_t week = sunday(last); week >= sunday(*parse_day(stars.begin()->first));
       week -= 7) {
    Json days = Json::array();
    int total = 0;
    for (std::int64_t day = week; day < week + 7; ++day) {
      const auto it = stars.find(day_text(day));
      const int count = day > last ? future : it == stars.end() ? 0 : it->second;
      days.push_back(count);
      // The total takes in the future days as well, so it is higher than what a record may hold
      // whenever `future` is set.
      total += count;
    }
    // The week's start is in seconds, not milliseconds: the day number times 86400, for example
    // 1716681600 for 2024-05-26.
    weeks.push_back(Json{{"week", week * 86400}, {"total", total}, {"days", days}});
  }
  return weeks;
}

// What gh prints for a star-history page with --include.
std::string included(const Json& weeks, const std::string& next = "") {
  // Mimics a header block, an empty line and then the JSON body. A "last" link stands beside the
  // "next" one, so the reader has to choose by rel; without `next` there is no Link header and the
  // paging ends.
  std::string out = "HTTP/2.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n";
  if (!next.empty()) {
    out += "Link: <" + next +
           ">; rel=\"next\", <https://api.github.com/repositories/7/stargazers/"
           "history?per_page=30&page=99>; rel=\"last\"\r\n";
  }
  return out + "X-Github-Api-Version-Selected: 2026-03-10\r\n\r\n" + weeks.dump();
}

// Serves `weeks` as the star history of `repo` (repository id `id`), 30 weeks a page.
void serve_history(RecordingGhRunner& gh, const std::string& repo, const Json& weeks, int id = 7) {
  // Rounds up: 61 weeks give (61 + 29) / 30 = 3 pages, the third holding a single week. The
  // minimum of 1 makes an empty history one empty page instead of an endpoint with no answer.
  const int pages = std::max<int>(1, (weeks.size() + 29) / 30);
  for (int page = 1; page <= pages; ++page) {
    Json slice = Json::array();
    for (std::size_t i = (page - 1) * 30; i < std::min<std::size_t>(weeks.size(), page * 30); ++i)
      slice.push_back(weeks[i]);
    // The last page gets no link, which is how the collector learns that it is done. The others
    // point to the numbered path under which the next turn of the loop serves its page.
    const std::string next =
        page < pages ? "https://api.github.com/" + later_history_path(id, page + 1) : "";
    gh.on_output({"api", page == 1 ? history_path(repo) : later_history_path(id, page)},
                 included(slice, next));
  }
}

// Serves `stars` as the stargazer list of `repo`, pages of 100, after a refused star history.
void serve_list(RecordingGhRunner& gh, const std::string& repo, const Stars& stars) {
  std::vector<std::string> lines;
  for (const auto& [day, n] : stars) lines.insert(lines.end(), n, day + "T10:00:00Z\n");
  gh.on_failure({"api", history_path(repo)}, kGhNotFound);
  // The <= serves one empty page after an exact multiple of 100, since a full page makes the
  // collector ask again. 138 stars give two pages; 100 stars also give two, the second one empty.
  for (std::size_t page = 1; (page - 1) * 100 <= lines.size(); ++page) {
    std::string out;
    for (std::size_t i = (page - 1) * 100; i < std::min(lines.size(), page * 100); ++i)
      out += lines[i];
    gh.on_output({"api", page_path(repo, page)}, out);
  }
}

// `n` star times spread over the first days of May 2024, as gh prints them.
std::string star_lines(int n, int first = 0) {
  // The days rotate over 1, 2 and 3 May. Starting at `first` continues the rotation across pages:
  // the second page starts at star 100, which falls on 2 May because 100 % 3 = 1.
  std::string out;
  for (int i = first; i < first + n; ++i) {
    out += "2024-05-0" + std::to_string(1 + i % 3) + "T10:00:00Z\n";
  }
  return out;
}

// Serves `stars` stargazers of `repo` in pages of 100, and the empty page after a full one, on
// a host without star history.
void serve_stars(RecordingGhRunner& gh, const std::string& repo, int stars) {
  gh.on_failure({"api", history_path(repo)}, kGhNotFound);
  // For 250 stars the pages hold 100, 100 and 50. For 0 stars page 1 is still served, empty,
  // because the collector asks for it.
  for (int page = 1; (page - 1) * 100 <= stars; ++page) {
    const int first = (page - 1) * 100;
    gh.on_output({"api", page_path(repo, page)}, star_lines(std::min(100, stars - first), first));
  }
}

// An event without a message becomes an empty string and is not dropped, so positions here match
// those of the events.
std::vector<std::string> messages(const RecordingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) out.push_back(e.payload.value("message", ""));
  return out;
}

// googletest builds a new fixture for each test, so scripts and recordings do not carry over.
// Tests that loop over cases make their own folder, runner, sink and sleeper for each case, for
// the same reason.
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
  // The clock's day is what the collector takes as today: days after it in the weekly history are
  // not counted.
  ManualClock clock_{testing::day_ms("2024-06-01")};
};

// A page with fewer than 100 stars ends the list. Exactly 100 stars therefore cost a second
// request, and its empty answer adds no progress message; with 250 stars the 50 on page 3 end it.
TEST_F(StarHistoryTest, PagesUntilAPageIsNotFull) {
  const struct {
    int stars;
    std::vector<std::string> pages;
    std::vector<std::string> progress;
  } cases[] = {
      {0, {history_path("o/r"), page_path("o/r", 1)}, {}},
      {100,
       {history_path("o/r"), page_path("o/r", 1), page_path("o/r", 2)},
       {"Star history: o/r (page 1, 100 stars)"}},
      {250,
       {history_path("o/r"), page_path("o/r", 1), page_path("o/r", 2), page_path("o/r", 3)},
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
    // One 150 ms pause before each request after the first; a single repository has no 200.
    EXPECT_EQ(sleeper.pauses(), std::vector<std::int64_t>(c.pages.size() - 1, 150));
    auto history = load_star_history(dir.path(), "o/r");
    ASSERT_TRUE(history);
    EXPECT_EQ(history->total_stars, static_cast<std::uint64_t>(c.stars));
    EXPECT_EQ(history->fetched_at, clock_.now_ms());
    std::uint64_t summed = 0;
    // The days must add up to the stored total, so a star counted in one and not in the other is
    // noticed.
    for (const auto& [day, count] : history->daily.items()) summed += count.get<std::uint64_t>();
    EXPECT_EQ(summed, static_cast<std::uint64_t>(c.stars));
  }
}

TEST_F(StarHistoryTest, CountsStarsPerDayAndIgnoresBlankLines) {
  // 100 stars among blank and padded lines: a full page, so page 2 is asked for; the 99
  // stars of page 2 with their blank lines do not make it full.
  std::string page1 = "\n  \n";
  // Even turns give 50 stars on 1 May and odd turns 50 on 2 May. The padding and the \r have to be
  // trimmed before the day is taken, or the same day would end up under several keys.
  for (int i = 0; i < 100; ++i) {
    page1 += (i % 2 ? "2024-05-02T08:00:00Z\n" : "  2024-05-01T23:59:59Z \t\r\n");
    if (i % 10 == 0) page1 += "\n   \n";
  }
  std::string page2;
  for (int i = 0; i < 96; ++i) page2 += "2024-04-30T00:00:00Z\n\n";
  // The second line is kept whole as its own key: a cut after ten bytes, the length of a date,
  // would split the two-byte character. The last line has neither a time nor a line end, yet
  // brings 1 May to 51.
  page2 += "not a time\n2024-05-0\xC3\xA9 later\n2024-05-01";  // odd lines count as they are
  gh_.on_failure({"api", history_path("o/r")}, kGhNotFound);
  gh_.on_output({"api", page_path("o/r", 1)}, page1);
  gh_.on_output({"api", page_path("o/r", 2)}, page2);

  ASSERT_TRUE(collect({"o/r"}));

  EXPECT_EQ(gh_.endpoints(), (std::vector<std::string>{history_path("o/r"), page_path("o/r", 1),
                                                       page_path("o/r", 2)}));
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
  ASSERT_EQ(calls.size(), 7u);
  // --include makes gh print the response headers before the body; the link to the next history
  // page can only be read from there.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"api", "repos/o/a/stargazers/history?per_page=30",
                                      "--include", "-H", "X-GitHub-Api-Version: 2026-03-10"}));
  // The star media type is what makes GitHub add starred_at to each entry, and the jq filter cuts
  // the answer down to one time per line, the form that the collector counts.
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"api", "repos/o/a/stargazers?per_page=100&page=1", "-H",
                                      "Accept: application/vnd.github.v3.star+json", "--jq",
                                      ".[] | .starred_at"}));
  for (const auto& call : calls) EXPECT_EQ(call.timeout_secs, 60u);
  EXPECT_EQ(gh_.endpoints(),
            (std::vector<std::string>{history_path("o/a"), page_path("o/a", 1), page_path("o/a", 2),
                                      history_path("o/b"), page_path("o/b", 1), history_path("o/c"),
                                      page_path("o/c", 1)}));
  // Seven requests have six pauses between them: 150 before each further request for the same
  // repository, and 200 in place of it when moving to the next one.
  EXPECT_EQ(sleeper_.pauses(), (std::vector<std::int64_t>{150, 150, 200, 150, 200, 150}));

  const auto events = sink_.events();
  // The opening message, two pages of o/a and one of o/c. The empty page of o/b reports nothing.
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
  // The position is that in the requested list, so o/c is number 3 although o/b sent no event.
  EXPECT_EQ(events[3].payload.value("current", 0), 3);

  // A repository without stargazers still gets its (empty) record.
  auto none = saved("o/b");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total_stars, 0u);
  EXPECT_TRUE(none->daily.empty());
  ASSERT_TRUE(saved("o/c"));
  EXPECT_EQ(saved("o/c")->daily, (Json{{"2024-05-01", 1}, {"2024-05-02", 1}, {"2024-05-03", 1}}));
}

// The run stops at o/b: o/a is already saved, o/b gets no record even when its first page was
// counted, and o/c is not asked for at all.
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
    // Scripted after serve_stars has answered the same endpoint, so the test relies on the later
    // answer taking its place.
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
  // A folder at the path of the record for o/a makes its save fail. The record's file name has
  // "--" where the repository name has a slash.
  std::filesystem::create_directories(dir_ / "star-history/o--a.json");

  const auto result = collect({"o/a", "o/b"});

  ASSERT_FALSE(result);
  EXPECT_NE(result.message().find("o--a.json"), std::string::npos) << result.message();
  // The failed save comes before any request for o/b, so nothing more is asked of gh.
  EXPECT_EQ(gh_.endpoints(), (std::vector<std::string>{history_path("o/a"), page_path("o/a", 1)}));
}

TEST_F(StarHistoryTest, KeepsWhatWasCountedWhenGitHubCapsThePaging) {
  // GitHub serves at most 400 pages of stargazers and refuses the 401st.
  gh_.on_failure({"api", history_path("o/big")}, kGhNotFound);
  for (int page = 1; page <= 400; ++page) {
    gh_.on_output({"api", page_path("o/big", page)}, star_lines(100));
  }
  gh_.on_failure({"api", page_path("o/big", 401)}, testing::kGhPaginationLimited);
  serve_stars(gh_, "o/small", 2);

  ASSERT_TRUE(collect({"o/big", "o/small"}));

  auto big = saved("o/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->total_stars, 40000u);
  // Entry 0 is the opening message, so entry n belongs to page n. The refused page 401 adds no
  // stars, and the 400 * 100 already counted are kept as a success.
  EXPECT_EQ(messages(sink_)[400], "Star history: o/big (page 400, 40000 stars)");
  ASSERT_TRUE(saved("o/small"));
  EXPECT_EQ(saved("o/small")->total_stars, 2u);
  // The repository pause, then the one before o/small's list page.
  const auto pauses = sleeper_.pauses();
  EXPECT_EQ(std::vector<std::int64_t>(pauses.end() - 2, pauses.end()),
            (std::vector<std::int64_t>{200, 150}));
}

// Stars over a little more than two pages of weeks (Sundays, Saturdays, both ends of the
// years) up to the test's today, 2024-06-01, a Saturday.
const Stars kSpreadStars = {{"2023-04-02", 3}, {"2023-04-08", 1}, {"2023-06-30", 120},
                            {"2023-12-31", 7}, {"2024-01-01", 2}, {"2024-05-26", 1},
                            {"2024-06-01", 4}};

TEST_F(StarHistoryTest, TheStarHistoryAndTheStargazerListGiveTheSameRecord) {
  // The same stars are served once as weeks and once as single times, so any difference between
  // the two records comes from how they are read.
  serve_history(gh_, "o/weeks", weeks_of(kSpreadStars, "2024-06-01"));
  serve_list(gh_, "o/list", kSpreadStars);

  ASSERT_TRUE(collect({"o/weeks", "o/list"}));

  auto weeks = saved("o/weeks");
  auto list = saved("o/list");
  ASSERT_TRUE(weeks && list);
  // 3 + 1 + 120 + 7 + 2 + 1 + 4 = 138, with stars on the first and last day of a week and on both
  // sides of the new year.
  EXPECT_EQ(weeks->total_stars, 138u);
  EXPECT_EQ(weeks->daily, list->daily);
  EXPECT_EQ(weeks->total_stars, list->total_stars);
  EXPECT_EQ(weeks->fetched_at, list->fetched_at);
  // 61 weeks: three pages, the later two through their Link headers; the list was not asked.
  EXPECT_EQ(gh_.endpoints(),
            (std::vector<std::string>{history_path("o/weeks"), later_history_path(7, 2),
                                      later_history_path(7, 3), history_path("o/list"),
                                      page_path("o/list", 1), page_path("o/list", 2)}));
  const auto progress = messages(sink_);
  // The newest weeks come first: the first 30 reach back to 2023-11-05 and hold 7 + 2 + 1 + 4 = 14
  // stars. The 120 of June 2023 are on page 2, and the last 4 on page 3.
  EXPECT_EQ(progress[1], "Star history: o/weeks (page 1, 14 stars)");
  EXPECT_EQ(progress[3], "Star history: o/weeks (page 3, 138 stars)");
}

TEST_F(StarHistoryTest, DaysAfterTodayAreLeftOut) {
  // Today is Wednesday 2024-05-29 by the clock: the current week's Thursday to Saturday
  // hold counts that must not be taken, and so does a week wholly ahead.
  clock_.set(testing::day_ms("2024-05-29", 23));
  // The current week is served as 0, 0, 0, 1, 9, 9, 9 with a total of 28. Only the Wednesday star
  // may count, so the collector cannot take the week's total as it stands.
  Json weeks = weeks_of({{"2024-05-20", 2}, {"2024-05-29", 1}}, "2024-05-29", 9);
  // Put at the front because the history runs from newest to oldest. A collector that stopped at
  // the first week ahead of today would miss the real ones behind it.
  weeks.insert(weeks.begin(), Json{{"week", (*parse_day("2024-06-02")) * 86400},
                                   {"total", 7},
                                   {"days", {1, 1, 1, 1, 1, 1, 1}}});
  serve_history(gh_, "o/r", weeks);

  ASSERT_TRUE(collect({"o/r"}));

  auto history = saved("o/r");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->daily, (Json{{"2024-05-20", 2}, {"2024-05-29", 1}}));
  EXPECT_EQ(history->total_stars, 3u);
}

TEST_F(StarHistoryTest, FollowsTheNextLinkOnGhsOwnHostAndCountsARepeatedWeekOnce) {
  // The link names another host and a week repeated across a page boundary (the pages moved
  // between two requests): the request still goes to gh's host, the week counts once.
  const Json week = {
      {"week", (*parse_day("2024-05-26")) * 86400}, {"total", 3}, {"days", {0, 1, 0, 2, 0, 0, 0}}};
  gh_.on_output({"api", history_path("o/r")},
                included(Json::array({week}),
                         "https://elsewhere.test/api/v3/repositories/9/stargazers/history?page=2"));
  gh_.on_output(
      {"api", "repositories/9/stargazers/history?page=2"},
      included(Json::array({week}), "https://api.github.com/" + later_history_path(9, 3)));
  gh_.on_output({"api", later_history_path(9, 3)}, included(Json::array()));

  ASSERT_TRUE(collect({"o/r"}));

  const auto asked = gh_.endpoints();
  ASSERT_EQ(asked.size(), 3u);  // an empty page ends the history
  // Of the link only the part from "repositories/" on is used: the host and its "api/v3/" prefix
  // are dropped, and gh adds its own host to the path.
  EXPECT_EQ(asked[1], "repositories/9/stargazers/history?page=2");
  // The week starts on Sunday 26 May, so its second and fourth entries fall on the 27th and 29th.
  // Served on two pages, it would give 2 and 4 if it were counted twice.
  EXPECT_EQ(saved("o/r")->daily, (Json{{"2024-05-27", 1}, {"2024-05-29", 2}}));
}

// 101 pages are scripted and each names a next one, so only the collector's own limit ends the
// walk. Reaching it is a success, and what was counted so far is saved.
TEST_F(StarHistoryTest, StopsAfterAHundredPages) {
  const Json week = {
      {"week", (*parse_day("2024-05-26")) * 86400}, {"total", 1}, {"days", {1, 0, 0, 0, 0, 0, 0}}};
  gh_.on_output(
      {"api", history_path("o/r")},
      included(Json::array({week}), "https://api.github.com/" + later_history_path(9, 2)));
  for (int page = 2; page <= 101; ++page) {
    Json older = week;
    // Each page moves one week further back, page 2 to 2024-05-19. With the same week on every
    // page it would count once, and the total would be 1 instead of 100.
    older["week"] = week["week"].get<std::int64_t>() - 7 * 86400 * (page - 1);
    gh_.on_output({"api", later_history_path(9, page)},
                  included(Json::array({older}),
                           "https://api.github.com/" + later_history_path(9, page + 1)));
  }

  ASSERT_TRUE(collect({"o/r"}));

  EXPECT_EQ(gh_.endpoints().size(), 100u);
  EXPECT_EQ(saved("o/r")->total_stars, 100u);
  EXPECT_EQ(messages(sink_).back(), "Star history: o/r (page 100, 100 stars)");
}

TEST_F(StarHistoryTest, FallsBackToTheStargazerListWhereTheHostHasNoStarHistory) {
  const Stars stars = {{"2024-05-01", 2}, {"2024-05-03", 1}};
  const struct {
    const char* name;
    int refused_page;
    std::string message;
  } cases[] = {
      {"not on this host (404)", 1, kGhNotFound},
      {"unavailable for the repository (422)", 1, kGhHistoryUnavailable},
      {"unavailable on a later page", 2, kGhHistoryUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    RecordingGhRunner gh;
    RecordingSink sink;
    RecordingSleeper sleeper;
    // This also scripts a 404 for the star history; the answers below replace it with the one for
    // the case.
    serve_list(gh, "o/r", stars);
    if (c.refused_page > 1) {
      // Weeks counted before the refusal are dropped, not added to the list's stars.
      gh.on_output({"api", history_path("o/r")},
                   included(weeks_of({{"2024-05-30", 5}}, "2024-06-01"),
                            "https://api.github.com/" + later_history_path(7, 2)));
      gh.on_failure({"api", later_history_path(7, 2)}, c.message);
    } else {
      gh.on_failure({"api", history_path("o/r")}, c.message);
    }

    ASSERT_TRUE(collect_star_history(gh, {"o/r"}, kStartedAt, dir.path(), sink, sleeper, clock_));

    auto history = load_star_history(dir.path(), "o/r");
    ASSERT_TRUE(history);
    EXPECT_EQ(history->daily, (Json{{"2024-05-01", 2}, {"2024-05-03", 1}}));
    EXPECT_EQ(history->total_stars, 3u);
    // Three stars do not fill a page, so the first list page is the last request on each route,
    // including the one refused only on the second history page.
    EXPECT_EQ(gh.endpoints().back(), page_path("o/r", 1));
  }
}

// A withheld list is no error for the run, unlike the other refusals of a first list page tested
// above. The earlier record stays as it was, and o/new gets no record at all, whereas a repository
// known to have no stars gets an empty one.
TEST_F(StarHistoryTest, AWithheldStargazerListLeavesTheRepositoryWithoutNewHistory) {
  StarHistory earlier{"o/private", 5, Json{{"2024-01-01", 4}}, 4};
  ASSERT_TRUE(save_star_history(dir_.path(), earlier));
  gh_.on_failure({"api", history_path("o/private")}, kGhHistoryUnavailable);
  gh_.on_failure({"api", page_path("o/private", 1)}, kGhStargazersWithheld);
  gh_.on_failure({"api", history_path("o/new")}, kGhNotFound);
  gh_.on_failure({"api", page_path("o/new", 1)}, kGhStargazersWithheld);
  serve_stars(gh_, "o/after", 2);

  ASSERT_TRUE(collect({"o/private", "o/new", "o/after"}));

  EXPECT_EQ(saved("o/private"), earlier);
  EXPECT_FALSE(saved("o/new"));
  ASSERT_TRUE(saved("o/after"));
  EXPECT_EQ(saved("o/after")->total_stars, 2u);
  // Six requests, two for each repository. A skipped repository is followed by the same 200 pause
  // as a collected one.
  EXPECT_EQ(sleeper_.pauses(), (std::vector<std::int64_t>{150, 200, 150, 200, 150}));
}

// Only a 404 or 422 leads to the stargazer list. A rate limit, a server error or an answer that
// cannot be read ends the run, as counting elsewhere would hide the cause.
TEST_F(StarHistoryTest, OtherStarHistoryFailuresAndOddAnswersEndTheCollection) {
  const std::string ok_header = "HTTP/2.0 200 OK\r\nContent-Type: application/json\r\n\r\n";
  // Left open inside the Link header: each case that uses it adds the address, the rel and the
  // empty line that ends the headers.
  const std::string link_to = "HTTP/2.0 200 OK\r\nLink: <";
  // A valid week, so that in the cases using it only the link can be refused.
  const std::string one_week =
      R"([{"week": 1716681600, "total": 1, "days": [1, 0, 0, 0, 0, 0, 0]}])";
  // gh's own errors must come back unchanged, while unreadable answers are wrapped with the
  // repository and page, counting weeks from 1. Eight days are refused as having no days, but a
  // week of two gets as far as the check of its counts. The "{owner}" query matters because gh api
  // fills in such placeholders in an endpoint.
  const struct {
    const char* name;
    Result<std::string> answer;
    std::string message;
  } cases[] = {
      {"rate limit", Error{"gh: API rate limit exceeded for user ID 1. (HTTP 403)"},
       "gh: API rate limit exceeded for user ID 1. (HTTP 403)"},
      {"server error", Error{"gh: Server Error (HTTP 502)"}, "gh: Server Error (HTTP 502)"},
      {"no status line", std::string("[]"),
       "could not read the star history of o/r (page 1): gh printed no status line"},
      {"not JSON", ok_header + "<html>", "could not read the star history of o/r (page 1): "},
      {"not a list", ok_header + R"({"week": 1})",
       "could not read the star history of o/r (page 1): the answer is not a list of weeks"},
      {"week without days", ok_header + R"([{"week": 1716681600, "total": 1}])",
       "could not read the star history of o/r (page 1): week 1 has no start or no days"},
      {"eight days", ok_header + R"([{"week": 1716681600, "days": [0,0,0,0,0,0,0,1]}])",
       "could not read the star history of o/r (page 1): week 1 has no start or no days"},
      {"negative count", ok_header + R"([{"week": 1716681600, "days": [1, -1]}])",
       "could not read the star history of o/r (page 1): week 1 has a day that is not a count"},
      {"next page elsewhere",
       link_to + "https://api.github.com/repos/o/r/stargazers?page=2>; rel=\"next\"\r\n\r\n" +
           one_week,
       "could not read the star history of o/r (page 1): its next page is not a star-history "
       "page"},
      {"next page with odd query",
       link_to +
           "https://api.github.com/repositories/7/stargazers/history?page={owner}>; "
           "rel=\"next\"\r\n\r\n" +
           one_week,
       "could not read the star history of o/r (page 1): its next page is not a star-history "
       "page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    RecordingGhRunner gh;
    RecordingSink sink;
    RecordingSleeper sleeper;
    StarHistory earlier{"o/r", 5, Json{{"2024-01-01", 4}}, 4};
    // Saved beforehand to show that a failed run leaves the existing record as it was.
    ASSERT_TRUE(save_star_history(dir.path(), earlier));
    gh.on({"api", history_path("o/r")}, {c.answer});

    const auto result =
        collect_star_history(gh, {"o/r"}, kStartedAt, dir.path(), sink, sleeper, clock_);

    ASSERT_FALSE(result);
    // Compared by its beginning only, because in the "not JSON" case the expected text stops where
    // the description of the parse error would follow.
    EXPECT_EQ(result.message().substr(0, c.message.size()), c.message);
    EXPECT_EQ(gh.endpoints().size(), 1u);  // no fallback to the list
    EXPECT_EQ(load_star_history(dir.path(), "o/r"), earlier);
  }
}

}  // namespace
}  // namespace quillon
