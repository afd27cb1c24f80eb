/*
 * Compares the dashboard text served for a data directory, byte for byte, with the document
 * computed over the same files read afresh. The tests generate a portfolio or write a few files by
 * hand, change them through the program's own saves, a forked child or direct edits, and then
 * compare the two sides through expect_fresh, or through same_text and fresh. A request usually
 * comes before a change, so that the change meets an index already filled from the older files.
 * The switch for keeping indexes outlives a single call, so OneOffReading turns it off for one
 * scope and back on afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "dashboard_oracle.h"
#include "portfolio.h"
#include "quillon/analytics.h"
#include "quillon/archive.h"
#include "quillon/dates.h"
#include "quillon/files.h"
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

// The generated data ends on the day kNow lies in, so that short ranges such as 7 days still reach
// days with data.
const std::int64_t kLastDay = day_ms("2024-06-30", 0);
const std::int64_t kNow = day_ms("2024-06-30", 20);
// Tests depend on this size: SetUp expects exactly 8 repositories, some_traffic_file(5) needs six
// entries even after deletions, and the test that removes three files in four asks for at least
// 200 traffic files.
constexpr bench::PortfolioShape kTiny{8, 60, 0.6};

// What the served document must be: the computation over everything read afresh.
std::string fresh(const fs::path& dir, const Json& range, JsonLayout layout,
                  const Json& extra = Json::object(), std::int64_t now = kNow) {
  Json doc = compute_dashboard(load_dashboard_inputs(dir), range, now);
  // Extras are assigned after the computation, so an extra whose name the document already uses
  // replaces the computed member instead of standing beside it.
  for (const auto& [key, value] : extra.items()) doc[key] = value;
  return layout == JsonLayout::kPretty ? to_pretty(doc) : to_compact(doc);
}

// Equal texts, or where they part.
::testing::AssertionResult same_text(const std::string& served, const std::string& expected) {
  // The whole comparison comes first, so the byte-by-byte walk runs only on a mismatch. If one
  // text is a prefix of the other, the walk stops at the shorter length and the sizes in the
  // message tell the rest.
  if (served == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < served.size() && at < expected.size() && served[at] == expected[at]) ++at;
  // Shows up to 120 bytes before the difference and 120 from it on: at 500 gives from 380 and
  // bytes 380 to 619, while at 50 gives from 0. Without the test the unsigned subtraction would
  // wrap. As from is never past at, it lies within both texts and substr cannot throw.
  const std::size_t from = at > 120 ? at - 120 : 0;
  return ::testing::AssertionFailure()
         << "texts part at byte " << at << " (sizes " << served.size() << " and " << expected.size()
         << ")\nserved:   …" << served.substr(from, 240) << "\nexpected: …"
         << expected.substr(from, 240);
}

// Checks every answer against the files read afresh; returns the served "all" document, so
// that a step can also check that it changed the answer at all.
std::string expect_fresh(const fs::path& dir, const std::string& step) {
  SCOPED_TRACE(step);
  // The latest snapshot has its own loader, so it is held against the last element of the full
  // list; with no snapshots it has to be nullopt, as back() on an empty vector is undefined.
  const auto all = load_snapshots(dir);
  EXPECT_EQ(load_latest_snapshot(dir),
            all.empty() ? std::nullopt : std::optional<Snapshot>(all.back()));
  // The checks here are EXPECT and not ASSERT, because a fatal assertion returns without a value
  // and this function returns a string.
  std::string served_all;
  for (const Json& range : {Json("all"), Json(7)}) {
    SCOPED_TRACE(range.dump());
    std::string served = dashboard_text(dir, range, kNow);
    EXPECT_TRUE(same_text(served, fresh(dir, range, JsonLayout::kCompact)));
    // Moved only after the comparison above has used it; the text for range 7 is checked and
    // dropped.
    if (range == "all") served_all = std::move(served);
  }
  return served_all;
}

// While alive, no index is kept: every request reads the files once, as on a build without
// change notification.
struct OneOffReading {
  // The destructor sets the switch to true whatever it was before, so these objects don't nest: an
  // inner one that ends would also end the outer one's effect. Copying is deleted for the same
  // reason, since a destroyed copy would turn indexes back on too early.
  OneOffReading() { keep_store_indexes(false); }
  ~OneOffReading() { keep_store_indexes(true); }
  OneOffReading(const OneOffReading&) = delete;
  OneOffReading& operator=(const OneOffReading&) = delete;
};

// Runs `body` in a child process, as another program changing the data directory would.
void in_other_process(const std::function<void()>& body) {
  // The child gets a copy of this process's memory, so nothing it does can update the parent's
  // index directly; the parent can learn of the change only through the file system.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves through _exit, so it never returns into the test and runs no exit handlers
    // or destructors of objects it shares by copy with the parent. Assertions failing in here
    // would not reach the parent's results, which is why the bodies report trouble with _exit(1).
    body();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Both parts are needed: WEXITSTATUS means something only after a normal exit, and a child
  // killed by a signal must fail too. A failed ASSERT leaves this helper only, not the test that
  // called it.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Rewrites a file in place (same inode, no rename), as an editor saving in place does.
void overwrite_in_place(const fs::path& path, const std::string& text) {
  // Without O_CREAT the file has to exist already, and O_TRUNC empties it while keeping its inode.
  // A reader may therefore see it empty or half written for a moment, unlike after a rename.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) ::_exit(1);
  // A short write counts as a failure, since a truncated record would test something else than the
  // caller meant.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(1);
  ::close(fd);
}

// Gives every test its own generated portfolio, so the deletions and corrupt files of one test
// never reach another.
class DashboardTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fatal assertions in SetUp keep the test body from running, so the tests can index repos_
    // without checking its size.
    ASSERT_TRUE(bench::generate_portfolio(dir_.path(), kTiny, 3, kLastDay));
    repos_ = bench::portfolio_repos(dir_.path());
    ASSERT_EQ(repos_.size(), 8u);
  }
  // Any traffic file of the portfolio.
  fs::path some_traffic_file(std::size_t nth = 0) const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_ / "traffic")) files.push_back(e.path());
    // Directory order is unspecified; sorting makes nth name the same file as long as the entries
    // stay the same. After files are added or deleted the same nth may mean another file, so a
    // test that returns to one file keeps its path. Past the end, at() throws.
    std::sort(files.begin(), files.end());
    return files.at(nth);
  }

  TempDir dir_;
  std::vector<std::string> repos_;
};

TEST_F(DashboardTextTest, MatchesTheComputationForEveryRangeLayoutAndExtraMember) {
  // From the kept index, and from the files read once as where no index is kept.
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept index" : "read once");
    // An optional lets the guard be created on one pass only and still live until the end of the
    // loop body, where its destructor turns indexes back on.
    std::optional<OneOffReading> once;
    if (!kept) once.emplace();
    // Every range on three different days; the second request is answered from what the
    // first one left.
    for (const std::int64_t now : {kNow, kNow + 3 * kMsPerDay, kNow - 45 * kMsPerDay}) {
      // Beside the four usual ranges come values of other types or spellings: the text "7", null,
      // a negative number, 7.0 and "ALL". The test fixes no meaning for them, only that the served
      // text treats them exactly as the computation does.
      for (const Json& range : {Json("all"), Json(7), Json(30), Json(90), Json(14), Json("7"),
                                Json(nullptr), Json(-7), Json(7.0), Json("ALL")}) {
        SCOPED_TRACE(range.dump() + " on " + std::to_string(now));
        // Computed once for both requests, so the second has to repeat the same bytes and not
        // merely an equivalent document.
        const std::string expected = fresh(dir_.path(), range, JsonLayout::kCompact, {}, now);
        EXPECT_TRUE(same_text(dashboard_text(dir_.path(), range, now), expected));
        EXPECT_TRUE(same_text(dashboard_text(dir_.path(), range, now), expected));
        // One owner: the document carries no per-owner figures.
        EXPECT_FALSE(Json::parse(expected).contains("owners"));
      }
      // The archive status can be loaded without the rest of the dashboard; it has to agree with
      // the one derived from the complete inputs, for the same clock.
      EXPECT_EQ(archive_json(load_archive_status(dir_.path(), now)),
                archive_json(archive_of(load_dashboard_inputs(dir_.path()), now)));
    }
    EXPECT_EQ(load_latest_snapshot(dir_.path()), load_snapshots(dir_.path()).back());
    // The second set replaces a member with plain text and adds a nested value with a non-ASCII
    // key and a line break, so escaping and the place of the added member must match in both
    // layouts.
    const Json extras[] = {
        Json{{"demoMode", false}, {"onboardingComplete", true}},
        Json{{"meta", "replaced"}, {"zz", Json::array({1, Json{{"é", "a\n"}}})}}};
    for (const Json& extra : extras) {
      for (const JsonLayout layout : {JsonLayout::kCompact, JsonLayout::kPretty}) {
        SCOPED_TRACE(extra.dump());
        EXPECT_TRUE(same_text(dashboard_text(dir_.path(), "all", kNow, layout, extra),
                              fresh(dir_.path(), "all", layout, extra)));
        // write_dashboard is given no extra members, so its output is compared with a document
        // made without them, unlike the text just above.
        std::ostringstream written;
        write_dashboard(dir_.path(), "all", kNow, layout, written);
        EXPECT_TRUE(same_text(written.str(), fresh(dir_.path(), "all", layout)));
      }
    }
  }
}

// Day texts sort as days only with four-digit years: a clock outside them gets a refusal that
// names its day rather than a document in the wrong order; the days at the edges still work.
TEST_F(DashboardTextTest, AClockOutsideFourDigitYearsIsRefused) {
  // Counted as days, so the cases can step over the edges by plain addition. Year 0 is a leap year
  // in this calendar: January and February take 60 days, so first + 89 is March 30, as the refusal
  // names it.
  const std::int64_t first = *parse_day("0000-01-01");
  const std::int64_t last = *parse_day("9999-12-31");
  const struct {
    std::int64_t day;
    const char* text;  // of the refusal; null: served
  } cases[] = {
      {last, nullptr},
      {last + 1, "10000-01-01"},
      {first + 90, nullptr},  // the 90-day range starts on the first day
      {first + 89, "0000-03-30"},
  };
  for (const bool kept : {true, false}) {
    std::optional<OneOffReading> once;
    if (!kept) once.emplace();
    for (const auto& c : cases) {
      SCOPED_TRACE(day_text(c.day) + (kept ? " kept index" : " read once"));
      // One second past midnight, so that the clock lies inside the case's day and not on its
      // boundary.
      const std::int64_t now = c.day * kMsPerDay + 1000;
      // A refusal is expected for all three ranges. On first + 89 a 7-day range alone would still
      // begin inside year 0, so the refusal must not depend on the range asked for.
      for (const Json& range : {Json(7), Json(90), Json("all")}) {
        std::ostringstream written;
        if (c.text == nullptr) {
          // "all" would reach from 2024 to the clock's day: millions of points.
          if (range == "all") continue;
          EXPECT_TRUE(same_text(dashboard_text(dir_.path(), range, now),
                                fresh(dir_.path(), range, JsonLayout::kCompact, {}, now)));
          continue;
        }
        // Caught by hand because the message is checked too: it has to contain the day it refuses.
        try {
          write_dashboard(dir_.path(), range, now, JsonLayout::kPretty, written);
          ADD_FAILURE() << "served a document";
        } catch (const ClockOutOfRange& e) {
          EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        // The clock has to be checked before the first byte goes out, or a caller that streams the
        // document would be left with the beginning of one.
        EXPECT_EQ(written.str(), "");
        EXPECT_THROW(dashboard_text(dir_.path(), range, now), ClockOutOfRange);
      }
    }
  }
}

TEST(DashboardTextOwnersTest, MatchesTheComputationForSeveralOwners) {
  TempDir dir;
  bench::PortfolioShape shape = kTiny;
  shape.owners = 3;
  ASSERT_TRUE(bench::generate_portfolio(dir.path(), shape, 5, kLastDay));
  {
    // Scoped on its own so that the requests below run with indexes kept again. This is also the
    // first request for the directory, so it finds nothing left by an earlier one.
    const OneOffReading once;
    EXPECT_TRUE(same_text(dashboard_text(dir.path(), "all", kNow),
                          fresh(dir.path(), "all", JsonLayout::kCompact)));
  }
  for (const std::int64_t now : {kNow, kNow - 20 * kMsPerDay}) {
    for (const Json& range : {Json("all"), Json(7), Json(30), Json(90)}) {
      SCOPED_TRACE(range.dump() + " on " + std::to_string(now));
      const std::string served = dashboard_text(dir.path(), range, now);
      EXPECT_TRUE(same_text(served, fresh(dir.path(), range, JsonLayout::kCompact, {}, now)));
      // The count of owners must stay 3 for short ranges and for a clock 20 days back as well; a
      // range limits the figures, not the owners listed.
      EXPECT_EQ(Json::parse(served)["owners"].size(), 3u);
    }
  }
  EXPECT_TRUE(same_text(dashboard_text(dir.path(), "all", kNow, JsonLayout::kPretty),
                        fresh(dir.path(), "all", JsonLayout::kPretty)));
}

TEST_F(DashboardTextTest, StaysTrueThroughOwnSavesAndOtherProgramsChanges) {
  const fs::path dir = dir_.path();
  // Fills the index before anything changes. Without this request the first comparison after the
  // saves would simply read the new files and show nothing about updating.
  expect_fresh(dir, "first request");

  // The program's own saves.
  ASSERT_TRUE(bench::simulate_fetch(dir, repos_, kNow, 1));
  // This record is kept and written again further down with other view counts, behind the links.
  TrafficSnapshot day;
  day.repo = repos_[0];
  day.date = "2024-06-30";
  day.timestamp = kNow;
  day.views = 999;
  day.referrers = {ReferrerEntry{"example.org", 77, 7}};
  ASSERT_TRUE(save_traffic_day(dir, day));
  ASSERT_TRUE(save_star_history(dir, StarHistory{repos_[1], 5, Json{{"2024-06-29", 40}}, 40}));
  // The second name holds a byte that is not valid UTF-8, quotes and a control character, so both
  // sides must write such names alike. The totals passed are the sums of the entries: 5 + 1 = 6
  // stars and 6 + 2 = 8 downloads.
  ASSERT_TRUE(save_snapshot(dir,
                            {RepoTotals{repos_[2], 5, 6, 7, {}, {}},
                             RepoTotals{"odd/na\xffme \"q\" \x01", 1, 2, {}, {}, {}}},
                            6, 8, ManualClock(kNow)));
  expect_fresh(dir, "own saves");
  // A name with a NUL byte: its history is the file named up to that byte, without ".json".
  const std::string nul_name = std::string("nul/be") + '\0' + "fore";
  write_text(dir / "star-history/nul--be",
             encode(StarHistory{nul_name, 9, Json{{"2024-06-28", 4}, {"2024-06-30", 5}}, 9}));
  // The last entry's name is a single NUL byte. The totals again are sums: 5 + 9 + 1 = 15 stars
  // and 6 + 3 + 1 = 10 downloads.
  ASSERT_TRUE(
      save_snapshot(dir,
                    {RepoTotals{repos_[2], 5, 6, 7, {}, {}}, RepoTotals{nul_name, 9, 3, {}, {}, {}},
                     RepoTotals{std::string(1, '\0'), 1, 1, {}, {}, {}}},
                    15, 10, ManualClock(kNow)));
  // Comparing both sides would not notice if both missed the history, so the figures are spelled
  // out: June 28 and June 30 lie within seven days of the clock and give 4 + 5 = 9 for both
  // periods.
  EXPECT_NE(expect_fresh(dir, "a name with a NUL byte")
                .find(R"("name":"nul/be\u0000fore","npmDownloads":null,"pypiDownloads":null,)"
                      R"("stars":9,"stars30d":9,"stars7d":9})"),
            std::string::npos)
      << "the history of the name with a NUL byte was not read";
  ASSERT_TRUE(bench::simulate_fetch(dir, repos_, kNow, 2));
  expect_fresh(dir, "a second fetch of the day");

  // Another program edits files in place: a traffic day, and the newest snapshot (which
  // gets an older timestamp, changing the order).
  const fs::path traffic_file = some_traffic_file(3);
  auto edited = decode_traffic(read_text(traffic_file));
  ASSERT_TRUE(edited);
  edited->views += 5000;
  // Taken just before the edit, so a difference from the next answer can come only from that edit.
  std::string before = expect_fresh(dir, "before the edits of another program");
  in_other_process([&] { overwrite_in_place(traffic_file, encode(*edited)); });
  std::string after = expect_fresh(dir, "traffic day edited in place");
  // Guards against a change that moves no figure, where a stale answer would pass as fresh.
  // Written as EXPECT_TRUE because EXPECT_NE would print both documents on failure.
  EXPECT_TRUE(after != before) << "the change left the answer as it was";

  // The same file edited again to the same size, its modification time put back to the
  // nanosecond: only the content tells.
  {
    std::string text = read_text(traffic_file);
    const std::size_t views_at = text.find("\"views\":");
    ASSERT_NE(views_at, std::string::npos);
    // Walks to the last digit of the view count, which is then changed by one: a final 3 becomes 4
    // and a final 9 becomes 8. Going down from 9 avoids a carry, so the text keeps its length.
    std::size_t digit = text.find_first_of("0123456789", views_at);
    while (digit + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[digit + 1]))) {
      ++digit;
    }
    text[digit] = text[digit] == '9' ? '8' : static_cast<char>(text[digit] + 1);
    struct stat original;
    ASSERT_EQ(::stat(traffic_file.c_str(), &original), 0);
    in_other_process([&] {
      overwrite_in_place(traffic_file, text);
      // utimensat takes the access time first and the modification time second; both come from the
      // stat made before the child rewrote the file.
      const struct timespec times[2] = {original.st_atim, original.st_mtim};
      if (::utimensat(AT_FDCWD, traffic_file.c_str(), times, 0) != 0) ::_exit(1);
    });
    struct stat now;
    ASSERT_EQ(::stat(traffic_file.c_str(), &now), 0);
    // These four checks prove the setup: if size, inode or modification time had changed, noticing
    // the edit would take no look at the content.
    ASSERT_EQ(now.st_size, original.st_size);
    ASSERT_EQ(now.st_ino, original.st_ino);
    ASSERT_EQ(now.st_mtim.tv_sec, original.st_mtim.tv_sec);
    ASSERT_EQ(now.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
    before = after;
    after = expect_fresh(dir, "same size, same modification time");
    EXPECT_TRUE(after != before) << "the change left the answer as it was";
  }

  // Another instance of the program saves a file the usual way: a new file renamed over it.
  edited->views += 100;
  in_other_process([&] {
    // The record in memory never got the single-digit edit, so the file goes from 5000 plus or
    // minus one above its first count to 5100 above it, and the answer must change again.
    if (!write_file_atomic(traffic_file, encode(*edited))) ::_exit(1);
  });
  before = after;
  after = expect_fresh(dir, "traffic day replaced by another program");
  EXPECT_TRUE(after != before) << "the change left the answer as it was";
  const fs::path newest = dir / "snapshots/2024-06-30.json";
  auto snapshot = decode_snapshot(read_text(newest));
  ASSERT_TRUE(snapshot);
  snapshot->timestamp = 5;
  in_other_process([&] { overwrite_in_place(newest, encode(*snapshot)); });
  before = after;
  after = expect_fresh(dir, "snapshot edited in place");
  EXPECT_TRUE(after != before) << "the change left the answer as it was";

  // Files deleted, corrupt files appearing, a corrupt file repaired.
  const std::string history_file = (dir / "star-history" / (file_stem(repos_[1]) + ".json"));
  in_other_process([&] {
    ::unlink(some_traffic_file(0).c_str());
    ::unlink(history_file.c_str());
  });
  before = after;
  after = expect_fresh(dir, "files deleted");
  EXPECT_TRUE(after != before) << "the change left the answer as it was";
  // Read after the timestamp was set to 5, so the repair further down brings back that edited
  // snapshot and not the first one.
  const std::string good = read_text(newest);
  in_other_process([&] {
    overwrite_in_place(newest, "{\"timestamp\": 1, ");
    // O_EXCL makes sure that this is a new entry in the folder and not an edit of a known one. The
    // 7 bytes written stop right after the first key, so the record cannot be parsed.
    const int fd = ::open((dir / "traffic/octo--new--2024-06-30.json").c_str(),
                          O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::write(fd, "{\"repo\"", 7) != 7) ::_exit(1);
    ::close(fd);
  });
  before = after;
  after = expect_fresh(dir, "corrupt files");
  EXPECT_TRUE(after != before) << "the change left the answer as it was";
  in_other_process([&] { overwrite_in_place(newest, good); });
  expect_fresh(dir, "corrupt file repaired");

  // A history whose keys are not all days, then a sane one again.
  const std::string history_of_0 = dir / "star-history" / (file_stem(repos_[0]) + ".json");
  in_other_process([&] {
    // Three faults at once: a key without the zero in its month, a fractional count and a text in
    // place of a count.
    overwrite_in_place(history_of_0,
                       "{\"repo\": \"x\", \"fetchedAt\": 1, \"totalStars\": 3, \"daily\": "
                       "{\"2024-6-29\": 3, \"2024-06-29\": 1.5, \"2024-06-30\": \"two\"}}");
  });
  expect_fresh(dir, "history keys that are not days");
  ASSERT_TRUE(save_star_history(dir, StarHistory{repos_[0], 5, Json{{"2024-06-28", 2}}, 2}));
  expect_fresh(dir, "history saved again");

  // Files reached through links: writes through the other name are not seen by the folder.
  TempDir outside;
  const fs::path target = outside / "day.json";
  day.views = 1;
  write_text(target, encode(day));
  // The record behind the link still carries repos_[0] and 2024-06-30, whatever the link's own
  // name says; the same holds for the hard link below.
  fs::create_symlink(target, dir / "traffic/linked--2024-06-30.json");
  expect_fresh(dir, "symbolic link");
  day.views = 2;
  in_other_process([&] { overwrite_in_place(target, encode(day)); });
  expect_fresh(dir, "symbolic link target edited");
  const fs::path shared = outside / "shared.json";
  write_text(shared, encode(day));
  fs::create_hard_link(shared, dir / "traffic/shared--2024-06-29.json");
  expect_fresh(dir, "hard link");
  day.views = 3;
  in_other_process([&] { overwrite_in_place(shared, encode(day)); });
  expect_fresh(dir, "hard link edited through its other name");

  // Odd entries, a replaced folder, a missing health file.
  write_text(dir / "traffic/notes.txt", "not a record");
  // A folder whose name ends like a record's: choosing entries by name alone would try to read it
  // as a file.
  fs::create_directories(dir / "traffic/folder.json");
  expect_fresh(dir, "odd entries");
  const fs::path kept = some_traffic_file(5).filename();
  // The renamed folder lives on under its new name, so an index tied to the folder itself rather
  // than to its path would go on answering from the old files. The new folder holds a single one
  // of them.
  fs::rename(dir / "traffic", dir / "traffic-old");
  fs::create_directories(dir / "traffic");
  fs::copy(dir / "traffic-old" / kept, dir / "traffic" / kept);
  expect_fresh(dir, "traffic folder replaced");
  fs::remove(dir / "health-latest.json");
  expect_fresh(dir, "health file removed");
}

TEST_F(DashboardTextTest, SavesOnAnotherThreadLeaveNothingBehind) {
  const fs::path dir = dir_.path();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 1; round <= 6; ++round) {
      // A failed save ends the rounds early but still reaches the line that sets done; otherwise
      // the loop on the main thread would never stop.
      if (!bench::simulate_fetch(dir, repos_, kNow + round, static_cast<std::uint64_t>(round))) {
        break;
      }
    }
    done = true;
  });
  while (!done) dashboard_text(dir, "all", kNow);
  // Answers given during the saves are not compared, as the files may change between the two
  // readings. Joining first means that nothing writes while the last comparison runs.
  writer.join();
  expect_fresh(dir, "after the writer finished");
}

// Most traffic files go and come back while the index stays: each file left must still be
// found by its name, so that an edit replaces its figures instead of adding them twice.
TEST_F(DashboardTextTest, StaysTrueWhenMostFilesGoAndComeBack) {
  const fs::path dir = dir_.path();
  expect_fresh(dir, "first request");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir / "traffic")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 200u);
  std::vector<std::pair<fs::path, std::string>> gone;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Indices 0, 4, 8 and so on stay: of 200 files 50 remain and 150 go. The list was made before
    // the deletions, so the loop that steps by 4 meets exactly the files left.
    if (i % 4 == 0) continue;
    gone.emplace_back(files[i], read_text(files[i]));
    ASSERT_TRUE(fs::remove(files[i]));
  }
  std::string before = expect_fresh(dir, "three files in four deleted");
  for (std::size_t i = 0; i < files.size(); i += 4) {
    auto day = decode_traffic(read_text(files[i]));
    ASSERT_TRUE(day);
    // If an old record were kept beside the edited one, its views would be counted twice and the
    // served text would differ from the fresh one.
    day->views += 1000;
    overwrite_in_place(files[i], encode(*day));
  }
  std::string after = expect_fresh(dir, "every file left edited");
  EXPECT_TRUE(after != before) << "the change left the answer as it was";
  // Put back by the atomic write with their old contents, so they return as new entries while the
  // files that stayed keep their edits.
  for (const auto& [path, text] : gone) ASSERT_TRUE(write_file_atomic(path, text));
  expect_fresh(dir, "the deleted files back");
}

TEST(DashboardTextHistoryKeysTest, KeysThatAreNoDaysCountWhereTheySortAmongTheDays) {
  // Each case: the daily counts of o/a's history, and whether o/b has a history of days.
  const struct {
    // Keys are placed by text order: "2024-06-22z" comes after June 22 but before "2024-06-23",
    // the first day of the 7-day range ending on June 30, and "2024-05-20 " with its trailing
    // space falls between May 20 and May 21.
    const char* what;
    Json daily;
    bool with_days_of_b;
  } cases[] = {
      {"keys before, inside and after every range",
       Json{{"0", 5},
            {"2024-05-01x", 3},
            {"2024-05-25", 6},
            {"2024-06-00", 2},
            {"2024-06-15x", 7},
            {"2024-06-29", 1},
            {"2024-06-30T", 4}},
       true},
      {"only keys that are no days, one inside the ranges", Json{{"2024-06-25x", 3}}, false},
      {"such a key inside, days of another history after it", Json{{"2024-06-25x", 3}}, true},
      {"only a key before every day", Json{{"0", 9}}, false},
      {"only a key after every day", Json{{"9", 9}}, false},
      {"keys around the range's first day",
       Json{{"2024-05-20", 1}, {"2024-05-20 ", 2}, {"2024-06-23", 4}, {"2024-06-22z", 8}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_text(dir.path() / "star-history/o--a.json", encode(StarHistory{"o/a", 1, c.daily, 30}));
    if (c.with_days_of_b) {
      write_text(dir.path() / "star-history/o--b.json",
                 encode(StarHistory{"o/b", 1, Json{{"2024-06-10", 1}, {"2024-06-27", 2}}, 3}));
    }
    // The two snapshots set known days at May 20 and June 30, between and around which the odd
    // keys fall. o/b is in the second one only, even in the cases where it has no history.
    ASSERT_TRUE(save_snapshot(dir.path(), {RepoTotals{"o/a", 20, 1, {}, {}, {}}}, 20, 1,
                              ManualClock(day_ms("2024-05-20", 1))));
    ASSERT_TRUE(save_snapshot(
        dir.path(), {RepoTotals{"o/a", 30, 2, {}, {}, {}}, RepoTotals{"o/b", 3, 0, {}, {}, {}}}, 33,
        2, ManualClock(day_ms("2024-06-30", 1))));
    for (const Json& range : {Json(7), Json(30), Json(90), Json("all")}) {
      SCOPED_TRACE(range.dump());
      EXPECT_TRUE(same_text(dashboard_text(dir.path(), range, kNow),
                            fresh(dir.path(), range, JsonLayout::kCompact)));
      // Declared after the first comparison, so the same range is answered with indexes kept and
      // then without; it ends with the loop body.
      const OneOffReading once;
      EXPECT_TRUE(same_text(dashboard_text(dir.path(), range, kNow),
                            fresh(dir.path(), range, JsonLayout::kCompact)));
    }
  }
}

TEST(DashboardDecodingTest, EveryFileReadsExactlyAsTheStrictDecodersReadIt) {
  TempDir dir;
  // The totals agree with the two repositories in good_repos: 1 + 2 = 3 stars and 2 + 2 = 4
  // downloads. This valid snapshot stays in place through all the cases.
  const std::string snapshot_head =
      R"({"timestamp": 100, "date": "2024-06-29", "totals": {"stars": 3, "downloads": 4}, )";
  const std::string good_repos =
      R"("repos": [{"name": "o/a", "stars": 1, "downloads": 2}, {"name": "o/b", "stars": 2, "downloads": 2}]})";
  write_text(dir / "snapshots/2024-06-29.json", snapshot_head + good_repos);
  // The members are pasted in as raw text after the fixed ones, so a case can repeat a key, leave
  // a list out or break the syntax, which building a Json value would not allow.
  auto traffic = [](const std::string& members) {
    return R"({"repo": "o/a", "date": "2024-06-29", "timestamp": 1, "views": 10, )"
           R"("uniqueViews": 5, "clones": 2, "uniqueClones": 1, )" +
           members + "}";
  };
  const std::string lists = R"("referrers": [], "paths": [])";
  auto history = [](const std::string& daily) {
    return R"({"repo": "o/a", "fetchedAt": 1, "totalStars": 3, "daily": )" + daily + "}";
  };
  // Files are not removed between cases: a later case runs beside the last text written to the
  // other paths. The snapshot and history cases, for instance, still have the empty o--b traffic
  // file next to them.
  const struct {
    const char* what;
    const char* file;
    // The number cases sit on the edges of the integer types: 18446744073709551615 is 2^64 - 1,
    // the next number no longer fits 64 bits, and 9223372036854775808 is 2^63, one more than a
    // signed instant can hold.
    std::string text;
  } cases[] = {
      {"plain traffic", "traffic/o--a--2024-06-29.json", traffic(lists)},
      {"unknown members", "traffic/o--a--2024-06-29.json",
       traffic(lists + R"(, "x": {"y": [1, {"z": null}]}, "w": 1.5)")},
      {"repeated member", "traffic/o--a--2024-06-29.json", traffic(lists + R"(, "views": 11)")},
      {"repeated key deep inside an unknown member", "traffic/o--a--2024-06-29.json",
       traffic(lists + R"(, "x": [{"k": 1, "k": 2}])")},
      {"repeated key in a referrer", "traffic/o--a--2024-06-29.json",
       traffic(
           R"("referrers": [{"referrer": "a", "count": 1, "uniques": 1, "count": 2}], "paths": [])")},
      {"referrer with escapes", "traffic/o--a--2024-06-29.json",
       traffic(
           R"("referrers": [{"referrer": "q\"\\\/\n\u00e9\ud83d\ude00", "count": 9, "uniques": 1}], "paths": [])")},
      {"lone surrogate", "traffic/o--a--2024-06-29.json",
       traffic(R"("referrers": [{"referrer": "\ud800", "count": 9, "uniques": 1}], "paths": [])")},
      {"lone low surrogate", "traffic/o--a--2024-06-29.json",
       traffic(R"("referrers": [{"referrer": "\udc00", "count": 9, "uniques": 1}], "paths": [])")},
      {"high surrogate before a plain escape", "traffic/o--a--2024-06-29.json",
       traffic(
           R"("referrers": [{"referrer": "\ud800\u0041", "count": 9, "uniques": 1}], "paths": [])")},
      {"two high surrogates", "traffic/o--a--2024-06-29.json",
       traffic(
           R"("referrers": [{"referrer": "\ud800\ud800", "count": 9, "uniques": 1}], "paths": [])")},
      {"keys equal once unescaped", "traffic/o--a--2024-06-29.json",
       traffic(lists + R"(, "x": {"k": 1, "\u006b": 2})")},
      {"raw tab in a text", "traffic/o--a--2024-06-29.json",
       traffic(std::string(R"("referrers": [{"referrer": "a)") + "\t" +
               R"(b", "count": 9, "uniques": 1}], "paths": [])")},
      {"bad path row", "traffic/o--a--2024-06-29.json",
       traffic(R"("referrers": [], "paths": [{"path": "/", "count": "3", "uniques": 1}])")},
      {"missing paths", "traffic/o--a--2024-06-29.json", traffic(R"("referrers": [])")},
      {"null referrers", "traffic/o--a--2024-06-29.json",
       traffic(R"("referrers": null, "paths": [])")},
      {"fractional count", "traffic/o--b--2024-06-29.json",
       R"({"repo": "o/b", "date": "2024-06-29", "timestamp": 1, "views": 5.0, "uniqueViews": 0, "clones": 0, "uniqueClones": 0, "referrers": [], "paths": []})"},
      {"minus zero", "traffic/o--b--2024-06-29.json",
       R"({"repo": "o/b", "date": "2024-06-29", "timestamp": -0, "views": -0, "uniqueViews": 0, "clones": 0, "uniqueClones": 0, "referrers": [], "paths": []})"},
      {"largest count", "traffic/o--b--2024-06-29.json",
       R"({"repo": "o/b", "date": "2024-06-29", "timestamp": 1, "views": 18446744073709551615, "uniqueViews": 0, "clones": 0, "uniqueClones": 0, "referrers": [], "paths": []})"},
      {"count past 64 bits", "traffic/o--b--2024-06-29.json",
       R"({"repo": "o/b", "date": "2024-06-29", "timestamp": 1, "views": 18446744073709551616, "uniqueViews": 0, "clones": 0, "uniqueClones": 0, "referrers": [], "paths": []})"},
      {"exponent", "traffic/o--b--2024-06-29.json",
       R"({"repo": "o/b", "date": "2024-06-29", "timestamp": 1, "views": 1e2, "uniqueViews": 0, "clones": 0, "uniqueClones": 0, "referrers": [], "paths": []})"},
      {"instant past 63 bits", "traffic/o--b--2024-06-29.json",
       R"({"repo": "o/b", "date": "2024-06-29", "timestamp": 9223372036854775808, "views": 1, "uniqueViews": 0, "clones": 0, "uniqueClones": 0, "referrers": [], "paths": []})"},
      {"not a calendar day", "traffic/o--b--2024-06-29.json",
       R"({"repo": "o/b", "date": "2024-02-30", "timestamp": 1, "views": 1, "uniqueViews": 0, "clones": 0, "uniqueClones": 0, "referrers": [], "paths": []})"},
      {"byte order mark", "traffic/o--b--2024-06-29.json",
       "\xEF\xBB\xBF"
       R"({"repo": "o/b", "date": "2024-06-29", "timestamp": 1, "views": 3, "uniqueViews": 0, "clones": 0, "uniqueClones": 0, "referrers": [], "paths": []})"},
      {"trailing text", "traffic/o--b--2024-06-29.json", traffic(lists) + " x"},
      {"trailing NUL byte", "traffic/o--b--2024-06-29.json", traffic(lists) + std::string(1, '\0')},
      {"two documents", "traffic/o--b--2024-06-29.json", traffic(lists) + traffic(lists)},
      {"empty file", "traffic/o--b--2024-06-29.json", ""},
      {"snapshot with optional counts", "snapshots/2024-06-30.json",
       R"({"timestamp": 200, "date": "2024-06-30", "totals": {"stars": 3, "downloads": 4}, "repos": [{"name": "o/a", "stars": 1, "downloads": 2, "npmDownloads": null, "pypiDownloads": 4}, {"name": "o/ü \"\u0001\\", "stars": 2, "downloads": 2, "crateDownloads": 8, "other": {}}]})"},
      {"snapshot with a negative optional count", "snapshots/2024-06-30.json",
       R"({"timestamp": 200, "date": "2024-06-30", "totals": {"stars": 3, "downloads": 4}, "repos": [{"name": "o/a", "stars": 1, "downloads": 2, "npmDownloads": -5}]})"},
      {"snapshot without downloads total", "snapshots/2024-06-30.json",
       R"({"timestamp": 200, "date": "2024-06-30", "totals": {"stars": 3}, "repos": []})"},
      {"history with odd values", "star-history/o--a.json",
       history(
           R"({"2024-06-28": "x", "2024-06-29": -3, "2024-06-30": 2.5, "2024-06-27": {"a": 1}, "2024-06-26": 4})")},
      {"history with a repeated day", "star-history/o--a.json",
       history(R"({"2024-06-28": 1, "2024-06-28": 2})")},
      {"history out of order", "star-history/o--a.json",
       history(R"({"2024-06-30": 1, "2024-06-01": 7, "2024-06-15": 2})")},
      {"history whose daily is a list", "star-history/o--a.json", history("[1, 2]")},
      {"history with a key that is no day", "star-history/o--a.json",
       history(R"({"2024-06-31": 5, "2024-06-30": 1})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(dir / c.file, c.text);  // in place: the index reads it again
    // From the index, once more read from scratch, and read once without an index.
    for (int pass = 0; pass < 3; ++pass) {
      std::optional<OneOffReading> once;
      if (pass == 2) once.emplace();
      for (const JsonLayout layout : {JsonLayout::kCompact, JsonLayout::kPretty}) {
        EXPECT_TRUE(same_text(dashboard_text(dir.path(), "all", kNow, layout),
                              fresh(dir.path(), "all", layout)));
      }
      // Runs after every pass, so none starts from an index left by the one before. Within a pass
      // the compact request comes first and the pretty one can use what it left.
      drop_store_indexes();
    }
  }
}

}  // namespace
}  // namespace quillon
