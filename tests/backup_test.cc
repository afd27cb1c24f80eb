/*
 * Runs backup and restore from end to end, mostly through the command line with captured output,
 * and checks what lands on disk. A seeded portfolio is packed, then restored into a new folder or
 * merged into a used one, and the results are compared through the loaders or byte by byte.
 * Hand-made archives check that a bad file changes nothing. The lock tests call the verbs
 * directly, because they need to pass in a sleeper that records pauses instead of waiting.
 */
#include "quillon/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "backup_verb.h"
#include "cli.h"
#include "fetch_verb.h"
#include "quillon/archive.h"
#include "quillon/demo.h"
#include "quillon/fetch_lock.h"
#include "quillon/files.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "quillon/traffic.h"
#include "support/recorders.h"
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

// Runs the command inside the test process with a given clock, so dates in the output do not
// depend on the day of the run.
CliRun run(const std::vector<std::string>& args, const Clock& clock) {
  std::ostringstream out, err;
  const int status = run_cli(args, out, err, clock);
  return {status, out.str(), err.str()};
}

// Every file under `root` (fetch.lock aside) with its content: what "changes nothing" compares.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // A folder that does not exist gives the same empty map as an empty one; tests that care about
  // the difference check for existence themselves.
  if (!fs::exists(root, ec)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).generic_string();
    if (name == kFetchLockFile) continue;
    // Folders are listed too, so an empty folder left behind by a failed restore shows up as a
    // change.
    files[name] = e.is_regular_file() ? read_text(e.path()) : "<folder>";
  }
  return files;
}

// All figures follow from the arguments, so two calls with the same arguments give equal records,
// and different views give a conflict. The merge test depends on both.
TrafficSnapshot traffic_day(const std::string& repo, const std::string& date, std::uint64_t views) {
  TrafficSnapshot t;
  t.repo = repo;
  t.date = date;
  t.timestamp = day_ms(date);
  t.views = views;
  t.unique_views = views / 2;
  t.clones = 3;
  t.unique_clones = 1;
  t.referrers = {ReferrerEntry{"news.example", views, 2}};
  return t;
}

// A portfolio with every kind of record: the sample's snapshots, star histories and health,
// traffic days with their coverage, and a settings file holding the machine's own keys.
void seed_portfolio(const fs::path& dir, const Clock& clock) {
  // A failed assertion in a helper leaves just the helper, not the test that called it, so the
  // caller goes on with a folder seeded in part.
  ASSERT_TRUE(seed_demo_data(dir, clock));
  // Taken from the newest snapshot, so the traffic belongs to a repository that the dashboard
  // knows.
  const std::string repo = load_snapshots(dir).back().repos.front().name;
  // Views are ten times the day, 10 to 90. The merge test repeats the 20 of day 2 and contradicts
  // the 50 of day 5. The date is built with a fixed leading zero, so the loop must not go past 9.
  for (int d = 1; d <= 9; ++d) {
    const std::string date = "2024-03-0" + std::to_string(d);
    ASSERT_TRUE(save_traffic_day(dir, traffic_day(repo, date, 10u * d)));
  }
  // Day numbers count from 1970-01-01, and both ends are included.
  ASSERT_TRUE(record_traffic_coverage(dir, repo, DayRange{19783, 19791}));  // 03-01 … 03-09
  // opacity and autoFetchHours are expected to travel with the backup, while the machine's own
  // keys must stay behind.
  ASSERT_TRUE(update_settings_file(dir, [](OrderedJson& s, bool) {
    s["windowBounds"] = {{"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}};
    s["startMinimised"] = true;
    s["archiveWarnedOn"] = "2024-03-14";
    s["opacity"] = 0.8;
    s["autoFetchHours"] = 6;
  }));
}

TEST(BackupTest, RoundTripGivesTheSameDashboardForEveryRange) {
  TempDir from, to, files;
  const ManualClock clock(day_ms("2024-03-15"));
  seed_portfolio(from.path(), clock);
  // Not a record: named on the way and left behind, the rest goes.
  write_text(from / "snapshots" / "2024-01-01.json", "{ broken");
  write_text(from / "logs" / "quillon.log", "[x] [info] hello\n");
  const std::string backup = (files / "archive.tar.gz").string();

  CliRun r = run({"--data-dir", from.path().string(), "backup", backup}, clock);
  // The broken snapshot does not fail the backup: the status is still 0, and the file is named on
  // the error stream.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Backup written to " + backup + ": ")) << r.out;
  EXPECT_NE(r.err.find("left out snapshots/2024-01-01.json: "), std::string::npos) << r.err;

  // This folder does not exist yet, so restore has to create it. With nothing there to conflict,
  // the output must not mention kept files.
  const std::string target = (to / "new-machine").string();
  r = run({"--data-dir", target, "restore", backup}, clock);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Restored ")) << r.out;
  EXPECT_EQ(r.out.find("Kept"), std::string::npos) << r.out;

  // Both folders are read with the same clock, so a difference in the output can come only from
  // the data.
  for (const std::string range : {"7", "30", "90", "all"}) {
    SCOPED_TRACE(range);
    const CliRun a =
        run({"--data-dir", from.path().string(), "dashboard", "--range", range}, clock);
    const CliRun b = run({"--data-dir", target, "dashboard", "--range", range}, clock);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
  }
  // Records are also compared directly, since a dashboard could look the same with some of them
  // missing.
  EXPECT_EQ(load_traffic_coverage(from.path()), load_traffic_coverage(target));
  EXPECT_EQ(load_health(from.path()), load_health(target));
  EXPECT_EQ(load_settings(from.path()), load_settings(target));
  // Reads the raw object instead of the loaded settings, because the point is which keys are in
  // the file at all.
  const auto restored = read_settings_object(target);
  ASSERT_TRUE(restored);
  for (const std::string_view key : kMachineSettingsKeys) {
    EXPECT_FALSE(restored->contains(std::string(key))) << key;
  }
  EXPECT_EQ((*restored)["opacity"], 0.8);
  EXPECT_FALSE(fs::exists(fs::path(target) / "snapshots" / "2024-01-01.json"));
  EXPECT_FALSE(fs::exists(fs::path(target) / "logs"));
}

TEST(BackupTest, RestoreIntoAUsedFolderNeedsMergeAndMergeReplacesNothing) {
  TempDir from, into, files;
  const ManualClock clock(day_ms("2024-03-15"));
  seed_portfolio(from.path(), clock);
  const fs::path backup = files / "b.tar.gz";
  ASSERT_TRUE(write_backup(from.path(), backup, clock));

  // The folder of the other machine: one day of its own that the backup also holds with
  // other figures, one traffic day alike in both, coverage that overlaps, its own window.
  const std::string repo = load_snapshots(from.path()).back().repos.front().name;
  const fs::path day = into / "snapshots" / "2024-03-10.json";
  // Valid, but unlike the sample's snapshot of that day. The text is kept so that the file can
  // later be compared byte for byte.
  const std::string mine =
      "{\"timestamp\": 1, \"date\": \"2024-03-10\", \"repos\": [], "
      "\"totals\": {\"stars\": 1, \"downloads\": 2}}";
  write_text(day, mine);
  // Equal to the seeded record of that day, so it counts as already there. The next line has 999
  // where the backup has 50, which makes it a conflict.
  ASSERT_TRUE(save_traffic_day(into.path(), traffic_day(repo, "2024-03-02", 20)));
  ASSERT_TRUE(save_traffic_day(into.path(), traffic_day(repo, "2024-03-05", 999)));
  ASSERT_TRUE(record_traffic_coverage(into.path(), repo, DayRange{19788, 19795}));  // 03-06 … 13
  ASSERT_TRUE(update_settings_file(into.path(), [](OrderedJson& s, bool) {
    s["windowBounds"] = {{"x", 1}};
    s["opacity"] = 0.5;
  }));
  // Taken after all of the folder's own data is in place, so the refused restore can be shown to
  // have touched none of it.
  const auto before = tree(into.path());

  // Without --merge a folder that holds records is refused, and the message names the option that
  // would allow it.
  CliRun r = run({"--data-dir", into.path().string(), "restore", backup.string()}, clock);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already holds records"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--merge"), std::string::npos) << r.err;
  EXPECT_EQ(tree(into.path()), before);

  r = run({"--data-dir", into.path().string(), "restore", backup.string(), "--merge"}, clock);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string traffic_name = "traffic/" + file_stem(repo) + "--2024-03-05.json";
  EXPECT_NE(r.out.find("(1 already there)"), std::string::npos) << r.out;
  // Files that differ are listed by name and left alone. An identical file is just counted, so the
  // two kinds must not be mixed up in the output.
  EXPECT_NE(r.out.find("Kept this folder's own version of 2 files that the backup holds "
                       "differently:\n  snapshots/2024-03-10.json\n  " +
                       traffic_name + "\n"),
            std::string::npos)
      << r.out;

  EXPECT_EQ(read_text(day), mine);
  EXPECT_EQ(decode_traffic(read_text(into / traffic_name))->views, 999u);
  // Everything the folder lacked came in: all other days, star histories, health.
  EXPECT_EQ(load_snapshots(into.path()).size(), load_snapshots(from.path()).size());
  // Two days were there before and seven came from the backup.
  EXPECT_EQ(load_traffic(into.path()).size(), 9u);
  EXPECT_EQ(load_health(into.path()), load_health(from.path()));
  // Covered days of both machines.
  const auto covered = load_traffic_coverage(into.path());
  ASSERT_EQ(covered.count(repo), 1u);
  // Coverage is joined, not kept or replaced: 19783 to 19791 and 19788 to 19795 overlap and become
  // one range.
  EXPECT_EQ(covered.at(repo), (std::vector<DayRange>{{19783, 19795}}));
  // The folder's settings stay; only keys it lacked come from the backup.
  const auto settings = read_settings_object(into.path());
  // A key present on both sides keeps the folder's value, 0.5 and not 0.8. autoFetchHours was
  // absent here and comes in as 6.
  EXPECT_EQ((*settings)["opacity"], 0.5);
  EXPECT_EQ((*settings)["windowBounds"], OrderedJson({{"x", 1}}));
  EXPECT_EQ((*settings)["autoFetchHours"], 6);

  // A second merge finds everything there.
  const auto merged = tree(into.path());
  // The option stands before the file name this time, so both orders are accepted. The kept
  // conflicts and the joined coverage must not count as restored again.
  r = run({"--data-dir", into.path().string(), "restore", "--merge", backup.string()}, clock);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Restored 0 files")) << r.out;
  EXPECT_EQ(tree(into.path()), merged);
}

struct TarMemberSpec {
  // The defaults make a name and a content enough for an ordinary file; links and devices add a
  // type and, where needed, a target.
  TarMemberSpec(std::string n, std::string c, unsigned t = AE_IFREG, std::string l = {})
      : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)) {}
  std::string name;
  std::string content;
  unsigned type;
  std::string link;  // symbolic link target, or the hard link's original
};

// A .tar.gz written as other tools would, so that any member can be crafted.
void write_tar(const fs::path& file, const std::vector<TarMemberSpec>& members) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.string().c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, 0644);
    // A hard link is marked by its target and not by its type: it is a regular file with `link`
    // set. Each test here excludes the other, so a member gets at most one kind of link.
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    if (m.type == AE_IFREG && !m.link.empty()) archive_entry_set_hardlink(e, m.link.c_str());
    // Links and devices carry no content, so their size must be 0. A size without the data that
    // follows would make the archive itself faulty and hide the case under test.
    archive_entry_set_size(
        e, m.type == AE_IFREG && m.link.empty() ? static_cast<la_int64_t>(m.content.size()) : 0);
    // A check that returned at once would skip the calls below that free the entry and the
    // archive.
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (m.type == AE_IFREG && m.link.empty()) {
      archive_write_data(a, m.content.data(), m.content.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(BackupTest, CorruptOrForeignFilesAreRefusedAndChangeNothing) {
  TempDir source, files;
  const ManualClock clock(day_ms("2024-03-15"));
  seed_portfolio(source.path(), clock);
  const fs::path good = files / "good.tar.gz";
  ASSERT_TRUE(write_backup(source.path(), good, clock));
  const std::string good_bytes = read_text(good);
  // Announces one record, which fits the cases with a single member after it. Their refusal then
  // comes from that member and not from a wrong count.
  const std::string manifest = R"({"format": 1, "createdAt": 0, "files": 1})";
  // A real snapshot, so the cases that use it fail for their name, place or number and not for
  // their content.
  const std::string snapshot = read_text(source / "snapshots" / "2024-03-10.json");

  const struct {
    const char* label;
    // When filled, these are written as an archive and `raw` is ignored.
    std::vector<TarMemberSpec> members;  // empty: `raw` is the file
    std::string raw;
    const char* message;
  } cases[] = {
      {"random bytes", {}, "this is no archive at all\n", "not a backup"},
      {"cut short", {}, good_bytes.substr(0, good_bytes.size() / 2), "damaged"},
      {"another tar", {{"notes.txt", "hello"}}, "", "does not begin with quillon-backup.json"},
      {"a name of no data folder",
       {{kBackupManifest, manifest}, {"secrets/key.json", "{}"}},
       "",
       "secrets/key.json, which is no file of a data folder"},
      {"a way out",
       {{kBackupManifest, manifest}, {"snapshots/../../evil.json", snapshot}},
       "",
       "leads out of the data folder"},
      {"an absolute path",
       {{kBackupManifest, manifest}, {"/tmp/evil.json", snapshot}},
       "",
       "leads out of the data folder"},
      {"a symbolic link",
       {{kBackupManifest, manifest}, {"snapshots/2024-03-10.json", "", AE_IFLNK, "/etc/passwd"}},
       "",
       "is a symbolic link"},
      {"a hard link",
       {{kBackupManifest, manifest}, {"snapshots/2024-03-10.json", "", AE_IFREG, "/etc/passwd"}},
       "",
       "is a link"},
      {"a device",
       {{kBackupManifest, manifest}, {"snapshots/2024-03-10.json", "", AE_IFCHR}},
       "",
       "is a device"},
      {"a record that does not decode",
       {{kBackupManifest, manifest}, {"snapshots/2024-03-10.json", R"({"date": 5})"}},
       "",
       "snapshots/2024-03-10.json is not a snapshot"},
      {"a traffic day that is a snapshot",
       {{kBackupManifest, manifest}, {"traffic/x--2024-03-10.json", snapshot}},
       "",
       "is not a traffic day"},
      {"a member twice",
       {{kBackupManifest, R"({"format": 1, "files": 2})"},
        {"snapshots/2024-03-10.json", snapshot},
        {"snapshots/2024-03-10.json", snapshot}},
       "",
       "twice"},
      {"fewer records than announced",
       {{kBackupManifest, R"({"format": 1, "files": 5})"}, {"snapshots/2024-03-10.json", snapshot}},
       "",
       "incomplete"},
      {"a newer format", {{kBackupManifest, R"({"format": 2, "files": 0})"}}, "", "newer Quillon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Reused by each case, so the file of the case before is overwritten.
    const fs::path file = files / "case.tar.gz";
    if (c.members.empty()) {
      write_text(file, c.raw);
    } else {
      write_tar(file, c.members);
    }
    // Into a folder of its own data, merging, and into a folder that does not exist yet.
    TempDir used;
    ASSERT_TRUE(save_traffic_day(used.path(), traffic_day("octo/tool", "2024-03-01", 4)));
    const auto before = tree(used.path());
    // The folder holds a record, so without --merge the restore would be refused for that reason
    // instead of the one under test.
    CliRun r =
        run({"--data-dir", used.path().string(), "restore", file.string(), "--merge"}, clock);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was restored"), std::string::npos) << r.err;
    // Some archives have good records ahead of the fault, as in "a member twice". Those must not
    // reach the folder either.
    EXPECT_EQ(tree(used.path()), before);

    // Shared by all cases, which works because no refused restore may create it.
    const fs::path fresh = files / "fresh";
    r = run({"--data-dir", fresh.string(), "restore", file.string()}, clock);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(fresh));
  }
}

TEST(BackupTest, AnUnwritableFileFailsAndWritesNothing) {
  TempDir dir, files;
  const ManualClock clock(day_ms("2024-03-15"));
  seed_portfolio(dir.path(), clock);
  fs::create_directories(files / "a-folder");
  // One target lies in a folder that does not exist, which must not be created on the way; the
  // other is itself a folder.
  for (const fs::path& file : {files / "missing" / "b.tar.gz", files / "a-folder"}) {
    SCOPED_TRACE(file.string());
    const CliRun r = run({"--data-dir", dir.path().string(), "backup", file.string()}, clock);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("quillon: could not write the backup: ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(files / "missing"));
  EXPECT_TRUE(fs::is_empty(files / "a-folder"));
  // Only the target's folder ever saw a file: no temporary was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(files.path()), fs::directory_iterator()), 1);

  // A mistyped data folder is an error, not an empty backup, and no file is written for it.
  const CliRun r = run(
      {"--data-dir", (dir / "nowhere").string(), "backup", (files / "c.tar.gz").string()}, clock);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no data folder at "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(files / "c.tar.gz"));
}

// Lets go of the lock it holds at its n-th pause, as a fetch that finishes meanwhile.
class ReleasingSleeper final : public Sleeper {
 public:
  // Keeps a reference, so the lock must outlive the sleeper.
  ReleasingSleeper(FetchLock& lock, int release_at) : lock_(lock), release_at_(release_at) {}
  // Returns at once and notes the length asked for. The pause is stored before the count is
  // compared, so a value of 3 releases the lock during the third pause.
  void sleep_ms(std::int64_t ms) override {
    pauses.push_back(ms);
    if (static_cast<int>(pauses.size()) == release_at_) lock_.release();
  }
  std::vector<std::int64_t> pauses;

 private:
  FetchLock& lock_;
  int release_at_;
};

TEST(BackupTest, AFetchHoldingTheFolderIsWaitedForBrieflyThenStatus75) {
  TempDir dir, files;
  const ManualClock clock(day_ms("2024-03-15"));
  seed_portfolio(dir.path(), clock);
  const fs::path file = files / "b.tar.gz";

  // A second open of the lock file conflicts like another process.
  FetchLockAttempt held = try_lock_fetch(dir.path());
  ASSERT_EQ(held.outcome, FetchLockAttempt::Outcome::kAcquired);
  {
    testing::RecordingSleeper sleeper;
    std::ostringstream out, err;
    EXPECT_EQ(backup_verb(dir.path(), {"backup", file.string()}, out, err, sleeper, clock),
              kFetchBusyStatus);
    EXPECT_NE(err.str().find("Fetch in progress in another Quillon process"), std::string::npos)
        << err.str();
    // Pauses fall between attempts, so there is one fewer than there are attempts: after the last
    // failure the verb gives up without waiting again.
    EXPECT_EQ(sleeper.pauses(),
              std::vector<std::int64_t>(kBackupLockAttempts - 1, kBackupLockPauseMs));
    EXPECT_FALSE(fs::exists(file));
  }
  {
    // Works although the lock is still held: the waiting belongs to the verb, not to this
    // function.
    ASSERT_TRUE(write_backup(dir.path(), file, clock));
    TempDir fresh;
    testing::RecordingSleeper sleeper;
    std::ostringstream out, err;
    // Must stay in scope, since it holds the lock that the restore runs into. The lock file it
    // leaves is skipped by tree().
    FetchLockAttempt other = try_lock_fetch(fresh.path());
    const auto before = tree(fresh.path());
    EXPECT_EQ(restore_verb(fresh.path(), {"restore", file.string()}, out, err, sleeper),
              kFetchBusyStatus);
    EXPECT_EQ(tree(fresh.path()), before);
    // Removed so that the file found at the end can only come from the last backup.
    fs::remove(file);
  }
  {
    // The lock is let go during the third pause and the next attempt gets it, so exactly three
    // pauses are recorded and the backup succeeds.
    ReleasingSleeper sleeper(held.lock, 3);
    std::ostringstream out, err;
    EXPECT_EQ(backup_verb(dir.path(), {"backup", file.string()}, out, err, sleeper, clock), 0)
        << err.str();
    EXPECT_EQ(sleeper.pauses.size(), 3u);
    EXPECT_TRUE(fs::is_regular_file(file));
  }
}

// A wrong call gives status 2, apart from the 1 of a command that ran and failed. The cases are a
// missing file name, one too many, and an unknown option.
TEST(BackupTest, UsageErrors) {
  TempDir dir;
  const ManualClock clock(day_ms("2024-03-15"));
  const std::string d = dir.path().string();
  const std::vector<std::vector<std::string>> cases = {
      {"--data-dir", d, "backup"},
      {"--data-dir", d, "backup", "a", "b"},
      {"--data-dir", d, "restore"},
      {"--data-dir", d, "restore", "a", "b"},
      {"--data-dir", d, "restore", "a", "--replace"},
  };
  for (const auto& args : cases) {
    const CliRun r = run(args, clock);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quillon
