// The in-process answers to gh's REST reads against the real GitHub CLI, both asking the
// stand-in GitHub on 127.0.0.1: for each kind of answer the two must print the same, and
// whatever the direct path cannot vouch for must reach gh.
#include "quillon/gh_direct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <set>

#include "support/stand_in_server.h"

namespace quillon {
namespace {

using testing::StandInGitHub;

// The real gh, with the calls that reached it kept; `refuse_token` plays a gh without one.
class WatchedGh final : public GhRunner {
 public:
  Result<std::string> run(const std::vector<std::string>& args, unsigned timeout) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(args);
    }
    if (refuse_token && args.size() > 1 && args[0] == "auth") return Error{"no oauth token"};
    return real_gh_runner().run(args, timeout);
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool refuse_token = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

std::string describe(const Result<std::string>& answer) {
  return answer ? "ok: " + *answer : "failed: " + answer.message();
}

// --include lists the Date header, which may tick between the two requests.
std::string without_date(std::string text) {
  return std::regex_replace(text, std::regex("Date: [^\r]*\r\n"), "Date: -\r\n");
}

Json week(std::int64_t sunday, std::vector<int> days) {
  int total = 0;
  for (int d : days) total += d;
  return Json{{"week", sunday}, {"total", total}, {"days", days}};
}

class GhDirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!locate_gh()) GTEST_SKIP() << "the GitHub CLI is not installed (scripts/install-deps)";
    httplib::Server& routes = github_.server().routes();
    const auto answer = [&](const std::string& path, int status, const std::string& type,
                            const std::string& body, httplib::Headers extra = {}) {
      routes.Get("/api/v3/odd/" + path, [=](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        for (const auto& [k, v] : extra) res.set_header(k, v);
        if (!type.empty()) res.set_content(body, type);
      });
    };
    answer("text", 200, "text/plain", "hello\nworld");
    answer("broken-json", 200, "application/json", "{not json");
    answer("empty", 204, "", "");
    answer("empty-200", 200, "application/json", "");
    answer("html-500", 500, "text/html", "<html>oops</html>");
    answer("bare-500", 500, "application/json", R"({"x":1})");
    answer("message-502", 502, "application/json; charset=utf-8", R"({"message":"Server Error"})");
    answer("list-422", 422, "application/json", R"({"errors":[{"message":"one"},"two",3]})");
    answer("array-404", 404, "application/json", R"([1,2])");
    answer("scopes-404", 404, "application/json", R"({"message":"Not Found"})",
           {{"X-OAuth-Scopes", "repo, read:org"}, {"X-Accepted-OAuth-Scopes", "admin:org"}});
    answer("scopes-held-403", 403, "application/json", R"({"message":"Must have push access"})",
           {{"X-OAuth-Scopes", "repo, read:org"}, {"X-Accepted-OAuth-Scopes", "repo"}});
    answer("moved", 301, "application/json", R"({"message":"Moved Permanently"})",
           {{"Location", "/api/v3/odd/text"}});
    // Text and numbers where Go's reading and printing differ from plain JSON.
    answer("odd-values", 200, "application/json",
           "{\"workflow_runs\":[{\"id\":12345678901234567890,\"name\":\"a<b>&\\u2028\x7f\xff\","
           "\"status\":\"\\ud800x\",\"conclusion\":null,\"head_branch\":\"m\\u00e9\","
           "\"created_at\":1.5e-7,\"html_url\":-0.0,\"event\":1e21,\"b\":{\"z\":1,\"B\":2}}],"
           "\"count\":1.25}");
    answer("controls", 200, "application/json", R"({"a":"x\u001by","b":"\\u0001"})");
    github_.server().routes().set_keep_alive_max_count(100);

    github_.add_json("/repos/octo/alpha/actions/runs",
                     Json{{"total_count", 7},
                          {"workflow_runs", Json::array({{{"id", 7},
                                                          {"name", "CI"},
                                                          {"status", "completed"},
                                                          {"conclusion", "failure"},
                                                          {"head_branch", "main"},
                                                          {"created_at", "2024-05-01T00:00:00Z"},
                                                          {"html_url", "https://github.test/r/7"},
                                                          {"event", "push"},
                                                          {"run_number", 3}}})}});
    github_.add_json(
        "/repos/octo/alpha/traffic/views",
        Json{{"count", 5},
             {"views",
              Json::array(
                  {{{"timestamp", "2024-05-01T00:00:00Z"}, {"count", 5}, {"uniques", 2}}})}});
    github_.add_json("/repos/octo/alpha/traffic/popular/referrers",
                     Json::array({{{"referrer", "github.com"}, {"count", 30}, {"uniques", 9}},
                                  {{"referrer", "Google"}, {"count", 3}, {"uniques", 2}}}));
    github_.add_json(
        "/repos/octo/alpha/releases",
        Json::array(
            {{{"tag_name", "v2"},
              {"name", "Two"},
              {"published_at", nullptr},
              {"draft", true},
              {"prerelease", false},
              {"html_url", "https://github.test/v2"},
              {"assets", Json::array({{{"download_count", 5}}, {{"download_count", 6}}})}}}),
        1, 2);
    github_.add_json("/repos/octo/alpha/releases",
                     Json::array({{{"tag_name", "v1"},
                                   {"name", "One"},
                                   {"published_at", "2024-01-01T00:00:00Z"},
                                   {"draft", false},
                                   {"prerelease", true},
                                   {"html_url", "https://github.test/v1"},
                                   {"assets", Json::array()}}}),
                     2);
    github_.add_json("/repos/octo/noassets/releases", Json::array({{{"tag_name", "v1"}}}));
    github_.add_file("octo/alpha", "package.json", R"({"name": "alpha"})");
    github_.add_json("/repos/octo/alpha/stargazers",
                     Json::array({{{"starred_at", "2024-01-02T03:04:05Z"}, {"user", "a"}},
                                  {{"starred_at", "2024-01-03T00:00:00Z"}, {"user", "b"}}}));
    github_.add_error("/repos/octo/private/stargazers", 403,
                      "You do not have permission to view the stargazers of this repository");
    github_.add_error("/repos/octo/gone/stargazers/history", 422, "star history unavailable");
    github_.add_error("/repos/octo/alpha/traffic/clones", 403,
                      "Must have push access to repository");
    github_.add_secondary_limit("/repos/octo/busy/traffic/views", 2);
    Json weeks = Json::array();
    for (int w = 0; w < 40; ++w)
      weeks.push_back(week(1'700'000'000 - w * 604'800, {w, 1, 0, 0, 0, 0, 2}));
    github_.add_star_history("octo/alpha", 77, weeks);

    github_.start();
    github_.point_gh_here();
  }

  StandInGitHub github_;
};

TEST_F(GhDirectTest, EveryKindOfAnswerPrintsAsGhPrintsIt) {
  const std::string history = "X-GitHub-Api-Version: 2026-03-10";
  const struct {
    std::vector<std::string> args;
    bool direct;  // answered without gh
  } cases[] = {
      // Collection's own requests.
      {{"api", "repos/octo/alpha/actions/runs?per_page=5", "--jq",
        "[.workflow_runs[:5][]? | {id, name, status, conclusion, branch: .head_branch, createdAt: "
        ".created_at, url: .html_url, event}]"},
       true},
      {{"api", "repos/octo/alpha/traffic/views", "--jq",
        "{views: [.views[]? | {timestamp, count, uniques}]}"},
       true},
      {{"api", "repos/octo/alpha/traffic/popular/referrers", "--jq",
        ".[] | {referrer, count, uniques}"},
       true},
      {{"api", "repos/octo/alpha/releases", "--paginate", "--jq",
        ".[] | {tag: .tag_name, name: .name, publishedAt: .published_at, draft: .draft, "
        "prerelease: .prerelease, url: .html_url, assetCount: (.assets | length), downloads: "
        "([.assets[].download_count] | add // 0)}"},
       true},
      {{"api", "repos/octo/alpha/contents/package.json", "--jq", ".content"}, true},
      {{"api", "repos/octo/alpha/stargazers?per_page=100&page=1", "-H",
        "Accept: application/vnd.github.v3.star+json", "--jq", ".[] | .starred_at"},
       true},
      {{"api", "repos/octo/alpha/stargazers/history?per_page=30", "--include", "-H", history},
       true},
      {{"api", "repositories/77/stargazers/history?per_page=30&page=2", "--include", "-H", history},
       true},
      {{"api", "rate_limit"}, true},
      // Refusals, in the forms the callers read.
      {{"api", "repos/octo/busy/traffic/views", "--jq", ".views"}, true},
      {{"api", "repos/octo/private/stargazers?per_page=100&page=1", "--jq", ".[] | .starred_at"},
       true},
      {{"api", "repos/octo/alpha/traffic/clones", "--jq", "{clones: [.clones[]?]}"}, true},
      {{"api", "repos/octo/missing/actions/runs?per_page=5"}, true},
      {{"api", "repos/octo/gone/stargazers/history?per_page=30", "--include", "-H", history}, true},
      {{"api", "odd/list-422"}, true},
      {{"api", "odd/message-502"}, true},
      {{"api", "odd/html-500", "--include"}, true},
      {{"api", "odd/bare-500", "--jq", ".x"}, true},
      {{"api", "odd/scopes-held-403"}, true},
      // Odd bodies.
      {{"api", "odd/text"}, true},
      {{"api", "odd/broken-json"}, true},
      {{"api", "odd/empty"}, true},
      {{"api", "odd/empty", "--jq", ".a"}, true},
      {{"api", "odd/odd-values", "--jq", ".workflow_runs"}, true},
      {{"api", "odd/odd-values", "--jq",
        ".workflow_runs[0].name, .workflow_runs[0].id, .count, "
        ".workflow_runs[0].html_url, .nothing, (.workflow_runs | length)"},
       true},
      {{"api", "odd/odd-values", "--jq", "[.workflow_runs[:5][]? | {id, name, status, b}]"}, true},
      // What only gh can say: Go's own errors, jq's errors, redirects, scope hints.
      {{"api", "odd/text", "--jq", "."}, false},
      {{"api", "odd/empty-200", "--jq", "."}, false},
      {{"api", "odd/array-404"}, false},
      {{"api", "odd/html-500", "--jq", ".x"}, false},
      {{"api", "odd/scopes-404"}, false},
      {{"api", "odd/controls"}, false},
      {{"api", "odd/controls", "--jq", ".a"}, false},
      {{"api", "odd/moved"}, false},
      {{"api", "repos/octo/noassets/releases", "--jq", "[.[].assets[].download_count]"}, false},
      {{"api", "repos/octo/alpha/traffic/views", "--jq", ".views | map(.count)"}, false},
      {{"api", "user", "-q", ".login"}, false},
  };

  WatchedGh gh;
  auto http = make_keep_alive_http_client();
  std::vector<std::string> notes;
  DirectGhRunner direct(gh, *http, GhDirectOptions{gh_child_host, [&](const std::string& note) {
                                                     notes.push_back(note);
                                                   }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    const Result<std::string> by_gh = real_gh_runner().run(c.args, 30);
    const std::size_t gh_calls = gh.calls().size();
    const GhDirectStats before = direct.stats();
    const Result<std::string> answer = direct.run(c.args, 30);
    EXPECT_EQ(without_date(describe(answer)), without_date(describe(by_gh)));
    EXPECT_EQ(direct.stats().direct - before.direct, c.direct ? 1u : 0u);
    // A call left to gh reached it as it was given.
    const auto calls = gh.calls();
    if (!c.direct) {
      ASSERT_GT(calls.size(), gh_calls);
      EXPECT_EQ(calls.back(), c.args);
    }
  }
  // The token was asked for once, of the host gh goes to, and no note shows it.
  const auto calls = gh.calls();
  ASSERT_FALSE(calls.empty());
  const std::string host = "127.0.0.1:" + std::to_string(github_.server().port());
  EXPECT_EQ(calls.front(), (std::vector<std::string>{"auth", "token", "--hostname", host}));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), calls.front()), 1);
  EXPECT_EQ(notes, (std::vector<std::string>{"GitHub requests go straight to https://" + host +
                                             "/api/v3/ with gh's token"}));
  EXPECT_FALSE(direct.stats().off);

  // Every direct request carried the token and kept its connection: far fewer connections
  // than requests.
  std::set<std::string> connections;
  int direct_requests = 0;
  for (const auto& r : github_.server().requests()) {
    const auto agent = r.headers.find("User-Agent");
    if (agent == r.headers.end() || agent->second.rfind("quillon/", 0) != 0) continue;
    ++direct_requests;
    EXPECT_EQ(r.headers.find("Authorization")->second, "token stand-in-token") << r.path;
    connections.insert(r.headers.find("REMOTE_PORT")->second);
  }
  EXPECT_GE(direct_requests, 30);
  EXPECT_LE(connections.size() * 4, static_cast<std::size_t>(direct_requests));
}

TEST_F(GhDirectTest, WithoutATokenOrAnAnswerEveryCallGoesToGhAndTheLogSaysSoOnce) {
  const std::vector<std::string> views = {"api", "repos/octo/alpha/traffic/views", "--jq",
                                          ".views[] | .count"};
  const Result<std::string> by_gh = real_gh_runner().run(views, 30);
  ASSERT_TRUE(by_gh) << by_gh.message();
  ASSERT_EQ(*by_gh, "5\n");

  {
    WatchedGh gh;
    gh.refuse_token = true;
    auto http = make_keep_alive_http_client();
    std::vector<std::string> notes;
    DirectGhRunner direct(gh, *http, GhDirectOptions{gh_child_host, [&](const std::string& n) {
                                                       notes.push_back(n);
                                                     }});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(describe(direct.run(views, 30)), describe(by_gh));
    EXPECT_EQ(direct.stats().direct, 0u);
    EXPECT_EQ(direct.stats().handed, 3u);
    EXPECT_TRUE(direct.stats().off);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0],
              "GitHub requests go through gh, one process each: gh has no token for "
              "127.0.0.1:" +
                  std::to_string(github_.server().port()) + " (no oauth token)");
    EXPECT_EQ(gh.calls().size(), 4u);  // the token once, then each call
  }

  // A host that takes no connections: gh's token is read, the first request finds nobody,
  // and that call and the later ones go to gh, which answers from where it is pointed.
  testing::StandInServer closed;
  closed.start();
  const std::string nobody = "127.0.0.1:" + std::to_string(closed.port());
  closed.stop();
  WatchedGh gh;
  auto http = make_keep_alive_http_client();
  std::vector<std::string> notes;
  DirectGhRunner direct(
      gh, *http,
      GhDirectOptions{[&] { return nobody; }, [&](const std::string& n) { notes.push_back(n); }});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(describe(direct.run(views, 30)), describe(by_gh));
  EXPECT_EQ(direct.stats().direct, 0u);
  EXPECT_EQ(direct.stats().handed, 2u);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].rfind("GitHub requests go through gh, one process each: no answer from "
                           "https://" +
                               nobody + "/api/v3/",
                           0),
            0u)
      << notes[1];
  for (const std::string& note : notes) {
    EXPECT_EQ(note.find("stand-in-token"), std::string::npos) << note;
  }
}

TEST(GhApiBaseTest, GitHubAndEnterpriseHosts) {
  EXPECT_EQ(gh_api_base("github.com"), "https://api.github.com/");
  EXPECT_EQ(gh_api_base("GitHub.com"), "https://api.github.com/");
  EXPECT_EQ(gh_api_base("ghe.example.com"), "https://ghe.example.com/api/v3/");
  EXPECT_EQ(gh_api_base("127.0.0.1:8443"), "https://127.0.0.1:8443/api/v3/");
}

}  // namespace
}  // namespace quillon
