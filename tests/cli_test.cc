/*
 * Calls the command line's entry point in the test process and checks exit status, output and
 * error text together. The cases go through run_quillon, which fixes the clock to 2024-06-30 so
 * that ranges and day windows come out as exact dates. They cover the dashboard document, the
 * reading of its range, the usage errors and the version line.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quillon/json_text.h"
#include "quillon/version.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::day_ms;
using testing::TempDir;

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// The clock is a temporary that lives only until run_cli returns, so nothing started by the call
// may hold on to it.
CliRun run_quillon(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = run_cli(args, out, err, ManualClock(day_ms("2024-06-30", 15)));
  return {status, out.str(), err.str()};
}

TEST(CliTest, DashboardPrintsTheDocumentOfAStoredPortfolio) {
  TempDir dir;
  // The command works on a copy, so a run can never alter the shared fixture.
  fs::copy(testing::fixture("portfolio"), dir.path(), fs::copy_options::recursive);
  const CliRun r = run_quillon({"--data-dir", dir.path().string(), "dashboard", "--range", "all"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = parse_generic_json(r.out);
  ASSERT_TRUE(doc) << doc.message();
  // Parsing and printing again must give the same bytes, which shows that standard output holds
  // the indented document and one newline and nothing else.
  EXPECT_EQ(r.out, to_pretty(*doc) + "\n");

  const Json& d = *doc;
  EXPECT_EQ(d["meta"]["snapshotCount"], 2);  // the corrupt day file is passed over
  EXPECT_EQ(d["meta"]["rangeStart"], "2024-06-20");
  EXPECT_EQ(d["meta"]["hasStarHistory"], true);
  EXPECT_EQ(d["metrics"]["totalStars"], 54);
  EXPECT_EQ(d["metrics"]["stars7d"], 2);
  EXPECT_EQ(d["metrics"]["downloads7d"], 103);  // over the 2024-06-20 baseline
  EXPECT_EQ(d["metrics"]["npmDownloads"], 300);
  EXPECT_EQ(d["metrics"]["views14d"], 200);
  // From 2024-06-20 to the clock's 2024-06-30, both included, is eleven days.
  EXPECT_EQ(d["series"]["starsCumulative"].size(), 11u);
  EXPECT_EQ(d["series"]["starsCumulative"][0]["value"], 33);
  EXPECT_EQ(d["series"]["downloadsDaily"][9]["value"], 103);
  EXPECT_EQ(d["series"]["traffic"]["referrers"][0]["referrer"], "news.example.com");
  EXPECT_EQ(d["repos"][1]["crateDownloads"], 2);
  EXPECT_EQ(d["health"]["issueCount"], 1);
}

TEST(CliTest, RangeIsANumberOfDaysOrAll) {
  TempDir dir;
  // The start is the clock's day less the range: 2024-06-30 minus 7 is 2024-06-23, and minus 90 is
  // 2024-04-01. With an empty folder "all" has no first day to start from and gives the same start
  // as 90.
  const struct {
    const char* range;
    const char* start;
  } cases[] = {{"7", "2024-06-23"}, {"90", "2024-04-01"}, {"all", "2024-04-01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const CliRun r =
        run_quillon({"dashboard", "--range", c.range, "--data-dir", dir.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parse_generic_json(r.out)->at("meta")["rangeStart"], c.start);
  }
}

TEST(CliTest, BadOptionsGetUsageAndStatusTwo) {
  // A range that is not a number of days from 1 up, nor "all", would read as 30 days.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--data-dir"},
      {"frobnicate"},
      {"dashboard", "--range"},
      {"dashboard", "--bogus"},
      {"dashboard", "--range", "abc"},
      {"dashboard", "--range", "0"},
      {"dashboard", "--range", "-3"},
      {"dashboard", "--range", "7d"},
      {"dashboard", "--range", "99999999999999999999"},
      {"dashboard", "--range", ""},
      {"--version", "dashboard"}};
  // The twenty nines exceed what 64 bits can hold and must be refused, not wrapped or cut to some
  // other range. "--version" is accepted only on its own.
  for (const auto& args : cases) {
    const CliRun r = run_quillon(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: quillon"), std::string::npos);
    // Usage goes to the error stream alone, so a script reading standard output never takes it for
    // a document.
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(CliTest, VersionNamesTheBuiltVersion) {
  const CliRun r = run_quillon({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("quillon ") + kVersion + "\n");
  EXPECT_TRUE(r.err.empty());
}

}  // namespace
}  // namespace quillon
