// The real GitHub CLI against a stand-in GitHub API on 127.0.0.1: proves the arguments and
// jq expressions that collection hands to gh, not only the parsing of made-up output.
#include <gtest/gtest.h>

#include "quillon/dates.h"
#include "quillon/gh_direct.h"
#include "quillon/gh_pacing.h"
#include "quillon/gh_setup.h"
#include "quillon/listing.h"
#include "quillon/repos.h"
#include "quillon/repos_batch.h"
#include "quillon/star_history.h"
#include "quillon/store.h"
#include "quillon/traffic.h"
#include "quillon/traffic_collect.h"
#include "support/recorders.h"
#include "support/stand_in_server.h"

namespace quillon {
namespace {

using testing::StandInGitHub;

Json release(const std::string& tag, std::vector<std::uint64_t> downloads, bool draft = false) {
  Json assets = Json::array();
  for (auto d : downloads) assets.push_back(Json{{"name", "a.zip"}, {"download_count", d}});
  return Json{{"tag_name", tag},
              {"name", "Release " + tag},
              {"published_at", "2024-03-01T00:00:00Z"},
              {"draft", draft},
              {"prerelease", false},
              {"html_url", "https://github.test/octo/alpha/releases/tag/" + tag},
              {"assets", assets}};
}

// Each test runs twice: with a gh process for every call ("Gh"), and with gh's REST reads
// answered in-process with gh's token ("Direct"), which must change nothing the callers see.
class GhIntegrationTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!locate_gh()) GTEST_SKIP() << "the GitHub CLI is not installed (scripts/install-deps)";
    github_.repositories = Json::array({
        {{"nameWithOwner", "octo/alpha"},
         {"stargazerCount", 42},
         {"updatedAt", "2024-01-01T00:00:00Z"}},
        {{"nameWithOwner", "octo/secret"}, {"stargazerCount", 1}, {"isPrivate", true}},
    });
    github_.start();
    github_.point_gh_here();
  }
  void TearDown() override {
    if (!direct_) return;
    EXPECT_FALSE(direct_->stats().off) << "the direct path gave up";
    // Where the test read anything over REST, the direct path answered some of it itself.
    bool rest_read = false;
    for (const auto& r : github_.server().requests()) {
      rest_read |= r.path.starts_with("/api/v3/") && r.path != "/api/v3/user";
    }
    EXPECT_TRUE(!rest_read || direct_->stats().direct > 0);
  }

  GhRunner& gh() { return direct_ ? static_cast<GhRunner&>(*direct_) : real_gh_runner(); }

  StandInGitHub github_;
  std::unique_ptr<HttpClient> http_ = make_keep_alive_http_client();
  std::unique_ptr<DirectGhRunner> direct_ =
      GetParam() ? std::make_unique<DirectGhRunner>(real_gh_runner(), *http_) : nullptr;
};

INSTANTIATE_TEST_SUITE_P(Paths, GhIntegrationTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& path) {
                           return path.param ? "Direct" : "Gh";
                         });

TEST_P(GhIntegrationTest, SignedInUserAndRepositoryList) {
  const AuthCheck auth = check_signed_in_user();
  EXPECT_EQ(auth.user, "octo") << auth.message.value_or("");

  const auto everything = list_repositories(gh(), "all");
  ASSERT_TRUE(everything.has_value()) << everything.message();
  EXPECT_EQ(*everything, (std::vector<RepoEntry>{{"octo/alpha", 42}, {"octo/secret", 1}}));

  const auto public_only = list_repositories(gh(), "public");
  ASSERT_TRUE(public_only.has_value()) << public_only.message();
  EXPECT_EQ(*public_only, (std::vector<RepoEntry>{{"octo/alpha", 42}}));

  const auto private_only = list_repositories(gh(), "private");
  ASSERT_TRUE(private_only.has_value()) << private_only.message();
  EXPECT_EQ(*private_only, (std::vector<RepoEntry>{{"octo/secret", 1}}));

  const auto variables = github_.repository_list_variables();
  ASSERT_EQ(variables.size(), 3u);
  EXPECT_FALSE(variables[0].contains("privacy"));
  EXPECT_EQ(variables[1]["privacy"], "PUBLIC");
  EXPECT_EQ(variables[2]["privacy"], "PRIVATE");
}

TEST_P(GhIntegrationTest, ReleasesAcrossPagesRunsAndManifests) {
  github_.add_json("/repos/octo/alpha/releases",
                   Json::array({release("v3", {}, true), release("v2", {5, 6})}), 1, 2);
  github_.add_json(
      "/repos/octo/alpha/releases",
      Json::array({release("v1", {100}),
                   Json{{"tag_name", ""}, {"assets", Json::array({{{"download_count", 9}}})}}}),
      2);
  github_.add_json(
      "/repos/octo/alpha/actions/runs",
      Json{{"total_count", 6},
           {"workflow_runs",
            Json::array({{{"id", 601},
                          {"name", "CI"},
                          {"status", "completed"},
                          {"conclusion", "failure"},
                          {"head_branch", "main"},
                          {"created_at", "2024-03-02T00:00:00Z"},
                          {"html_url", "https://github.test/octo/alpha/actions/runs/601"},
                          {"event", "push"}},
                         {{"id", 600},
                          {"name", "CI"},
                          {"status", "in_progress"},
                          {"conclusion", nullptr},
                          {"head_branch", "dev"},
                          {"created_at", "2024-03-01T00:00:00Z"},
                          {"html_url", "https://github.test/octo/alpha/actions/runs/600"},
                          {"event", "pull_request"}}})}});
  // Long enough to be wrapped over several base64 lines.
  github_.add_file("octo/alpha", "package.json",
                   R"({"name": "@octo/alpha", "description": ")" + std::string(200, 'd') + "\"}");
  github_.add_file("octo/alpha", "Cargo.toml",
                   "[package]\nname = \"alpha_rs\"\nversion = \"0.1.0\"\n");

  const ReleaseSummary releases = fetch_releases(gh(), "octo/alpha");
  EXPECT_EQ(releases.downloads, 111u);  // 5 + 6 + 100; the untagged release adds nothing
  ASSERT_TRUE(releases.latest.has_value());
  EXPECT_EQ(releases.latest->tag, "v3");
  EXPECT_TRUE(releases.latest->draft);
  EXPECT_EQ(releases.latest->name, "Release v3");
  EXPECT_EQ(releases.latest->asset_count, 0u);

  const auto runs = fetch_workflow_runs(gh(), "octo/alpha");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, 601u);
  EXPECT_EQ(runs[0].conclusion, "failure");
  EXPECT_EQ(runs[0].branch, "main");
  EXPECT_EQ(runs[0].created_at, "2024-03-02T00:00:00Z");
  EXPECT_EQ(runs[0].event, "push");
  EXPECT_EQ(runs[1].conclusion, std::nullopt);  // JSON null comes out of jq as "null"

  EXPECT_EQ(detect_package_names(gh(), "octo/alpha"),
            (PackageNames{"@octo/alpha", std::nullopt, "alpha_rs"}));

  // gh followed the Link header to page 2, and asked for five runs only.
  bool second_page = false, five_runs = false;
  for (const auto& r : github_.server().requests()) {
    const auto page = r.params.find("page");
    second_page |= r.path == "/api/v3/repos/octo/alpha/releases" && page != r.params.end() &&
                   page->second == "2";
    const auto per_page = r.params.find("per_page");
    five_runs |= r.path == "/api/v3/repos/octo/alpha/actions/runs" && per_page != r.params.end() &&
                 per_page->second == "5";
  }
  EXPECT_TRUE(second_page);
  EXPECT_TRUE(five_runs);
}

// GitHub's traffic members as the API returns them, one element per day.
Json traffic(const char* member, const std::vector<std::tuple<const char*, int, int>>& days) {
  Json list = Json::array();
  for (const auto& [day, count, uniques] : days) {
    list.push_back(Json{
        {"timestamp", std::string(day) + "T00:00:00Z"}, {"count", count}, {"uniques", uniques}});
  }
  return Json{{"count", 0}, {"uniques", 0}, {member, list}};
}

// `n` stargazers as GitHub lists them with the star+json media type.
Json stargazers(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back(Json{{"starred_at", "2024-05-0" + std::to_string(1 + i % 3) + "T10:00:00Z"},
                        {"user", {{"login", "user" + std::to_string(i)}, {"id", i}}}});
  }
  return list;
}

TEST_P(GhIntegrationTest, TrafficIntoTheArchive) {
  github_.add_json("/repos/octo/alpha/traffic/views",
                   traffic("views", {{"2024-05-01", 5, 2}, {"2024-05-02", 7, 3}}));
  github_.add_json("/repos/octo/alpha/traffic/clones",
                   traffic("clones", {{"2024-05-02", 4, 1}, {"2024-05-03", 6, 2}}));
  github_.add_json("/repos/octo/alpha/traffic/popular/referrers",
                   Json::array({{{"referrer", "github.com"}, {"count", 30}, {"uniques", 9}},
                                {{"referrer", "Google"}, {"count", 3}, {"uniques", 2}}}));
  github_.add_json("/repos/octo/alpha/traffic/popular/paths",
                   Json::array({{{"path", "/octo/alpha"},
                                 {"title", "octo/alpha: a tool"},
                                 {"count", 12},
                                 {"uniques", 5}}}));
  // Without push access GitHub refuses every traffic request of a repository.
  for (const char* what : {"views", "clones", "popular/referrers", "popular/paths"}) {
    github_.add_error(std::string("/repos/octo/secret/traffic/") + what, 403,
                      "Must have push access to repository");
  }
  testing::TempDir dir;

  const auto saved = collect_traffic(gh(), dir.path(), "octo/alpha");
  ASSERT_TRUE(saved) << saved.message();
  EXPECT_TRUE(fetch_traffic(gh(), "octo/secret").empty());

  const auto days = load_traffic(dir.path());
  ASSERT_EQ(days.size(), 3u);
  const std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>
      expected[] = {
          {"2024-05-01", 5, 2, 0, 0}, {"2024-05-02", 7, 3, 4, 1}, {"2024-05-03", 0, 0, 6, 2}};
  for (std::size_t i = 0; i < days.size(); ++i) {
    EXPECT_EQ(std::tie(days[i].date, days[i].views, days[i].unique_views, days[i].clones,
                       days[i].unique_clones),
              expected[i]);
    EXPECT_EQ(days[i].referrers.empty(), i < 2);
  }
  EXPECT_EQ(days[2].referrers,
            (std::vector<ReferrerEntry>{{"github.com", 30, 9}, {"Google", 3, 2}}));
  EXPECT_EQ(days[2].paths, (std::vector<PathEntry>{{"/octo/alpha", 12, 5}}));

  // The refused repository cost two requests: the popular lists were not asked for.
  int secret_requests = 0;
  for (const auto& r : github_.server().requests()) {
    secret_requests += r.path.rfind("/api/v3/repos/octo/secret/", 0) == 0;
  }
  EXPECT_EQ(secret_requests, 2);
}

TEST_P(GhIntegrationTest, StarHistoryPagesWithTheStarMediaType) {
  github_.add_json("/repos/octo/alpha/stargazers", stargazers(100), 1);
  github_.add_json("/repos/octo/alpha/stargazers", stargazers(50), 2);
  // GitHub's paging cap, met here after two pages instead of 400.
  github_.add_json("/repos/octo/big/stargazers", stargazers(100), 1);
  github_.add_json("/repos/octo/big/stargazers", stargazers(100), 2);
  github_.add_error("/repos/octo/big/stargazers", 422,
                    "In order to keep the API fast for everyone, pagination is limited for this "
                    "resource. Check the rel=last link relation in the Link response header to "
                    "see how far back you can traverse.",
                    3);
  github_.add_json("/repos/octo/empty/stargazers", Json::array(), 1);
  testing::TempDir dir;
  testing::RecordingSink sink;
  testing::RecordingSleeper sleeper;

  const auto collected = collect_star_history(gh(), {"octo/alpha", "octo/big", "octo/empty"}, 1,
                                              dir.path(), sink, sleeper);
  ASSERT_TRUE(collected) << collected.message();

  const auto alpha = load_star_history(dir.path(), "octo/alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->total_stars, 150u);
  EXPECT_EQ(alpha->daily, (Json{{"2024-05-01", 51}, {"2024-05-02", 50}, {"2024-05-03", 49}}));
  ASSERT_TRUE(load_star_history(dir.path(), "octo/big"));
  EXPECT_EQ(load_star_history(dir.path(), "octo/big")->total_stars, 200u);
  ASSERT_TRUE(load_star_history(dir.path(), "octo/empty"));
  EXPECT_EQ(load_star_history(dir.path(), "octo/empty")->total_stars, 0u);

  const auto value = [](const auto& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() ? std::string("(none)") : it->second;
  };
  // This host has no star history for them: each was asked for it once, then listed.
  std::vector<std::string> asked;
  int history_asked = 0;
  for (const auto& r : github_.server().requests()) {
    if (r.path.ends_with("/stargazers/history")) {
      ++history_asked;
      continue;
    }
    if (r.path.find("/stargazers") == std::string::npos) continue;
    asked.push_back(r.path + "?page=" + value(r.params, "page"));
    EXPECT_EQ(value(r.params, "per_page"), "100");
    EXPECT_EQ(value(r.headers, "Accept"), "application/vnd.github.v3.star+json");
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/v3/repos/octo/alpha/stargazers?page=1",
                                             "/api/v3/repos/octo/alpha/stargazers?page=2",
                                             "/api/v3/repos/octo/big/stargazers?page=1",
                                             "/api/v3/repos/octo/big/stargazers?page=2",
                                             "/api/v3/repos/octo/big/stargazers?page=3",
                                             "/api/v3/repos/octo/empty/stargazers?page=1"}));
  EXPECT_EQ(history_asked, 3);

  // Any other refusal still ends the collection with gh's message.
  const auto missing =
      collect_star_history(gh(), {"octo/empty", "octo/missing"}, 1, dir.path(), sink, sleeper);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "gh: Not Found (HTTP 404)");
}

// What gh 2.23 prints for GitHub's secondary limit (it keeps Retry-After to itself) is known to
// the pacer for both status codes: the call pauses, is tried again and succeeds; the budget
// reads from `gh api rate_limit`.
TEST_P(GhIntegrationTest, SecondaryLimitAnswersArePausedOutAndTheBudgetIsRead) {
  github_.add_json("/repos/octo/alpha/traffic/views", Json{{"count", 3}, {"views", Json::array()}});
  github_.add_json(
      "/rate_limit",
      Json{{"resources",
            {{"core", {{"limit", 5000}, {"remaining", 4210}, {"reset", 1719752400}}},
             {"graphql", {{"limit", 5000}, {"remaining", 4999}, {"reset", 1719752401}}}}}});
  for (const int status : {403, 429}) {
    SCOPED_TRACE(status);
    github_.add_secondary_limit("/repos/octo/alpha/traffic/views", 2, status);
    ManualClock clock(1'000'000);
    testing::RecordingSleeper sleeper;
    StopSignal stop;
    GhPacer paced(gh(), clock, sleeper, stop, GhPacing{2, 0, 3, 60'000, 300'000});
    const auto views = paced.run({"api", "repos/octo/alpha/traffic/views", "--jq", ".count"}, 30);
    ASSERT_TRUE(views) << views.message();
    EXPECT_EQ(*views, "3\n");
    EXPECT_EQ(github_.secondary_limit_refusals("/repos/octo/alpha/traffic/views"), 2);
    EXPECT_EQ(sleeper.pauses(), (std::vector<std::int64_t>{60'000, 120'000}));
    EXPECT_EQ(paced.stats().calls, 3u);
  }
  // Without retries left the refusal comes back as gh words it.
  github_.add_secondary_limit("/repos/octo/alpha/traffic/views", 1, 429);
  ManualClock clock(0);
  testing::RecordingSleeper sleeper;
  StopSignal stop;
  GhPacer strict(gh(), clock, sleeper, stop, GhPacing{1, 0, 0});
  const auto refused = strict.run({"api", "repos/octo/alpha/traffic/views"}, 30);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.message().starts_with("gh: You have exceeded a secondary rate limit."))
      << refused.message();
  EXPECT_TRUE(refused.message().ends_with("(HTTP 429)")) << refused.message();
  EXPECT_TRUE(is_secondary_limit(refused.message()));

  const auto limits = read_rate_limits(gh());
  ASSERT_TRUE(limits) << limits.message();
  ASSERT_TRUE(limits->core.has_value());
  EXPECT_EQ(limits->core->remaining, 4210u);
  EXPECT_EQ(limits->graphql->reset_ms, 1'719'752'401'000);
}

// Stars given per day.
using Stars = std::map<std::string, int>;

// `stars` as GitHub's star history answers them: one week from each Sunday, from the first
// star's week to the one holding `today`, newest first.
Json star_weeks(const Stars& stars, const std::string& today) {
  const auto sunday = [](std::int64_t day) { return day - (day + 4) % 7; };  // 1970-01-01: Thu
  Json weeks = Json::array();
  for (std::int64_t week = sunday(*parse_day(today));
       week >= sunday(*parse_day(stars.begin()->first)); week -= 7) {
    Json days = Json::array();
    int total = 0;
    for (std::int64_t day = week; day < week + 7; ++day) {
      const auto it = stars.find(day_text(day));
      days.push_back(it == stars.end() ? 0 : it->second);
      total += days.back().get<int>();
    }
    weeks.push_back(Json{{"week", week * 86400}, {"total", total}, {"days", days}});
  }
  return weeks;
}

// The requests for star history or stargazers so far, as "path?page=N".
std::vector<std::string> star_requests(StandInGitHub& github) {
  std::vector<std::string> asked;
  for (const auto& r : github.server().requests()) {
    if (r.path.find("/stargazers") == std::string::npos) continue;
    const auto page = r.params.find("page");
    asked.push_back(r.path + (page == r.params.end() ? "" : "?page=" + page->second));
  }
  return asked;
}

TEST_P(GhIntegrationTest, StarHistoryPagesGiveTheStargazerListsRecord) {
  const Stars stars = {{"2023-02-05", 40}, {"2023-02-11", 1}, {"2023-09-30", 60},
                       {"2024-01-01", 3},  {"2024-05-26", 2}, {"2024-06-01", 44}};
  // 70 weeks: three pages of star history; 150 stargazers: two pages of the list.
  github_.add_star_history("octo/weeks", 4242, star_weeks(stars, "2024-06-01"));
  Json listed = Json::array();
  for (const auto& [day, n] : stars) {
    for (int i = 0; i < n; ++i) listed.push_back(Json{{"starred_at", day + "T08:30:00Z"}});
  }
  github_.add_json("/repos/octo/listed/stargazers",
                   Json(std::vector<Json>(listed.begin(), listed.begin() + 100)), 1);
  github_.add_json("/repos/octo/listed/stargazers",
                   Json(std::vector<Json>(listed.begin() + 100, listed.end())), 2);
  testing::TempDir dir;
  testing::RecordingSink sink;
  testing::RecordingSleeper sleeper;
  ManualClock clock(testing::day_ms("2024-06-01"));

  const auto collected = collect_star_history(gh(), {"octo/weeks", "octo/listed"}, 1, dir.path(),
                                              sink, sleeper, clock);
  ASSERT_TRUE(collected) << collected.message();

  const auto weeks = load_star_history(dir.path(), "octo/weeks");
  const auto list = load_star_history(dir.path(), "octo/listed");
  ASSERT_TRUE(weeks && list);
  EXPECT_EQ(weeks->daily, list->daily);
  EXPECT_EQ(weeks->total_stars, list->total_stars);
  EXPECT_EQ(weeks->fetched_at, list->fetched_at);
  EXPECT_EQ(weeks->total_stars, 150u);
  EXPECT_EQ(weeks->daily.size(), 6u);

  // The later pages by the Link header's /repositories/{id}/… form, each with the version.
  EXPECT_EQ(star_requests(github_),
            (std::vector<std::string>{"/api/v3/repos/octo/weeks/stargazers/history",
                                      "/api/v3/repositories/4242/stargazers/history?page=2",
                                      "/api/v3/repositories/4242/stargazers/history?page=3",
                                      "/api/v3/repos/octo/listed/stargazers/history",
                                      "/api/v3/repos/octo/listed/stargazers?page=1",
                                      "/api/v3/repos/octo/listed/stargazers?page=2"}));
  for (const auto& r : github_.server().requests()) {
    if (!r.path.ends_with("/stargazers/history")) continue;
    const auto version = r.headers.find("X-GitHub-Api-Version");
    ASSERT_NE(version, r.headers.end()) << r.path;
    EXPECT_EQ(version->second, "2026-03-10");
  }
}

TEST_P(GhIntegrationTest, StarHistoryOfAHundredThousandStarsInAFewRequests) {
  // 100,000 stars over 15 years of days (780 weeks), as a large repository has them.
  const std::int64_t today = *parse_day("2024-06-01");
  const std::int64_t days = 780 * 7;
  Stars stars;
  for (std::int64_t i = 0; i < days; ++i) {
    stars[day_text(today - i)] = 100000 / days + (i < 100000 % days ? 1 : 0);
  }
  github_.add_star_history("octo/huge", 77, star_weeks(stars, "2024-06-01"));
  testing::TempDir dir;
  testing::RecordingSink sink;
  testing::RecordingSleeper sleeper;
  ManualClock clock(testing::day_ms("2024-06-01"));

  const auto collected =
      collect_star_history(gh(), {"octo/huge"}, 1, dir.path(), sink, sleeper, clock);
  ASSERT_TRUE(collected) << collected.message();

  const auto huge = load_star_history(dir.path(), "octo/huge");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->total_stars, 100000u);
  EXPECT_EQ(huge->daily.size(), static_cast<std::size_t>(days));
  EXPECT_EQ(huge->daily.value(day_text(today - days + 1), 0), stars[day_text(today - days + 1)]);
  EXPECT_EQ(star_requests(github_).size(), 26u);  // 780 weeks, 30 a page
}

TEST_P(GhIntegrationTest, StarHistoryUnavailableAndAWithheldStargazerList) {
  github_.add_error("/repos/octo/gone/stargazers/history", 422, "star history unavailable");
  github_.add_json("/repos/octo/gone/stargazers", stargazers(3), 1);
  github_.add_error("/repos/octo/private/stargazers", 403,
                    "You do not have permission to view the stargazers of this repository", 1);
  github_.add_json("/repos/octo/last/stargazers", stargazers(1), 1);
  testing::TempDir dir;
  testing::RecordingSink sink;
  testing::RecordingSleeper sleeper;

  const auto collected = collect_star_history(gh(), {"octo/gone", "octo/private", "octo/last"}, 1,
                                              dir.path(), sink, sleeper);
  ASSERT_TRUE(collected) << collected.message();

  ASSERT_TRUE(load_star_history(dir.path(), "octo/gone"));
  EXPECT_EQ(load_star_history(dir.path(), "octo/gone")->total_stars, 3u);
  EXPECT_FALSE(load_star_history(dir.path(), "octo/private"));
  ASSERT_TRUE(load_star_history(dir.path(), "octo/last"));
  EXPECT_EQ(star_requests(github_),
            (std::vector<std::string>{"/api/v3/repos/octo/gone/stargazers/history",
                                      "/api/v3/repos/octo/gone/stargazers?page=1",
                                      "/api/v3/repos/octo/private/stargazers/history",
                                      "/api/v3/repos/octo/private/stargazers?page=1",
                                      "/api/v3/repos/octo/last/stargazers/history",
                                      "/api/v3/repos/octo/last/stargazers?page=1"}));
}

// A runner, counting and recording what collection asks of it.
class CountingGh final : public GhRunner {
 public:
  explicit CountingGh(GhRunner& inner) : inner_(inner) {}
  Result<std::string> run(const std::vector<std::string>& args, unsigned timeout_secs) override {
    calls.push_back(args);
    return inner_.run(args, timeout_secs);
  }
  // The calls whose endpoint (second argument) starts with `prefix`.
  std::size_t asked(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.size() > 1 && c[1].rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::vector<std::string>> calls;

 private:
  GhRunner& inner_;
};

// Registries whose counts follow from the package name, so that a wrong name shows in the
// totals.
struct NameCountingRegistries {
  NameCountingRegistries() {
    const auto count = [](std::uint64_t scale) {
      return [scale](const httplib::Request& req, httplib::Response& res) {
        const std::uint64_t n = scale * req.matches[1].str().size();
        res.set_content(
            Json{{"downloads", n}, {"crate", {{"downloads", n}}}, {"data", {{"m", n}}}}.dump(),
            "application/json");
      };
    };
    server.routes().Get(R"(/downloads/point/last-month/(.+))", count(1));
    server.routes().Get(R"(/api/packages/([^/]+)/recent)", count(100));
    server.routes().Get(R"(/api/v1/crates/(.+))", count(10000));
    server.start();
    settings.npm_base = settings.pypi_base = settings.crates_base = server.base_url();
  }
  testing::StandInServer server;
  RegistrySettings settings;
};

// Releases as GitHub's REST listing pages them: `per_page` to a page, linked.
void add_release_pages(StandInGitHub& github, const std::string& repo, const Json& releases,
                       std::size_t per_page = 30) {
  const int pages = static_cast<int>((releases.size() + per_page - 1) / per_page);
  for (int p = 1; p <= std::max(pages, 1); ++p) {
    Json page = Json::array();
    for (std::size_t i = (p - 1) * per_page; i < releases.size() && i < p * per_page; ++i) {
      page.push_back(releases[i]);
    }
    github.add_json("/repos/" + repo + "/releases", page, p, p < pages ? p + 1 : 0);
  }
}

TEST_P(GhIntegrationTest, BatchedReleasesAndManifestsEqualThePerRepositoryRequests) {
  github_.blob_text_limit = 64;
  Json many = Json::array();
  for (int i = 0; i < 101; ++i) many.push_back(release("v0." + std::to_string(i), {1}));
  Json unnamed = release("v1", {1, 2, 3});
  unnamed["name"] = "";
  unnamed["published_at"] = nullptr;
  unnamed["prerelease"] = true;
  std::vector<std::uint64_t> lots(101, 2);

  const struct {
    const char* name;
    Json releases;
    std::vector<std::pair<const char*, std::string>> files;
    std::size_t release_requests;  // still asked one repository at a time
    std::size_t file_requests;
  } cases[] = {
      {"octo/paged",
       Json::array({release("v3", {}, true), release("v2", {5, 6}), release("v1", {100}),
                    Json{{"tag_name", ""}, {"assets", Json::array({{{"download_count", 9}}})}}}),
       {{"package.json", R"({"name": "@octo/paged"})"},
        {"Cargo.toml", "[package]\nname = \"paged_rs\"\n"}},
       0,
       0},
      {"octo/.dot_x-1",
       Json::array({unnamed}),
       {{"package.json", R"({"name": ""})"}, {"pyproject.toml", "name = \"my_pkg\"\n"}},
       0,
       0},
      {"octo/many", many, {}, 1, 0},
      {"octo/assets", Json::array({release("v9", lots)}), {}, 1, 0},
      // Longer than the blob text GraphQL gives in full: that one file is asked for alone.
      {"octo/long",
       Json::array(),
       {{"package.json", R"({"name": "long", "description": ")" + std::string(100, 'd') + "\"}"},
        {"Cargo.toml", "name = \"short\"\n"}},
       0,
       1},
      {"octo/binary", Json::array(), {{"Cargo.toml", "\xff\xfe"}}, 0, 0},
      {"octo/bare", nullptr, {}, 0, 0},
  };
  std::vector<RepoEntry> entries;
  for (const auto& c : cases) {
    github_.repositories.push_back(Json{{"nameWithOwner", c.name}, {"stargazerCount", 3}});
    entries.push_back(RepoEntry{c.name, 3});
    if (c.releases.is_array()) add_release_pages(github_, c.name, c.releases);
    for (const auto& [path, content] : c.files) github_.add_file(c.name, path, content);
  }
  // A folder where a manifest would be.
  github_.add_json("/repos/octo/binary/contents/pyproject.toml",
                   Json::array({{{"name", "x"}, {"type", "file"}}}));
  NameCountingRegistries registries;

  CountingGh batched(gh());
  const std::vector<RepoPrefetch> prefetched = prefetch_repositories(batched, entries);
  ASSERT_EQ(batched.calls.size(), 1u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    batched.calls.clear();
    const RepoResult oracle =
        collect_repository(gh(), curl_http_client(), registries.settings, entries[i]);
    const RepoResult result = collect_repository(batched, curl_http_client(), registries.settings,
                                                 entries[i], prefetched[i]);
    EXPECT_EQ(result.totals, oracle.totals);
    EXPECT_EQ(result.health, oracle.health);
    EXPECT_EQ(result.downloads, oracle.downloads);
    EXPECT_EQ(batched.asked("repos/" + entries[i].name + "/releases"), cases[i].release_requests);
    EXPECT_EQ(batched.asked("repos/" + entries[i].name + "/contents/"), cases[i].file_requests);
  }

  // The oracle itself saw what the fixtures hold.
  const RepoResult paged =
      collect_repository(gh(), curl_http_client(), registries.settings, entries[0], prefetched[0]);
  EXPECT_EQ(paged.totals, (RepoTotals{"octo/paged", 3, 111, 11, std::nullopt, 80000}));
  ASSERT_TRUE(paged.health.latest_release);
  EXPECT_EQ(paged.health.latest_release->tag, "v3");
  EXPECT_TRUE(paged.health.latest_release->draft);
  const RepoResult dotted =
      collect_repository(gh(), curl_http_client(), registries.settings, entries[1], prefetched[1]);
  EXPECT_EQ(dotted.totals, (RepoTotals{"octo/.dot_x-1", 3, 6, std::nullopt, 600, std::nullopt}));
  EXPECT_EQ(dotted.health.latest_release->name, std::nullopt);
  EXPECT_EQ(dotted.health.latest_release->published_at, std::nullopt);
  EXPECT_EQ(prefetched[2].releases, std::nullopt);
  EXPECT_EQ(prefetched[3].releases, std::nullopt);
  EXPECT_EQ(
      collect_repository(gh(), curl_http_client(), registries.settings, entries[2], prefetched[2])
          .downloads,
      101u);
  EXPECT_EQ(
      collect_repository(gh(), curl_http_client(), registries.settings, entries[4], prefetched[4])
          .totals,
      (RepoTotals{"octo/long", 3, 0, 4, std::nullopt, 50000}));
}

TEST_P(GhIntegrationTest, TwentyFiveRepositoriesCostAtMostSixRequestsEach) {
  std::vector<RepoEntry> entries;
  for (int i = 0; i < 25; ++i) {
    const std::string name = "octo/r" + std::to_string(i);
    entries.push_back(RepoEntry{name, 1});
    github_.repositories.push_back(Json{{"nameWithOwner", name}, {"stargazerCount", 1}});
    add_release_pages(github_, name, Json::array({release("v2", {3, 4}), release("v1", {5})}));
    github_.add_json("/repos/" + name + "/actions/runs",
                     Json{{"workflow_runs", Json::array({{{"id", 7}, {"status", "completed"}}})}});
    github_.add_file(name, "package.json", R"({"name": "r)" + std::to_string(i) + "\"}");
    github_.add_json("/repos/" + name + "/traffic/views", traffic("views", {{"2024-05-01", 5, 2}}));
    github_.add_json("/repos/" + name + "/traffic/clones",
                     traffic("clones", {{"2024-05-01", 1, 1}}));
    github_.add_json("/repos/" + name + "/traffic/popular/referrers", Json::array());
    github_.add_json("/repos/" + name + "/traffic/popular/paths", Json::array());
  }
  NameCountingRegistries registries;
  testing::TempDir dir;

  CountingGh gh(this->gh());
  const std::vector<RepoPrefetch> prefetched = prefetch_repositories(gh, entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RepoResult result =
        collect_repository(gh, curl_http_client(), registries.settings, entries[i], prefetched[i]);
    EXPECT_EQ(result.totals.downloads, 12u);
    EXPECT_EQ(result.totals.npm_downloads, entries[i].name.size() - 5);  // "r{i}"
    ASSERT_TRUE(collect_traffic(gh, dir.path(), entries[i].name));
  }

  // Two batches, then one request for the runs and four for traffic per repository, where
  // asking each repository alone costs nine.
  EXPECT_EQ(gh.asked("graphql"), 2u);
  EXPECT_EQ(gh.calls.size(), 2u + 25u * 5u);
  EXPECT_LE(gh.calls.size(), 6u * 25u);
  EXPECT_EQ(github_.server().requests().size(), gh.calls.size());  // one request per gh call
  const auto variables = github_.repository_query_variables();
  ASSERT_EQ(variables.size(), 2u);
  EXPECT_EQ(variables[0].size(), 2 * kBatchSize);
  EXPECT_EQ(variables[1].size(), 2 * (25 - kBatchSize));
  EXPECT_EQ(variables[1]["n4"], "r24");
}

TEST_P(GhIntegrationTest, AFailedBatchFallsBackToPerRepositoryRequests) {
  add_release_pages(github_, "octo/alpha", Json::array({release("v2", {5}), release("v1", {7})}));
  github_.add_file("octo/alpha", "Cargo.toml", "name = \"alpha\"\n");
  // Renamed or removed since the list was made: GitHub answers the batch with an error.
  const std::vector<RepoEntry> entries = {{"octo/alpha", 42}, {"octo/gone", 0}};
  NameCountingRegistries registries;

  CountingGh gh(this->gh());
  const std::vector<RepoPrefetch> prefetched = prefetch_repositories(gh, entries);
  ASSERT_EQ(gh.calls.size(), 1u);
  EXPECT_EQ(prefetched[0].releases, std::nullopt);
  EXPECT_EQ(prefetched[0].manifests, (std::array<KnownFile, 3>{}));
  const RepoResult result =
      collect_repository(gh, curl_http_client(), registries.settings, entries[0], prefetched[0]);
  EXPECT_EQ(result.totals, (RepoTotals{"octo/alpha", 42, 12, std::nullopt, std::nullopt, 50000}));
  EXPECT_EQ(result.health.latest_release->tag, "v2");
  EXPECT_EQ(gh.asked("repos/octo/alpha/releases"), 1u);
  EXPECT_EQ(gh.asked("repos/octo/alpha/contents/"), 3u);
}

TEST_P(GhIntegrationTest, OwnersListedInFullPastAThousandAndEachRepositoryOnce) {
  Json octo = Json::array();
  for (int i = 0; i < 2500; ++i) {
    octo.push_back(Json{{"nameWithOwner", "octo/r" + std::to_string(i)},
                        {"stargazerCount", i},
                        {"isFork", i == 1},
                        {"isArchived", i == 2}});
  }
  // Listed under both owners, as a repository the user also belongs to.
  octo.push_back(Json{{"nameWithOwner", "acme/shared"}, {"stargazerCount", 7}});
  github_.owner_repositories["octo"] = octo;
  github_.owner_repositories["acme"] =
      Json::array({{{"nameWithOwner", "acme/shared"}, {"stargazerCount", 7}},
                   {{"nameWithOwner", "acme/tool"}, {"stargazerCount", 3}, {"isArchived", true}}});

  const auto repos = list_owned_repositories(
      gh(), ListingSettings{{"octo", "acme"}, false, true, "github.com"}, "public");
  ASSERT_TRUE(repos) << repos.message();
  ASSERT_EQ(repos->size(), 2501u);  // 2,500 less the fork, the shared one once, acme/tool
  EXPECT_EQ(repos->front(), (RepoEntry{"octo/r0", 0}));
  EXPECT_EQ((*repos)[1], (RepoEntry{"octo/r2", 2, false, true}));
  EXPECT_EQ((*repos)[2498], (RepoEntry{"octo/r2499", 2499}));
  EXPECT_EQ((*repos)[2499], (RepoEntry{"acme/shared", 7}));
  EXPECT_EQ((*repos)[2500], (RepoEntry{"acme/tool", 3, false, true}));

  // gh paged through the owner's list itself, a hundred at a time, and named the owners.
  const auto text = [](const Json& v, const char* key, const char* otherwise) {
    const auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
  };
  std::vector<std::string> pages;
  for (const Json& v : github_.repository_list_variables()) {
    pages.push_back(text(v, "owner", "?") + "@" + text(v, "endCursor", "0") + "/" +
                    v.value("perPage", Json(0)).dump());
  }
  ASSERT_EQ(pages.size(), 27u);
  EXPECT_EQ(pages[0], "octo@0/100");
  EXPECT_EQ(pages[25], "octo@2500/100");
  EXPECT_EQ(pages[26], "acme@0/100");

  const auto without_archived =
      list_owned_repositories(gh(), ListingSettings{{"acme"}, true, false, "github.com"}, "public");
  ASSERT_TRUE(without_archived) << without_archived.message();
  EXPECT_EQ(*without_archived, (std::vector<RepoEntry>{{"acme/shared", 7}}));

  const auto unknown = list_owned_repositories(
      gh(), ListingSettings{{"acme", "ghost"}, false, true, "github.com"}, "public");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.message().find("Listing the repositories of ghost: "), std::string::npos)
      << unknown.message();
  EXPECT_NE(unknown.message().find("Could not resolve to a RepositoryOwner"), std::string::npos)
      << unknown.message();
}

TEST_P(GhIntegrationTest, EveryRequestGoesToTheConfiguredHost) {
  struct DefaultHostAfter {
    ~DefaultHostAfter() { set_gh_host(kDefaultGhHost); }
  } restore;
  // The environment still names 127.0.0.1; the setting must win over it.
  const std::string host = "localhost:" + std::to_string(github_.server().port());
  set_gh_host(host);
  github_.add_json("/repos/octo/alpha/releases", Json::array({release("v1", {4})}));
  github_.add_json("/repos/octo/alpha/traffic/views", traffic("views", {{"2024-05-01", 5, 2}}));
  testing::TempDir dir;

  EXPECT_EQ(check_signed_in_user().user, "octo");
  const auto listed = list_repositories(gh(), "all");
  ASSERT_TRUE(listed) << listed.message();
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(fetch_releases(gh(), "octo/alpha").downloads, 4u);
  (void)collect_traffic(gh(), dir.path(), "octo/alpha");
  const auto prefetched = prefetch_repositories(gh(), *listed);
  ASSERT_EQ(prefetched.size(), 2u);

  std::size_t graphql = 0, rest = 0;
  for (const auto& r : github_.server().requests()) {
    EXPECT_EQ(r.headers.find("Host")->second, host) << r.path;
    graphql += r.path == "/api/graphql";
    rest += r.path.starts_with("/api/v3/");
  }
  EXPECT_GE(graphql, 3u);  // the schema probe, the list and the batch
  EXPECT_GE(rest, 4u);
}

}  // namespace
}  // namespace quillon
