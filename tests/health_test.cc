/*
 * Checks how a repository's latest release and its runs become issues, and how the results of many
 * repositories become flat JSON rows. Small builders fill records with just the fields a case
 * needs. evaluate_health is tried on a table of release and run combinations, while flatten_health
 * is given repositories out of order, so that the expected rows show its sorting, its row limits
 * and where it writes null. The tests share no state, so they can run in any order.
 */
#include "quillon/health.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// Leaving `published` out gives a release without a date, which the row tests need for the one
// that must sort last.
ReleaseInfo release(std::string tag, bool draft, std::uint64_t assets,
                    std::optional<std::string> published = std::nullopt) {
  ReleaseInfo r;
  r.tag = std::move(tag);
  r.draft = draft;
  r.asset_count = assets;
  r.published_at = std::move(published);
  return r;
}

// The branch and url stay unset, so rows built from these runs have a null branch. `id` matters
// just to the build row test, hence its default.
WorkflowRunInfo run(std::string name, std::string status,
                    std::optional<std::string> conclusion = std::nullopt,
                    std::optional<std::string> created = std::nullopt, std::uint64_t id = 1) {
  WorkflowRunInfo r;
  r.id = id;
  r.name = std::move(name);
  r.status = std::move(status);
  r.conclusion = std::move(conclusion);
  r.created_at = std::move(created);
  return r;
}

// The release rule yields at most one item: a draft with 0 assets gets draft_release and not
// no_assets as well. The run rule looks at the first run in the vector; in the last case neither
// run has a date, so position alone makes the success the newest and hides the failure behind it.
// Status and conclusion are compared and shown in lower case, so "IN_PROGRESS" reads "CI is
// in_progress".
TEST(EvaluateHealthTest, ReleaseRuleThenNewestRunRule) {
  const struct {
    const char* what;
    std::optional<ReleaseInfo> latest;
    std::vector<WorkflowRunInfo> runs;
    std::vector<RepoIssue> issues;
  } cases[] = {
      {"no release, no runs", std::nullopt, {}, {{"no_release", "warn", "No releases published"}}},
      {"draft without assets gets only the draft item",
       release("v1.0", true, 0),
       {},
       {{"draft_release", "warn", "Latest release v1.0 is still a draft"}}},
      {"published without assets",
       release("v2", false, 0),
       {},
       {{"no_assets", "error", "Latest release v2 has no assets"}}},
      {"pending run; conclusion not looked at",
       release("v2", false, 3),
       {run("CI", "IN_PROGRESS", "failure")},
       {{"ci_pending", "info", "CI is in_progress"}}},
      {"failed run, conclusion lower-cased",
       release("v2", false, 3),
       {run("CI", "completed", "Failure")},
       {{"ci_failed", "error", "CI ended with failure"}}},
      {"both items, release first",
       std::nullopt,
       {run("Build", "completed", "timed_out")},
       {{"no_release", "warn", "No releases published"},
        {"ci_failed", "error", "Build ended with timed_out"}}},
      {"completed without conclusion", release("v2", false, 3), {run("CI", "completed")}, {}},
      {"success", release("v2", false, 3), {run("CI", "completed", "success")}, {}},
      {"an older failed run is never looked at",
       release("v2", false, 3),
       {run("CI", "completed", "success"), run("CI", "completed", "failure")},
       {}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all of them fail at the same line.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(evaluate_health(c.latest, c.runs), c.issues);
  }
}

RepoHealth repo(std::string name, std::vector<RepoIssue> issues) {
  RepoHealth h;
  h.name = std::move(name);
  h.issues = std::move(issues);
  return h;
}

// Severity is ranked, not sorted as text: alphabetically "info" would come before "warn", yet c's
// warning must precede b's info item. The two errors of repository a keep the order in which they
// were listed.
TEST(FlattenHealthTest, IssueRowsSortBySeverityThenRepoKeepingProductionOrder) {
  RepoHealth b = repo("b", {{"ci_pending", "info", "CI is queued"}});
  RepoHealth a = repo("a", {{"no_assets", "error", "first"}, {"ci_failed", "error", "second"}});
  a.latest_release = release("v1", false, 0);
  a.latest_release->url = "https://example.test/r";
  RepoHealth c = repo("c", {{"no_release", "warn", "No releases published"}});
  c.latest_run = run("CI", "completed", "failure");
  c.latest_run->url = "https://example.test/run";

  const HealthRows rows = flatten_health({b, a, c});
  // Stops the test here if rows are lacking, because the lines below index up to 3.
  ASSERT_EQ(rows.issues.size(), 4u);
  EXPECT_EQ(rows.issues[0]["message"], "first");
  EXPECT_EQ(rows.issues[1]["message"], "second");
  EXPECT_EQ(rows.issues[2]["repo"], "c");
  EXPECT_EQ(rows.issues[3]["repo"], "b");

  // A release but no run: the release fields are filled, the four run fields are null.
  EXPECT_EQ(rows.issues[0], (Json{{"repo", "a"},
                                  {"kind", "no_assets"},
                                  {"severity", "error"},
                                  {"message", "first"},
                                  {"releaseTag", "v1"},
                                  {"releaseUrl", "https://example.test/r"},
                                  {"runUrl", nullptr},
                                  {"runName", nullptr},
                                  {"runConclusion", nullptr},
                                  {"runStatus", nullptr}}));
  // The mirror image of the row above: c has a run but no release, so the release fields are null
  // and the run fields are filled.
  EXPECT_EQ(rows.issues[2]["releaseTag"], nullptr);
  EXPECT_EQ(rows.issues[2]["runUrl"], "https://example.test/run");
  EXPECT_EQ(rows.issues[2]["runConclusion"], "failure");
}

// Nine repositories with five runs each, plus one undated run, go in oldest first and must come
// out newest first and cut to the limit.
TEST(FlattenHealthTest, BuildAndReleaseRowsAreNewestFirstAndCapped) {
  std::vector<RepoHealth> repos;
  for (int r = 0; r < 9; ++r) {
    RepoHealth h = repo("repo" + std::to_string(r), {});
    for (int k = 0; k < 5; ++k) {
      // Day r*5+k, so that the rows arrive oldest repository first.
      char day[32];
      // The zero padding keeps text order equal to date order: r = 0 gives day 01 and r = 8 gives
      // day 25.
      std::snprintf(day, sizeof day, "2024-01-%02dT00:00:00Z", r * 3 + 1);
      // Appending k makes the five dates of one repository differ and rise with k, so the sort has
      // no ties: r = 8, k = 4 is the newest, with id 8*5+4 = 44.
      h.recent_runs.push_back(run("CI", "completed", "success",
                                  std::string(day) + std::to_string(k),
                                  static_cast<std::uint64_t>(r * 5 + k)));
    }
    // One release per repository; the first one has no date and must sort last.
    h.latest_release = release(
        "v" + std::to_string(r), false, 1,
        r == 0 ? std::nullopt : std::optional<std::string>("2024-02-0" + std::to_string(r)));
    repos.push_back(std::move(h));
  }
  RepoHealth no_date_run = repo("undated", {});
  no_date_run.recent_runs.push_back(run("CI", "queued"));
  // Put in front so that the undated run arrives first and can reach the end only by being sorted
  // there.
  repos.insert(repos.begin(), no_date_run);

  const HealthRows rows = flatten_health(repos);
  ASSERT_EQ(rows.builds.size(), kMaxBuildRows);  // 46 runs, the 40 newest kept
  EXPECT_EQ(rows.builds.front()["id"], 44);
  EXPECT_EQ(rows.builds.back()["repo"], "repo1");  // repo0's runs and the undated one fall off
  for (std::size_t i = 1; i < rows.builds.size(); ++i) {
    // Reading createdAt as a string would throw on null, so this loop also relies on the undated
    // run having been cut off.
    EXPECT_GE(rows.builds[i - 1]["createdAt"].get<std::string>(),
              rows.builds[i]["createdAt"].get<std::string>());
  }
  EXPECT_EQ(rows.builds.front()["conclusion"], "success");
  EXPECT_EQ(rows.builds.front()["branch"], nullptr);

  ASSERT_EQ(rows.releases.size(), 9u);
  EXPECT_EQ(rows.releases.front()["tag"], "v8");
  EXPECT_EQ(rows.releases.back()["tag"], "v0");
  EXPECT_EQ(rows.releases.back()["publishedAt"], nullptr);
  EXPECT_EQ(rows.releases.front()["assetCount"], 1);
  EXPECT_EQ(rows.releases.front()["draft"], false);
}

TEST(FlattenHealthTest, ReleaseRowsAreCapped) {
  std::vector<RepoHealth> repos;
  for (int r = 0; r < 45; ++r) {
    RepoHealth h = repo("r" + std::to_string(r), {});
    // Starting at 10 keeps the number at two digits, 10 to 54, so text order follows r. Of 45
    // releases the 40 newest stay, r44 down to r5.
    h.latest_release = release("v", false, 1, "2024-03-" + std::to_string(10 + r));
    repos.push_back(std::move(h));
  }
  const HealthRows rows = flatten_health(repos);
  ASSERT_EQ(rows.releases.size(), kMaxReleaseRows);
  EXPECT_EQ(rows.releases.front()["repo"], "r44");
  EXPECT_EQ(rows.releases.back()["repo"], "r5");
}

}  // namespace
}  // namespace quillon
