#include "quillon/repos.h"

#include <gtest/gtest.h>

#include "quillon/listing.h"
#include "quillon/repos_batch.h"
#include "support/fake_gh.h"
#include "support/recording_gh.h"
#include "support/stand_in_server.h"

namespace quillon {
namespace {

using testing::FakeGh;
using testing::fixture;
using testing::read_text;

using Args = std::vector<std::string>;

const char* const kReleasesJq =
    ".[] | {tag: .tag_name, name: .name, publishedAt: .published_at, draft: .draft, prerelease: "
    ".prerelease, url: .html_url, assetCount: (.assets | length), downloads: "
    "([.assets[].download_count] | add // 0)}";
const char* const kRunsJq =
    "[.workflow_runs[:5][]? | {id, name, status, conclusion, branch: .head_branch, createdAt: "
    ".created_at, url: .html_url, event}]";

TEST(ListRepositoriesTest, PassesVisibilityTheCliAccepts) {
  const struct {
    const char* setting;
    Args visibility_args;
  } cases[] = {
      {"public", {"--visibility", "public"}},
      {"private", {"--visibility", "private"}},
      // The CLI rejects "--visibility all"; without the flag it lists every visibility.
      {"all", {}},
      {"Private", {"--visibility", "public"}},
      {"", {"--visibility", "public"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    FakeGh gh;
    gh.answer({"repo", "list"}, "[]");
    ASSERT_TRUE(list_repositories(gh.runner(), c.setting).has_value());
    Args expected = {"repo", "list"};
    expected.insert(expected.end(), c.visibility_args.begin(), c.visibility_args.end());
    for (const char* a : {"--limit", "100000", "--json",
                          "nameWithOwner,stargazerCount,updatedAt,isFork,isArchived"}) {
      expected.push_back(a);
    }
    EXPECT_EQ(gh.calls(), std::vector<Args>{expected});
  }
}

TEST(ListingSettingsTest, LoginsAndHostsHaveTheirForm) {
  for (const char* login :
       {"octo", "a", "octo-cat", "A1-b2", "abcdefghijabcdefghijabcdefghijabcdefghi"}) {
    EXPECT_TRUE(is_github_login(login)) << login;
  }
  for (const char* login : {"", "-octo", "octo-", "oc--to", "oc to", "oc/to", "oc_to", "--limit",
                            "abcdefghijabcdefghijabcdefghijabcdefghij"}) {
    EXPECT_FALSE(is_github_login(login)) << login;
  }
  for (const char* host : {"github.com", "ghe.example.test", "localhost:8443", "10.0.0.1:65535"}) {
    EXPECT_TRUE(is_github_host(host)) << host;
  }
  for (const char* host : {"", "-ghe.test", "ghe-.test", "ghe..test", "ghe.test.", "ghe test",
                           "ghe.test/x", "https://ghe.test", "ghe.test:", "ghe.test:0",
                           "ghe.test:65536", "ghe.test:08", "ghe.test:80:80", "ghe_x.test"}) {
    EXPECT_FALSE(is_github_host(host)) << host;
  }
}

TEST(ListingSettingsTest, ReadsTheFourKeysAndRefusesBadValuesWhole) {
  ListingSettings s;
  ASSERT_TRUE(apply_listing_settings(Json{{"owners", {"octo", "acme"}},
                                          {"includeForks", true},
                                          {"includeArchived", false},
                                          {"githubHost", "ghe.test:8443"}},
                                     s));
  EXPECT_EQ(s, (ListingSettings{{"octo", "acme"}, true, false, "ghe.test:8443"}));
  // A value of the wrong kind keeps what was there.
  ASSERT_TRUE(apply_listing_settings(Json{{"includeForks", "yes"}, {"owners", "octo"}}, s));
  EXPECT_EQ(s, (ListingSettings{{"octo", "acme"}, true, false, "ghe.test:8443"}));
  // A bad login or host changes nothing, not even the good keys beside it.
  const ListingSettings before = s;
  const auto bad_owner =
      apply_listing_settings(Json{{"owners", {"fine", "-x"}}, {"includeForks", false}}, s);
  ASSERT_FALSE(bad_owner);
  EXPECT_EQ(bad_owner.message(), R"(The owners setting holds "-x", which is not a GitHub login)");
  EXPECT_FALSE(apply_listing_settings(Json{{"owners", {1}}}, s));
  EXPECT_FALSE(apply_listing_settings(Json{{"githubHost", "-x"}}, s));
  EXPECT_EQ(s, before);
}

// One `gh repo list` answer: name, fork, archived per element.
std::string listing(const std::vector<std::tuple<const char*, bool, bool>>& repos) {
  Json list = Json::array();
  for (const auto& [name, fork, archived] : repos) {
    list.push_back(Json{{"nameWithOwner", name},
                        {"stargazerCount", 1},
                        {"isFork", fork},
                        {"isArchived", archived}});
  }
  return list.dump();
}

TEST(ListOwnedRepositoriesTest, EachOwnerOnceEachRepositoryOnceBySettings) {
  testing::RecordingGhRunner gh;
  gh.on_output({"repo", "list", "octo"}, listing({{"octo/tool", false, false},
                                                  {"octo/fork", true, false},
                                                  {"octo/old", false, true},
                                                  {"acme/shared", false, false}}));
  gh.on_output({"repo", "list", "acme"},
               listing({{"Acme/Shared", false, false}, {"acme/lib", false, false}}));
  const auto names = [](const std::vector<RepoEntry>& repos) {
    std::vector<std::string> out;
    for (const auto& r : repos) out.push_back(r.name);
    return out;
  };
  const struct {
    bool forks;
    bool archived;
    std::vector<std::string> expected;
  } cases[] = {
      {false, true, {"octo/tool", "octo/old", "acme/shared", "acme/lib"}},
      {true, true, {"octo/tool", "octo/fork", "octo/old", "acme/shared", "acme/lib"}},
      {false, false, {"octo/tool", "acme/shared", "acme/lib"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.forks) + std::to_string(c.archived));
    const auto repos = list_owned_repositories(
        gh, ListingSettings{{"octo", "acme"}, c.forks, c.archived, "github.com"}, "all");
    ASSERT_TRUE(repos) << repos.message();
    EXPECT_EQ(names(*repos), c.expected);
  }
  const Args json = {"--limit", "100000", "--json",
                     "nameWithOwner,stargazerCount,updatedAt,isFork,isArchived"};
  Args octo = {"repo", "list", "octo"};
  octo.insert(octo.end(), json.begin(), json.end());
  EXPECT_EQ(gh.calls()[0].args, octo);

  // A failing owner fails the listing, named.
  gh.on_failure({"repo", "list", "ghost"},
                "GraphQL: Could not resolve to a RepositoryOwner with the login of 'ghost'.");
  const auto failed =
      list_owned_repositories(gh, ListingSettings{{"octo", "ghost"}, false, true, ""}, "all");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message(),
            "Listing the repositories of ghost: GraphQL: Could not resolve to a RepositoryOwner "
            "with the login of 'ghost'.");
}

TEST(ListRepositoriesTest, KeepsEveryElementInOrderWithFallbacks) {
  FakeGh gh;
  gh.answer({"repo", "list"}, read_text(fixture("gh/repo-list.json")));
  const auto repos = list_repositories(gh.runner(), "public");
  ASSERT_TRUE(repos.has_value()) << repos.message();
  const std::vector<RepoEntry> expected = {{"octo/alpha", 42}, {"octo/beta", 0},  {"", 3},
                                           {"octo/gamma", 0},  {"octo/delta", 0}, {"", 0}};
  EXPECT_EQ(*repos, expected);
}

TEST(ListRepositoriesTest, ReportsFailures) {
  const struct {
    const char* out;
    int exit_code;
    const char* err;
    const char* message;  // the start of the message
  } cases[] = {
      {"", 1, "HTTP 401: Bad credentials\n", "HTTP 401: Bad credentials"},
      {R"({"repos": []})", 0, "", "gh repo list did not return a JSON array"},
      {"[] []", 0, "", "[json.exception.parse_error"},
      {"", 0, "", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    FakeGh gh;
    gh.answer({"repo"}, c.out, c.exit_code, c.err);
    const auto repos = list_repositories(gh.runner(), "all");
    ASSERT_FALSE(repos.has_value());
    EXPECT_EQ(repos.message().rfind(c.message, 0), 0u) << repos.message();
  }
}

TEST(FetchReleasesTest, SumsTaggedReleasesAndKeepsTheFirstAsLatest) {
  FakeGh gh;
  gh.answer({"api", "repos/o/r/releases"}, read_text(fixture("gh/releases.jsonl")));
  const ReleaseSummary summary = fetch_releases(gh.runner(), "o/r");
  EXPECT_EQ(gh.calls(),
            (std::vector<Args>{{"api", "repos/o/r/releases", "--paginate", "--jq", kReleasesJq}}));

  // v2 (5) + v1 (7); untagged lines add nothing and odd counts count as none.
  EXPECT_EQ(summary.downloads, 12u);
  ReleaseInfo v2;
  v2.tag = "v2";
  v2.published_at = "";  // empty texts stay, except the name
  v2.url = "";
  v2.draft = true;  // a draft listed first is still the latest
  v2.asset_count = 2;
  v2.downloads = 5;
  EXPECT_EQ(summary.latest, v2);

  FakeGh failing;
  const ReleaseSummary none = fetch_releases(failing.runner(), "o/r");
  EXPECT_EQ(none.downloads, 0u);
  EXPECT_EQ(none.latest, std::nullopt);
}

TEST(FetchWorkflowRunsTest, ConvertsUsableRunsUpToFive) {
  FakeGh gh;
  gh.answer({"api", "repos/o/r/actions/runs?per_page=5"}, read_text(fixture("gh/runs.json")));
  const auto runs = fetch_workflow_runs(gh.runner(), "o/r");
  EXPECT_EQ(gh.calls(),
            (std::vector<Args>{{"api", "repos/o/r/actions/runs?per_page=5", "--jq", kRunsJq}}));

  ASSERT_EQ(runs.size(), 5u);
  WorkflowRunInfo first;
  first.id = 11;
  first.name = "workflow";  // name null
  first.status = "completed";
  first.conclusion = std::nullopt;  // the text "null"
  first.branch = "";
  first.created_at = "2024-05-01T10:00:00Z";
  first.url = "https://github.com/o/r/actions/runs/11";
  first.event = "push";
  EXPECT_EQ(runs[0], first);
  EXPECT_EQ(runs[1].status, "unknown");
  EXPECT_EQ(runs[1].conclusion, std::nullopt);  // empty text
  EXPECT_EQ(runs[1].branch, std::nullopt);
  EXPECT_EQ(runs[2].name, "");
  EXPECT_EQ(runs[2].status, "");
  EXPECT_EQ(runs[2].conclusion, "failure");
  EXPECT_EQ(runs[3].id, 8u);
  EXPECT_EQ(runs[4].id, 7u);
}

TEST(FetchWorkflowRunsTest, OddOutputGivesNoRuns) {
  for (const char* out : {"null\n", "", "  \n", "{}", "[1, 2", "\"text\""}) {
    SCOPED_TRACE(out);
    FakeGh gh;
    gh.answer({"api"}, out);
    EXPECT_TRUE(fetch_workflow_runs(gh.runner(), "o/r").empty());
  }
}

TEST(FetchRepositoryFileTest, DecodesCanonicalBase64OfUtf8Only) {
  const struct {
    const char* out;
    int exit_code;
    std::optional<std::string> text;
  } cases[] = {
      // gh prints the content as base64 lines with a blank line after them.
      {"eyJuYW1l\nIjogIngi\nfQ==\n\n", 0, std::string(R"({"name": "x"})")},
      {"\"aGk=\"\n", 0, std::string("hi")},
      {"aGk\n", 0, std::nullopt},       // padding missing
      {"aGl=\n", 0, std::nullopt},      // not the canonical form
      {"/w==\n", 0, std::nullopt},      // the bytes are not UTF-8
      {"aG\r\nk=\n", 0, std::nullopt},  // only line feeds are taken out
      {"\"\"\n", 0, std::nullopt},
      {"", 1, std::nullopt},  // gh failed (no such file)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    FakeGh gh;
    gh.answer({"api"}, c.out, c.exit_code, c.exit_code ? "gh: Not Found (HTTP 404)" : "");
    EXPECT_EQ(fetch_repository_file(gh.runner(), "o/r", "package.json"), c.text);
    EXPECT_EQ(gh.calls(),
              (std::vector<Args>{{"api", "repos/o/r/contents/package.json", "--jq", ".content"}}));
  }
}

TEST(ManifestNameTest, TakesTheFirstExactNameLine) {
  const struct {
    const char* toml;
    std::optional<std::string> name;
  } cases[] = {
      {"[package]\nname = \"my_pkg\"\nversion = \"1.0\"\n", "my_pkg"},
      // No tables are tracked: the first qualifying line anywhere wins.
      {"[tool.other]\nname = \"not-the-project\"\n[project]\nname = \"real\"\n", "not-the-project"},
      {"name=\"tight\"\nname  =  \"wide\"\n", std::nullopt},
      {"  name = 'single'  \r\n", "single"},
      {"name = \"\"\nname = \"second\"\n", "second"},
      {"[name = \"x\"]\n", std::nullopt},
      {"name = \"unterminated\n", "unterminated"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    EXPECT_EQ(manifest_name(c.toml), c.name);
  }
}

std::string base64_of(const std::string& text) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, text.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(text[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out + "\n\n";
}

void answer_file(FakeGh& gh, const std::string& repo, const std::string& path,
                 const std::string& content) {
  gh.answer({"api", "repos/" + repo + "/contents/" + path}, base64_of(content));
}

TEST(DetectPackageNamesTest, ReadsTheThreeManifests) {
  FakeGh gh;
  answer_file(gh, "o/r", "package.json", R"({"name": "@o/tool", "version": "1.0.0"})");
  answer_file(gh, "o/r", "pyproject.toml", "[project]\nname = \"my_pkg\"\n");
  answer_file(gh, "o/r", "Cargo.toml", "[package]\nname = \"my_pkg\"\n");
  EXPECT_EQ(detect_package_names(gh.runner(), "o/r"),
            (PackageNames{"@o/tool", "my-pkg", "my_pkg"}));
  ASSERT_EQ(gh.calls().size(), 3u);
  EXPECT_EQ(gh.calls()[1][1], "repos/o/r/contents/pyproject.toml");
  EXPECT_EQ(gh.calls()[2][1], "repos/o/r/contents/Cargo.toml");

  // Missing files (gh fails) and an empty npm name leave the names absent; all three files
  // are still asked for.
  FakeGh sparse;
  answer_file(sparse, "o/r", "package.json", R"({"name": ""})");
  EXPECT_EQ(detect_package_names(sparse.runner(), "o/r"), PackageNames{});
  EXPECT_EQ(sparse.calls().size(), 3u);
}

TEST(CollectRepositoryTest, ComposesTotalsAndHealthFromEveryPiece) {
  testing::StandInServer registry;
  registry.routes().Get("/downloads/point/last-month/tool", [](const auto&, auto& res) {
    res.set_content(R"({"downloads": 40})", "application/json");
  });
  registry.routes().Get("/api/v1/crates/tool", [](const auto&, auto& res) {
    res.set_content(R"({"crate": {"downloads": 0}})", "application/json");
  });
  registry.start();
  RegistrySettings settings;
  settings.npm_base = settings.pypi_base = settings.crates_base = registry.base_url();

  FakeGh gh;
  gh.answer({"api", "repos/o/tool/releases"}, read_text(fixture("gh/releases.jsonl")));
  gh.answer({"api", "repos/o/tool/actions/runs?per_page=5"}, read_text(fixture("gh/runs.json")));
  answer_file(gh, "o/tool", "package.json", R"({"name": "tool"})");
  answer_file(gh, "o/tool", "pyproject.toml", "name = \"tool\"\n");  // PyPI has no figure: 404
  answer_file(gh, "o/tool", "Cargo.toml", "name = \"tool\"\n");

  const RepoResult result =
      collect_repository(gh.runner(), curl_http_client(), settings, RepoEntry{"o/tool", 17});
  EXPECT_EQ(result.downloads, 12u);
  EXPECT_EQ(result.totals, (RepoTotals{"o/tool", 17, 12, 40, std::nullopt, 0}));
  EXPECT_EQ(result.health.name, "o/tool");
  EXPECT_EQ(result.health.stars, 17u);
  EXPECT_EQ(result.health.downloads, 12u);
  ASSERT_TRUE(result.health.latest_release.has_value());
  EXPECT_EQ(result.health.latest_release->tag, "v2");
  ASSERT_EQ(result.health.recent_runs.size(), 5u);
  EXPECT_EQ(result.health.latest_run, result.health.recent_runs.front());
  // The newest run is completed without a conclusion: only the draft release needs attention.
  EXPECT_EQ(
      result.health.issues,
      (std::vector<RepoIssue>{{"draft_release", "warn", "Latest release v2 is still a draft"}}));
  EXPECT_EQ(gh.calls().size(), 5u);

  // A repository gh knows nothing about: no release, no runs, no names, no registry request.
  const std::size_t asked = registry.requests().size();
  const RepoResult empty =
      collect_repository(gh.runner(), curl_http_client(), settings, RepoEntry{"o/empty", 0});
  EXPECT_EQ(empty.totals, (RepoTotals{"o/empty", 0, 0, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(empty.health.latest_run, std::nullopt);
  EXPECT_EQ(empty.health.issues,
            (std::vector<RepoIssue>{{"no_release", "warn", "No releases published"}}));
  EXPECT_EQ(registry.requests().size(), asked);
}

// A batch answer for `count` repositories, each with the same fields.
std::string batch_answer(std::size_t count, const Json& repository) {
  Json data = Json::object();
  for (std::size_t i = 0; i < count; ++i) data["r" + std::to_string(i)] = repository;
  return to_compact(Json{{"data", data}});
}

const Json kNoReleasesNoFiles = {{"releases", {{"totalCount", 0}, {"nodes", Json::array()}}},
                                 {"m0", nullptr},
                                 {"m1", nullptr},
                                 {"m2", nullptr}};

Json release_node(const char* tag, std::vector<int> downloads, std::size_t total_assets = 0) {
  Json assets = Json::array();
  for (int d : downloads) assets.push_back(Json{{"downloadCount", d}});
  return Json{{"tagName", tag},
              {"name", ""},
              {"publishedAt", nullptr},
              {"isDraft", true},
              {"isPrerelease", false},
              {"url", "https://github.test/o/r/releases/tag/v2"},
              {"releaseAssets",
               {{"totalCount", std::max(total_assets, downloads.size())}, {"nodes", assets}}}};
}

TEST(ReadBatchAnswerTest, LeavesUnknownWhatTheAnswerDoesNotHoldInFull) {
  const KnownFile unknown;
  const KnownFile absent{true, std::nullopt};
  ReleaseInfo v2;
  v2.tag = "v2";
  v2.draft = true;
  v2.url = "https://github.test/o/r/releases/tag/v2";
  v2.asset_count = 2;
  v2.downloads = 11;
  const ReleaseSummary summary{11, v2};
  const Json complete_releases = {
      {"totalCount", 2},
      {"nodes", Json::array({release_node("", {9}), release_node("v2", {5, 6})})}};
  const struct {
    const char* what;
    Json repository;
    std::optional<ReleaseSummary> releases;
    std::array<KnownFile, 3> files;
  } cases[] = {
      {"everything answered",
       {{"releases", complete_releases},
        {"m0", {{"text", R"({"name": "x"})"}, {"isTruncated", false}}},
        {"m1", nullptr},
        {"m2", Json::object()}},  // a folder
       summary,
       {KnownFile{true, R"({"name": "x"})"}, absent, absent}},
      {"more releases than the page",
       {{"releases", {{"totalCount", 3}, {"nodes", complete_releases["nodes"]}}},
        {"m0", {{"text", nullptr}, {"isTruncated", false}}},  // binary
        {"m1", {{"text", ""}, {"isTruncated", false}}},
        {"m2", {{"text", "name = \"x\"\n"}, {"isTruncated", true}}}},
       std::nullopt,
       {absent, absent, unknown}},
      {"more assets than the page",
       {{"releases",
         {{"totalCount", 1}, {"nodes", Json::array({release_node("v2", {5, 6}, 101)})}}}},
       std::nullopt,
       {unknown, unknown, unknown}},
      {"a count of another type",
       {{"releases", {{"totalCount", "1"}, {"nodes", Json::array({release_node("v2", {})})}}},
        {"m0", "text"}},
       std::nullopt,
       {unknown, unknown, unknown}},
      {"no repository", nullptr, std::nullopt, {unknown, unknown, unknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_batch_answer(batch_answer(1, c.repository), 1);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].releases, c.releases);
    EXPECT_EQ(read[0].manifests, c.files);
  }
  // A count of another type in one asset makes the release unknown.
  Json odd = complete_releases;
  odd["nodes"][1]["releaseAssets"]["nodes"][0]["downloadCount"] = -1;
  EXPECT_EQ(read_batch_answer(batch_answer(1, {{"releases", odd}}), 1)[0].releases, std::nullopt);

  for (const char* answer : {"", "{", R"({"data": null})", R"({"errors": [{"message": "x"}]})",
                             R"({"data": {"r1": {}}})"}) {
    SCOPED_TRACE(answer);
    const auto read = read_batch_answer(answer, 2);
    ASSERT_EQ(read.size(), 2u);
    for (const RepoPrefetch& p : read) {
      EXPECT_EQ(p.releases, std::nullopt);
      EXPECT_EQ(p.manifests, (std::array<KnownFile, 3>{}));
    }
  }
}

TEST(PrefetchRepositoriesTest, NamesReachGhOnlyAsVariablesAndOnlyInOwnerNameForm) {
  testing::RecordingGhRunner gh;
  gh.on_output({"api", "graphql"}, batch_answer(2, kNoReleasesNoFiles));
  const std::vector<RepoEntry> entries = {
      {"octo/ok.x_y-Z9", 1},
      {"octo/x\") { a: viewer { login } } #", 2},
      {"-f", 3},
      {"octo/a=b", 4},
      {"octo/$o0", 5},
      {"o-o/.dot", 6},
  };
  const auto prefetched = prefetch_repositories(gh, entries);

  ASSERT_EQ(gh.calls().size(), 1u);
  EXPECT_EQ(gh.calls()[0].args,
            (Args{"api", "graphql", "-f", "query=" + batch_query(2), "-f", "o0=octo", "-f",
                  "n0=ok.x_y-Z9", "-f", "o1=o-o", "-f", "n1=.dot"}));
  // The query is the same text whatever the names: they never become part of it.
  EXPECT_EQ(batch_query(2).find("octo"), std::string::npos);
  ASSERT_EQ(prefetched.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    const bool asked = i == 0 || i == entries.size() - 1;
    EXPECT_EQ(prefetched[i].releases.has_value(), asked);
    EXPECT_EQ(prefetched[i].manifests[0].known, asked);
  }
}

TEST(PrefetchRepositoriesTest, AFailedBatchLeavesOnlyItsOwnRepositoriesUnknown) {
  testing::RecordingGhRunner gh;
  gh.on({"api", "graphql"}, {batch_answer(kBatchSize, kNoReleasesNoFiles),
                             Error{"gh: Something went wrong while executing your query."},
                             batch_answer(5, kNoReleasesNoFiles)});
  std::vector<RepoEntry> entries;
  for (std::size_t i = 0; i < 2 * kBatchSize + 5; ++i) {
    entries.push_back(RepoEntry{"octo/r" + std::to_string(i), i});
  }
  const auto prefetched = prefetch_repositories(gh, entries);

  std::vector<std::size_t> batch_sizes;
  for (const auto& call : gh.calls()) {
    batch_sizes.push_back((call.args.size() - 4) / 4);  // "-f" o{i}=… "-f" n{i}=… each
    EXPECT_EQ(call.timeout_secs, 60u);
  }
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{kBatchSize, kBatchSize, 5}));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(prefetched[i].releases.has_value(), i < kBatchSize || i >= 2 * kBatchSize);
  }
  // No entries, no request.
  testing::RecordingGhRunner idle;
  EXPECT_TRUE(prefetch_repositories(idle, {}).empty());
  EXPECT_TRUE(idle.calls().empty());
}

TEST(CollectRepositoryTest, AsksOnlyForWhatThePrefetchLeftUnknown) {
  testing::RecordingGhRunner gh;
  gh.on_output({"api", "repos/o/r/actions/runs?per_page=5"}, "[]");
  gh.on_output({"api", "repos/o/r/contents/Cargo.toml"}, base64_of("name = \"r_rs\"\n"));
  RepoPrefetch prefetched;
  ReleaseInfo v1;
  v1.tag = "v1";
  prefetched.releases = ReleaseSummary{7, v1};
  prefetched.manifests[0] = KnownFile{true, R"({"name": "r-js"})"};
  prefetched.manifests[1] = KnownFile{true, std::nullopt};

  testing::StandInServer none;  // the registries answer 404: names only matter for requests
  none.start();
  RegistrySettings settings;
  settings.npm_base = settings.pypi_base = settings.crates_base = none.base_url();
  const RepoResult result =
      collect_repository(gh, curl_http_client(), settings, RepoEntry{"o/r", 3}, prefetched);
  EXPECT_EQ(result.downloads, 7u);
  EXPECT_EQ(result.health.latest_release, v1);
  EXPECT_EQ(gh.endpoints(), (std::vector<std::string>{"repos/o/r/actions/runs?per_page=5",
                                                      "repos/o/r/contents/Cargo.toml"}));
  std::vector<std::string> asked;
  for (const auto& r : none.requests()) asked.push_back(r.path);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"/downloads/point/last-month/r-js", "/api/v1/crates/r_rs"}));
}

}  // namespace
}  // namespace quillon
