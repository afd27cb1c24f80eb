/*
 * Runs the command line verbs inside the test process and checks what a user or a script would
 * see: exit status, standard output, standard error and the files left in the data folder. Each
 * test makes a temporary folder, usually fills it through `demo seed` or the store functions,
 * calls run with a clock and then reads the folder back with the same store functions the program
 * uses. Three statuses are told apart: 0 for success, 1 for a request that was understood but
 * failed, 2 for wrong usage. Most tests use a fixed clock, since the sample data and the date
 * ranges depend on today. The export tests also compare the printed tables with ones computed
 * separately.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <sstream>

#include "cli.h"
#include "dashboard_oracle.h"
#include "quillon/analytics.h"
#include "quillon/archive.h"
#include "quillon/dates.h"
#include "quillon/demo.h"
#include "quillon/export.h"
#include "quillon/process.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "quillon/traffic.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::day_ms;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// What one call left behind. The two streams are kept apart so that a test can require a failure
// to print nothing on standard output, where a script would read data.
struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// The arguments start after the program name. The output goes to string streams, so no process is
// started and a clock can be handed in.
CliRun run(const std::vector<std::string>& args, const Clock& clock) {
  std::ostringstream out, err;
  const int status = run_cli(args, out, err, clock);
  return {status, out.str(), err.str()};
}

// The user's own settings, an opacity and one timing, are written before the seeding. Seeding and
// clearing both change the settings file, and neither may drop what it does not own.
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
  // The timings are printed as compact JSON with one newline added. A single recorded timing of
  // 100 ms makes the average 100.
  EXPECT_EQ(r.out, to_compact(timing_summary(dir.path())) + "\n");
  EXPECT_NE(r.out.find("\"authAvgMs\":100"), std::string::npos) << r.out;

  r = run({"--data-dir", d, "demo", "clear"}, clock);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Sample data removed\n");
  // Clearing must switch demo mode off by editing the file, not by deleting it: the timing and the
  // opacity have to be there still.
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
  // No settings file existed before, so its absence shows that the refusal came before demo mode
  // was written.
  EXPECT_FALSE(fs::exists(settings_file_path(dir.path())));
}

// A missing word, an unknown word and a surplus word are all refused. "demo seed now" matters
// most, because a parser that ignored the rest would write sample data.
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
  // The arguments must be checked before anything is written, so the folder is still empty after
  // all the calls.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

#ifndef _WIN32
// On Windows the folder comes from the known-folder query, which no variable moves.
TEST(CliVerbsTest, WithoutDataDirUsesTheUsersApplicationDataFolder) {
  TempDir dir;
  // Pointing XDG_DATA_HOME at the temporary folder keeps the test away from the real data of
  // whoever runs it, and makes the expected place known.
  const testing::ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
  const CliRun r = run({"demo", "seed"}, ManualClock(day_ms("2024-03-15")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(load_snapshots(dir / "dev.quillon.Quillon").size(), 30u);
}
#endif

// The name mixes an accented Latin letter, a space and two Japanese characters, so reading the
// argument in a narrower encoding would produce a different folder. Writing and reading are both
// tried, as each has to turn the text into a path.
TEST(CliVerbsTest, AFolderNamedInUtf8IsTheFolderUsed) {
  TempDir dir;
  const fs::path named = dir.path() / fs::path(u8"Zo\u00eb \u65e5\u672c");
  const std::string utf8 = path_text(named);
  const ManualClock clock(day_ms("2024-03-15"));
  CliRun r = run({"--data-dir", utf8, "demo", "seed"}, clock);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(load_snapshots(named).size(), 30u);
  r = run({"--data-dir", utf8, "dashboard"}, clock);
  ASSERT_EQ(r.status, 0) << r.err;
  // The dashboard is printed with a space after the colon, unlike the compact output of timings,
  // so the search text must contain it.
  EXPECT_NE(r.out.find("\"snapshotCount\": 30"), std::string::npos);
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(dir.path())) entries.push_back(entry.path());
  // Finding the data again is not enough: if both verbs garbled the name in the same way they
  // would agree with each other. The parent folder must hold exactly the one folder asked for.
  EXPECT_EQ(entries, std::vector<fs::path>{named}) << "no second, garbled folder";
}

// The status is 1 and not 2, since the words are right and only the folder is absent. A mistyped
// path must not turn into a new empty folder, which would look like lost data.
TEST(CliVerbsTest, ReadingVerbsReportAMissingFolderAndCreateNothing) {
  TempDir dir;
  const fs::path missing = dir / "mistyped";
  for (const auto& verb : std::vector<std::vector<std::string>>{{"dashboard"},
                                                                {"dashboard", "--range", "all"},
                                                                {"timings"},
                                                                {"demo", "clear"},
                                                                {"export", "--what", "stars"}}) {
    SCOPED_TRACE(verb.front());
    // Global options come first, so the folder is placed before the words of the verb.
    std::vector<std::string> args{"--data-dir", path_text(missing)};
    args.insert(args.end(), verb.begin(), verb.end());
    const CliRun r = run(args, system_clock());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillon: no data folder at " + path_text(missing) +
                         "; run `quillon fetch` or `demo seed` first\n");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A clock past the last day a document can show fails the reading verbs with a message naming
// its day, and prints no document.
TEST(CliVerbsTest, AClockPastYear9999FailsTheDocumentVerbs) {
  TempDir dir;
  const ManualClock seeded(day_ms("2024-03-15"));
  // The folder is seeded with an ordinary clock first; otherwise the verbs would fail for want of
  // a data folder and never get as far as the date.
  ASSERT_EQ(run({"--data-dir", path_text(dir.path()), "demo", "seed"}, seeded).status, 0);
  // The day after 9999-12-31, in milliseconds, is the first moment whose year needs five digits.
  const ManualClock far((*parse_day("9999-12-31") + 1) * kMsPerDay);
  for (const auto& verb : std::vector<std::vector<std::string>>{
           {"dashboard", "--range", "all"}, {"export", "--what", "stars", "--range", "7"}}) {
    SCOPED_TRACE(verb.front());
    std::vector<std::string> args{"--data-dir", path_text(dir.path())};
    args.insert(args.end(), verb.begin(), verb.end());
    const CliRun r = run(args, far);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the text and leaves its ending open.
    EXPECT_EQ(r.err.rfind("quillon: the clock says today is 10000-01-01", 0), 0u) << r.err;
  }
}

// The health file is saved after the seeding, so at the time of the clearing it holds the user's
// own item. A clear that deleted the file by name alone would lose it, while the sample snapshots
// still have to go.
TEST(CliVerbsTest, DemoClearKeepsTheUsersHealthFile) {
  TempDir dir;
  const ManualClock clock(day_ms("2024-03-15"));
  ASSERT_TRUE(run({"--data-dir", path_text(dir.path()), "demo", "seed"}, clock).status == 0);
  HealthSnapshot real;
  real.issues.push_back(Json{{"repo", "octo/tool"}, {"kind", "ci_failed"}});
  ASSERT_TRUE(save_health(dir.path(), real));
  const CliRun r = run({"--data-dir", path_text(dir.path()), "demo", "clear"}, clock);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(load_health(dir.path()), real);
  EXPECT_TRUE(load_snapshots(dir.path()).empty());
}

TEST(CliVerbsTest, DemoClearThatFailsSaysWhatStayedAndExitsOne) {
  TempDir dir;
  const ManualClock clock(day_ms("2024-03-15"));
  ASSERT_EQ(run({"--data-dir", path_text(dir.path()), "demo", "seed"}, clock).status, 0);
  // Not removable as a file, whoever runs the test.
  write_text(dir / kStarHistoryDir / "demo-user--stuck.json" / "inside", "x");
  const CliRun r = run({"--data-dir", path_text(dir.path()), "demo", "clear"}, clock);
  // Part of the sample is still there, so the verb must not claim success: it prints no "removed"
  // line and names the file that stayed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("could not remove"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("demo-user--stuck.json"), std::string::npos) << r.err;
}

#ifndef _WIN32
TEST(CliVerbsTest, DemoClearInAReadOnlyFolderFails) {
  // Root may write regardless of the permission bits, so the clearing would succeed and the test
  // would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  const ManualClock clock(day_ms("2024-03-15"));
  ASSERT_EQ(run({"--data-dir", path_text(dir.path()), "demo", "seed"}, clock).status, 0);
  // Removing a file needs write permission on the folder that holds it, not on the file. The empty
  // name stands for the data folder itself, which is locked along with the two folders below it.
  for (const char* folder : {"", kSnapshotsDir, kStarHistoryDir}) {
    fs::permissions(dir / folder, fs::perms::owner_write, fs::perm_options::remove);
  }
  const CliRun r = run({"--data-dir", path_text(dir.path()), "demo", "clear"}, clock);
  // The permissions are given back before the checks, so that the temporary folder can be deleted
  // whatever the checks find.
  for (const char* folder : {"", kSnapshotsDir, kStarHistoryDir}) {
    fs::permissions(dir / folder, fs::perms::owner_write, fs::perm_options::add);
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("could not remove"), std::string::npos) << r.err;
  EXPECT_EQ(load_snapshots(dir.path()).size(), 30u);
}
#endif

// Seeding from the command line sets a mark that the sample stays until it is dismissed. Clearing
// must take the mark away along with the data.
TEST(CliVerbsTest, CommandLineSampleIsMarkedToStay) {
  TempDir dir;
  const ManualClock clock(day_ms("2024-03-15"));
  ASSERT_EQ(run({"--data-dir", path_text(dir.path()), "demo", "seed"}, clock).status, 0);
  EXPECT_TRUE(demo_kept_until_dismissed(dir.path()));
  ASSERT_EQ(run({"--data-dir", path_text(dir.path()), "demo", "clear"}, clock).status, 0);
  EXPECT_FALSE(demo_kept_until_dismissed(dir.path()));
}

// A data folder with a repository whose name and referrer need quoting in CSV (the name within
// what GitHub and every system's file names allow).
void seed_export_data(const fs::path& dir, const Clock& clock) {
  ASSERT_TRUE(
      save_snapshot(dir, {RepoTotals{"octo/say hi, all", 3, 40, {}, {}, {}}}, 3, 40, clock));
  TrafficSnapshot day;
  day.repo = "octo/say hi, all";
  day.date = format_day(clock.now_ms());
  day.views = 7;
  day.referrers = {ReferrerEntry{"news, \"daily\"", 4, 3}};
  ASSERT_TRUE(save_traffic_day(dir, day));
}

// Three parts: the exact bytes of one table, then each table in both formats and two ranges
// against export_data_text, then writing to a file.
TEST(CliVerbsTest, ExportPrintsOrWritesTheTableAskedFor) {
  TempDir dir;
  const ManualClock clock(day_ms("2024-03-15"));
  seed_export_data(dir.path(), clock);
  const std::string d = path_text(dir.path());

  CliRun r = run({"--data-dir", d, "export", "--what", "referrers"}, clock);
  EXPECT_EQ(r.status, 0) << r.err;
  // A field with a comma is put in quotes, and a quote inside it is doubled: news, "daily" becomes
  // "news, ""daily""". Plain fields stay bare and each line ends in CR LF.
  EXPECT_EQ(r.out,
            "date,repository,referrer,count,uniques\r\n"
            "2024-03-15,\"octo/say hi, all\",\"news, \"\"daily\"\"\",4,3\r\n");

  for (const std::string what :
       {"snapshots", "stars", "downloads", "traffic", "referrers", "paths", "health"}) {
    for (const std::string format : {"csv", "json"}) {
      for (const std::string range : {"7", "all"}) {
        SCOPED_TRACE(what + " " + format + " " + range);
        r = run({"--data-dir", d, "export", "--what", what, "--format", format, "--range", range},
                clock);
        EXPECT_EQ(r.status, 0) << r.err;
        // A range is a JSON number, except for the word "all". The text "7" from the command line
        // must therefore reach the export as the number 7.
        const Json range_value = range == "all" ? Json("all") : Json(7);
        const std::string text = export_data_text(dir.path(), *export_what_from(what), range_value,
                                                  *export_format_from(format), clock.now_ms());
        // JSON text gets a newline when it is printed. A CSV table already ends its last line, and
        // another newline would add an empty row.
        EXPECT_EQ(r.out, format == "json" ? text + "\n" : text);
        // This guards against both sides being empty or of the wrong kind: JSON opens with a
        // bracket, the header of the health table starts with r and the headers of the other
        // tables with d.
        EXPECT_EQ(r.out.substr(0, 1), format == "json" ? "[" : what == "health" ? "r" : "d");
      }
    }
  }

  // A file is replaced whole; the program says where it went.
  const fs::path out = dir / "exports" / "traffic.json";
  // The old file is far longer than the new one. If the export wrote over its start without
  // replacing it, the remaining x characters would make the JSON below unreadable.
  write_text(out, std::string(100000, 'x'));
  r = run(
      {"--data-dir", d, "export", "--what", "traffic", "--format", "json", "--out", path_text(out)},
      clock);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Exported traffic to " + path_text(out) + "\n");
  const auto rows = parse_json(read_text(out));
  ASSERT_TRUE(rows) << read_text(out);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["repository"], "octo/say hi, all");
  EXPECT_EQ((*rows)[0]["views"], 7);
}

// The verb reads only the files a table is made of; what it reads must give the rows the
// whole data folder gives.
TEST(CliVerbsTest, ExportReadsEverythingEachTableIsMadeOf) {
  TempDir dir;
  const ManualClock clock(day_ms("2024-03-15"));
  seed_export_data(dir.path(), clock);
  // Star history rather than snapshots for new stars; an old traffic day, so that the archive
  // is at risk and Health lists it beside the health file's own item.
  ASSERT_TRUE(save_star_history(
      dir.path(),
      StarHistory{"octo/say hi, all", 1, Json{{"2024-03-14", 2}, {"2024-03-15", 1}}, 3}));
  ASSERT_TRUE(save_snapshot(
      dir.path(),
      {RepoTotals{"octo/say hi, all", 3, 40, {}, {}, {}}, RepoTotals{"octo/old", 1, 1, {}, {}, {}}},
      4, 41, clock));
  TrafficSnapshot old;
  // The only day of octo/old, 1 March, is 14 days old on 15 March, and its coverage ends the same
  // day. No days are left, so its row has severity error.
  old.repo = "octo/old";
  old.date = "2024-03-01";
  ASSERT_TRUE(save_traffic_day(dir.path(), old));
  const auto day = [](const char* text) { return static_cast<std::int32_t>(*parse_day(text)); };
  ASSERT_TRUE(record_traffic_coverage(dir.path(), old.repo,
                                      DayRange{day("2024-02-20"), day("2024-03-01")}));
  HealthSnapshot health;
  health.fetched_at = clock.now_ms();
  health.issues.push_back(Json{{"repo", "octo/tool"},
                               {"kind", "no_release"},
                               {"severity", "info"},
                               {"message", "No releases"}});
  ASSERT_TRUE(save_health(dir.path(), health));

  const DashboardInputs all = load_dashboard_inputs(dir.path());
  for (const std::string what :
       {"snapshots", "stars", "downloads", "traffic", "referrers", "paths", "health"}) {
    // 14 days: a range the dashboard does not offer, cut from the document of "all".
    for (const Json& range : {Json(7), Json(14), Json(30), Json("all")}) {
      SCOPED_TRACE(what + " " + range.dump());
      const ExportWhat table = *export_what_from(what);
      // export_table asks for a dashboard document by range. The lambda computes it from the full
      // inputs, for whatever range it is given.
      const ExportDocument oracle = [&](const Json& r) {
        return compute_dashboard(all, r, clock.now_ms());
      };
      EXPECT_EQ(export_data_text(dir.path(), table, range, ExportFormat::kCsv, clock.now_ms()),
                to_csv(export_table(all, oracle, table, range, clock.now_ms())));
    }
  }
  // Equal tables could both lack a row, so the rows that need the extra sources are looked for by
  // name: the stars of 14 March from the star history, the archive's risk and the item from the
  // health file.
  const std::string stars =
      export_data_text(dir.path(), ExportWhat::kStars, Json(7), ExportFormat::kCsv, clock.now_ms());
  EXPECT_NE(stars.find("2024-03-14,\"octo/say hi, all\",2\r\n"), std::string::npos) << stars;
  const std::string items = export_data_text(dir.path(), ExportWhat::kHealth, Json(7),
                                             ExportFormat::kCsv, clock.now_ms());
  EXPECT_NE(items.find("octo/old,error,traffic_at_risk,"), std::string::npos) << items;
  EXPECT_NE(items.find("octo/tool,info,no_release,No releases\r\n"), std::string::npos) << items;
}

// Two targets cannot be written: one in a folder that does not exist, and one whose name is taken
// by a folder that is not empty. Both must fail with the path in the message.
TEST(CliVerbsTest, ExportToAPlaceThatCannotBeWrittenFailsAndLeavesNothingBehind) {
  TempDir dir;
  const ManualClock clock(day_ms("2024-03-15"));
  const fs::path data = dir / "data";
  seed_export_data(data, clock);
  const fs::path exports = dir / "exports";
  write_text(exports / "kept.csv", "old");
  write_text(exports / "taken.csv" / "inside", "x");  // a folder where the file would go
  const fs::path targets[] = {exports / "missing" / "stars.csv", exports / "taken.csv"};
  for (const fs::path& target : targets) {
    SCOPED_TRACE(path_text(target));
    const CliRun r = run(
        {"--data-dir", path_text(data), "export", "--what", "stars", "--out", path_text(target)},
        clock);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("quillon: could not"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(path_text(target)), std::string::npos) << r.err;
  }
  // The full list of what is left shows that the missing folder was not created, that no
  // half-written or temporary file stayed and that the neighbours are still there.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(exports)) {
    // Compared with forward slashes whatever the system's separator.
    left.push_back(fs::relative(entry.path(), exports).generic_string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kept.csv", "taken.csv", "taken.csv/inside"}));
  EXPECT_EQ(read_text(exports / "taken.csv" / "inside"), "x");
}

TEST(CliVerbsTest, MisusedExportIsAUsageError) {
  TempDir dir;
  const ManualClock clock(day_ms("2024-03-15"));
  // With real data in the folder, status 2 can only come from the arguments; an absent folder
  // would give status 1.
  seed_export_data(dir.path(), clock);
  const std::string d = path_text(dir.path());
  // The rows cover a missing table name, an unknown one, an unknown format, a range of zero or not
  // a number, options without their value and a surplus word.
  const std::vector<std::vector<std::string>> cases = {
      {"export"},
      {"export", "--range", "7"},
      {"export", "--what", "stargazers"},
      {"export", "--what"},
      {"export", "--what", "stars", "--format", "xlsx"},
      {"export", "--what", "stars", "--range", "0"},
      {"export", "--what", "stars", "--range", "week"},
      {"export", "--what", "stars", "--out"},
      {"export", "--what", "stars", "extra"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> full{"--data-dir", d};
    full.insert(full.end(), args.begin(), args.end());
    const CliRun r = run(full, clock);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quillon
