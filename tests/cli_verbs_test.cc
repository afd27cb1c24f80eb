#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "cli.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::day_ms;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

CliRun run(const std::vector<std::string>& args, const Clock& clock) {
  std::ostringstream out, err;
  const int status = run_cli(args, out, err, clock);
  return {status, out.str(), err.str()};
}

TEST(CliVerbsTest, DemoSeedTimingsAndDemoClear) {
  TempDir dir;
  const std::string d = dir.path().string();
  const ManualClock clock(day_ms("2024-03-15"));
  write_text(settings_file_path(dir.path()), R"({"opacity": 0.8})");
  ASSERT_TRUE(record_timing(dir.path(), "auth", 100, {}, clock));

  CliRun r = run({"--data-dir", d, "demo", "seed"}, clock);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Sample data written: 30 snapshots, 5 star histories\n");
  EXPECT_TRUE(load_settings(dir.path()).demo_mode);
  EXPECT_EQ(load_snapshots(dir.path()).size(), 30u);

  r = run({"--data-dir", d, "timings"}, clock);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, to_compact(timing_summary(dir.path())) + "\n");
  EXPECT_NE(r.out.find("\"authAvgMs\":100"), std::string::npos) << r.out;

  r = run({"--data-dir", d, "demo", "clear"}, clock);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Sample data removed\n");
  const AppSettings settings = load_settings(dir.path());
  EXPECT_FALSE(settings.demo_mode);
  EXPECT_EQ(settings.timings.size(), 1u);
  EXPECT_TRUE(load_snapshots(dir.path()).empty());
  EXPECT_EQ(read_settings_object(dir.path()).value()["opacity"], 0.8);
}

TEST(CliVerbsTest, RefusedSeedingFailsWithTheReasonAndLeavesTheSettings) {
  TempDir dir;
  const ManualClock clock(day_ms("2024-03-15"));
  ASSERT_TRUE(save_snapshot(dir.path(), {RepoTotals{"octo/tool", 1, 2, {}, {}, {}}}, 1, 2, clock));
  const CliRun r = run({"--data-dir", dir.path().string(), "demo", "seed"}, clock);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("real snapshots exist"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(settings_file_path(dir.path())));
}

TEST(CliVerbsTest, MisusedVerbsAreUsageErrors) {
  TempDir dir;
  const std::string d = dir.path().string();
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--data-dir", d, "demo"},
                                             {"--data-dir", d, "demo", "seeds"},
                                             {"--data-dir", d, "demo", "seed", "now"},
                                             {"--data-dir", d, "timings", "all"}}) {
    const CliRun r = run(args, system_clock());
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CliVerbsTest, WithoutDataDirUsesTheUsersApplicationDataFolder) {
  TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  const CliRun r = run({"demo", "seed"}, ManualClock(day_ms("2024-03-15")));
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(load_snapshots(dir / "dev.quillon.Quillon").size(), 30u);
}

}  // namespace
}  // namespace quillon
