// `quillon fetch` with the real GitHub CLI against a stand-in GitHub on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "cli.h"
#include "quillon/fetch_lock.h"
#include "quillon/gh_runner.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "quillon/traffic.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::StandInGitHub;

// Builds one day of a traffic list with the timestamp at midnight UTC: day("2024-05-02", 5, 2)
// carries "2024-05-02T00:00:00Z". The date half turns up again in the names of the stored traffic
// files.
Json day(const char* date, int count, int uniques) {
  return Json{
      {"timestamp", std::string(date) + "T00:00:00Z"}, {"count", count}, {"uniques", uniques}};
}

// Gives each test its own server and its own empty data folder, so nothing one fetch stores can be
// seen by another test.
class CliFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so on a machine without gh nothing
    // below is reported as a failure.
    if (!locate_gh()) GTEST_SKIP() << "the GitHub CLI is not installed (scripts/install-deps)";
    github_.repositories = Json::array({{{"nameWithOwner", "octo/alpha"},
                                         {"stargazerCount", 42},
                                         {"updatedAt", "2024-01-01T00:00:00Z"}}});
    github_.add_json("/repos/octo/alpha/releases",
                     Json::array({{{"tag_name", "v1.0.0"},
                                   {"name", "v1.0.0"},
                                   {"published_at", "2024-05-01T00:00:00Z"},
                                   {"draft", false},
                                   {"prerelease", false},
                                   {"html_url", "https://github.test/octo/alpha/releases/v1.0.0"},
                                   {"assets", Json::array({{{"download_count", 7}}})}}}));
    github_.add_json("/repos/octo/alpha/actions/runs",
                     Json{{"total_count", 0}, {"workflow_runs", Json::array()}});
    github_.add_json(
        "/repos/octo/alpha/traffic/views",
        Json{{"count", 5}, {"uniques", 2}, {"views", Json::array({day("2024-05-02", 5, 2)})}});
    github_.add_json(
        "/repos/octo/alpha/traffic/clones",
        Json{{"count", 1}, {"uniques", 1}, {"clones", Json::array({day("2024-05-03", 1, 1)})}});
    github_.add_json("/repos/octo/alpha/traffic/popular/referrers", Json::array());
    github_.add_json("/repos/octo/alpha/traffic/popular/paths", Json::array());
    github_.add_json(
        "/rate_limit",
        Json{{"resources",
              {{"core", {{"limit", 5000}, {"remaining", 4210}, {"reset", 1719752400}}}}}});
    github_.start();
    github_.point_gh_here();
  }

  StandInGitHub github_;
  testing::TempDir dir_;
};

TEST_F(CliFetchTest, LeavesSnapshotHealthTrafficAndSettings) {
  std::ostringstream out, err;
  const int status = run_cli({"--data-dir", dir_.path().string(), "fetch"}, out, err);
  ASSERT_EQ(status, 0) << err.str() << out.str();
  // Not a terminal: one line per step.
  EXPECT_NE(out.str().find("Authenticated as octo\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Traffic: octo/alpha (1/1)\n"), std::string::npos);
  EXPECT_NE(out.str().find("Fetched 1 repositories"), std::string::npos);
  // The budget left, its reset in local time.
  const std::size_t budget = out.str().find("\nAPI 4,210/5,000, resets ");
  EXPECT_NE(budget, std::string::npos) << out.str();
  // The text searched for is 25 characters long, its leading newline included. A line end at
  // offset 30 therefore leaves exactly five characters for the time, as in 14:05, and the check
  // holds in whatever time zone the test runs.
  EXPECT_EQ(out.str().find('\n', budget + 1), budget + 30) << out.str();

  const auto snapshots = load_snapshots(dir_.path());
  ASSERT_EQ(snapshots.size(), 1u);
  // 42 is the stargazerCount of the one listed repository, and 7 the download_count of its only
  // release asset.
  EXPECT_EQ(snapshots[0].totals.stars, 42u);
  EXPECT_EQ(snapshots[0].totals.downloads, 7u);
  const auto health = load_health(dir_.path());
  ASSERT_TRUE(health.has_value());
  ASSERT_EQ(health->repos.size(), 1u);
  EXPECT_EQ(health->repos[0].name, "octo/alpha");
  ASSERT_TRUE(health->repos[0].latest_release.has_value());
  EXPECT_EQ(health->repos[0].latest_release->tag, "v1.0.0");
  // Releases and manifests came in the one batched request, none of them on their own.
  EXPECT_EQ(github_.repository_query_variables().size(), 1u);
  for (const auto& r : github_.server().requests()) {
    EXPECT_EQ(r.path.find("/releases"), std::string::npos) << r.path;
    EXPECT_EQ(r.path.find("/contents/"), std::string::npos) << r.path;
  }
  // gh signed in, listed and sent the batch; the REST reads went out from the program itself,
  // with gh's token.
  int by_program = 0;
  for (const auto& r : github_.server().requests()) {
    const auto agent = r.headers.find("User-Agent");
    // rfind with start position 0 can match only at the very beginning, so this tests for a
    // prefix. A request without the header counts as not ours.
    const bool ours = agent != r.headers.end() && agent->second.rfind("quillon/", 0) == 0;
    by_program += ours;
    // The comparison works both ways: gh making one of the REST reads fails it, and so does the
    // program sending the sign-in or the batch itself.
    EXPECT_EQ(ours, r.path != "/api/v3/user" && r.path != "/api/graphql") << r.path;
  }
  EXPECT_EQ(by_program, 7);  // runs, four traffic lists, the budget before and after
  EXPECT_TRUE(fs::is_regular_file(dir_ / "traffic" / "octo--alpha--2024-05-02.json"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "traffic" / "octo--alpha--2024-05-03.json"));
  const AppSettings settings = load_settings(dir_.path());
  // The settings carry the same instant as the snapshot rather than a later reading of the clock.
  EXPECT_EQ(settings.last_fetch_at, snapshots[0].timestamp);
  EXPECT_TRUE(settings.onboarding_complete);
  // The run leaves two samples, and its own total comes last.
  ASSERT_EQ(settings.timings.size(), 2u);
  EXPECT_EQ(settings.timings[1].kind, "fetch");
  const std::string log = testing::read_text(dir_ / "logs" / "quillon.log");
  EXPECT_NE(log.find("runFetch done"), std::string::npos);
  EXPECT_NE(log.find("GitHub requests go straight to https://127.0.0.1:"), std::string::npos);
  // The log may say where requests go, but must never contain the token they are sent with.
  EXPECT_EQ(log.find("stand-in-token"), std::string::npos);
}

TEST_F(CliFetchTest, AFailedSaveExitsOneWithTheStoresMessage) {
  // A folder where the day's snapshot belongs.
  fs::create_directories(dir_ / "snapshots" / "2024-06-30.json" / "x");
  // The clock is fixed to the day of the blocking folder. On any other day the snapshot would get
  // another file name and the save would not meet the obstacle.
  const ManualClock clock(testing::day_ms("2024-06-30"));
  std::ostringstream out, err;
  const int status = run_cli({"--data-dir", dir_.path().string(), "fetch"}, out, err, clock);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(err.str().starts_with("quillon: ")) << err.str();
  // Longer than the bare prefix and newline, so some reason must stand between them.
  EXPECT_GT(err.str().size(), std::string("quillon: \n").size());
  EXPECT_TRUE(load_snapshots(dir_.path()).empty());
  // The traffic days are stored even though the snapshot could not be, so a failed save does not
  // cost the traffic already collected.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "traffic" / "octo--alpha--2024-05-02.json"));
}

TEST_F(CliFetchTest, AnotherProcessHoldingTheFolderGetsStatus75AndAKilledHolderLeavesNoLock) {
  // The holder: another process that takes the data folder's fetch lock as a fetch does and
  // keeps it until it is killed.
  int ready[2];
  // The pipe orders the two processes: the parent blocks on it until the child has tried for the
  // lock. Without it the parent's fetch could start first and succeed.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child must never leave this block, or it would carry on with the rest of the test and the
  // fixture's teardown beside its parent.
  if (holder == 0) {
    ::close(ready[0]);
    // The attempt stays in scope throughout the endless pause below, so the lock is held until the
    // process dies.
    FetchLockAttempt held = try_lock_fetch(dir_.path());
    const char state = held.outcome == FetchLockAttempt::Outcome::kAcquired ? 'y' : 'n';
    (void)!::write(ready[1], &state, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char state = 0;
  // The parent has closed its own write end by now, so a child that died early gives end of file
  // and a result of 0 instead of a read that never returns.
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(state, 'y');

  std::ostringstream out, err;
  EXPECT_EQ(run_cli({"--data-dir", dir_.path().string(), "fetch"}, out, err), 75);
  // The message names the holder by its process number, so the user can tell which process to wait
  // for.
  EXPECT_EQ(err.str(), "quillon: Fetch already in progress in another Quillon process (process " +
                           std::to_string(holder) + ")\n");
  EXPECT_TRUE(load_snapshots(dir_.path()).empty()) << "the refused fetch collected nothing";

  // SIGKILL cannot be caught, so the holder gets no chance to release anything; the lock has to
  // vanish with the process.
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  // kill returns without waiting for the process to end. Only after waitpid is the holder
  // certainly gone, and a fetch started sooner could still be refused.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  std::ostringstream out2, err2;
  EXPECT_EQ(run_cli({"--data-dir", dir_.path().string(), "fetch"}, out2, err2), 0) << err2.str();
  EXPECT_EQ(load_snapshots(dir_.path()).size(), 1u);
}

}  // namespace
}  // namespace quillon
