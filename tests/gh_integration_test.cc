// The real GitHub CLI against a stand-in GitHub API on 127.0.0.1: proves the arguments and
// jq expressions that collection hands to gh, not only the parsing of made-up output.
#include <gtest/gtest.h>

#include "quillon/gh_setup.h"
#include "quillon/repos.h"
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

class GhIntegrationTest : public ::testing::Test {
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

  StandInGitHub github_;
};

TEST_F(GhIntegrationTest, SignedInUserAndRepositoryList) {
  const AuthCheck auth = check_signed_in_user();
  EXPECT_EQ(auth.user, "octo") << auth.message.value_or("");

  const auto everything = list_repositories(real_gh_runner(), "all");
  ASSERT_TRUE(everything.has_value()) << everything.message();
  EXPECT_EQ(*everything, (std::vector<RepoEntry>{{"octo/alpha", 42}, {"octo/secret", 1}}));

  const auto public_only = list_repositories(real_gh_runner(), "public");
  ASSERT_TRUE(public_only.has_value()) << public_only.message();
  EXPECT_EQ(*public_only, (std::vector<RepoEntry>{{"octo/alpha", 42}}));

  const auto private_only = list_repositories(real_gh_runner(), "private");
  ASSERT_TRUE(private_only.has_value()) << private_only.message();
  EXPECT_EQ(*private_only, (std::vector<RepoEntry>{{"octo/secret", 1}}));

  const auto variables = github_.repository_list_variables();
  ASSERT_EQ(variables.size(), 3u);
  EXPECT_FALSE(variables[0].contains("privacy"));
  EXPECT_EQ(variables[1]["privacy"], "PUBLIC");
  EXPECT_EQ(variables[2]["privacy"], "PRIVATE");
}

TEST_F(GhIntegrationTest, ReleasesAcrossPagesRunsAndManifests) {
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

  const ReleaseSummary releases = fetch_releases(real_gh_runner(), "octo/alpha");
  EXPECT_EQ(releases.downloads, 111u);  // 5 + 6 + 100; the untagged release adds nothing
  ASSERT_TRUE(releases.latest.has_value());
  EXPECT_EQ(releases.latest->tag, "v3");
  EXPECT_TRUE(releases.latest->draft);
  EXPECT_EQ(releases.latest->name, "Release v3");
  EXPECT_EQ(releases.latest->asset_count, 0u);

  const auto runs = fetch_workflow_runs(real_gh_runner(), "octo/alpha");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, 601u);
  EXPECT_EQ(runs[0].conclusion, "failure");
  EXPECT_EQ(runs[0].branch, "main");
  EXPECT_EQ(runs[0].created_at, "2024-03-02T00:00:00Z");
  EXPECT_EQ(runs[0].event, "push");
  EXPECT_EQ(runs[1].conclusion, std::nullopt);  // JSON null comes out of jq as "null"

  EXPECT_EQ(detect_package_names(real_gh_runner(), "octo/alpha"),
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

}  // namespace
}  // namespace quillon
