/*
 * Exercises the logger from the text of a single line up to threads writing at once. A log call
 * stamps the entry from the clock it was given, numbers it, keeps it in a bounded tail, and writes
 * its line to one of two streams and, once a file is set, to that file. Most tests freeze the
 * clock and pass string streams, so whole lines can be compared exactly. The file tests work in a
 * temporary folder and cover appending, turning over, a symbolic link and a path that cannot be
 * opened.
 */
#include "logger.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "quillon/version.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr std::int64_t kNow = 1'700'000'000'123;  // 2023-11-14T22:13:20.123Z

// getline treats the newline as an end mark, so text ending in one gives no empty last element,
// and the result can be compared with a list of entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The shortest of 0, 3, 6 or 9 digits that loses nothing is used: 120'000'000 ns past the second
// is ".120", while 100 ns needs all nine, ".000000100". Times before 1970 must round down to the
// second: -1'000'000 ns is 23:59:59 plus .999, not 00:00:00 minus something.
TEST(LogTimeTest, FractionShownOnlyWhenNotZeroWithThreeSixOrNineDigits) {
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'700'000'000'000'000'000, "2023-11-14T22:13:20+00:00"},
      {1'700'000'000'120'000'000, "2023-11-14T22:13:20.120+00:00"},
      {1'700'000'000'123'456'000, "2023-11-14T22:13:20.123456+00:00"},
      {1'700'000'000'000'000'100, "2023-11-14T22:13:20.000000100+00:00"},
      {1'700'000'000'123'456'789, "2023-11-14T22:13:20.123456789+00:00"},
      {-1'000'000, "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_time(c.ns), c.text) << c.ns;
}

// The meta is printed after the message as compact JSON with sorted keys. Numbers, arrays and the
// empty object leave the line as if no meta had been passed.
TEST(LoggerTest, LineShowsMetaOnlyWhenItIsAnObjectWithKeys) {
  const struct {
    const char* name;
    Json meta;
    const char* line;
  } cases[] = {
      {"empty object", Json::object(), "[2023-11-14T22:13:20.123+00:00] [info] hello"},
      {"one text member", Json{{"repo", "octo/cat"}},
       R"([2023-11-14T22:13:20.123+00:00] [info] hello {"repo":"octo/cat"})"},
      {"keys in byte order", Json{{"ms", 5}, {"kind", "fetch"}, {"Z", nullptr}},
       R"([2023-11-14T22:13:20.123+00:00] [info] hello {"Z":null,"kind":"fetch","ms":5})"},
      {"a number", Json(5), "[2023-11-14T22:13:20.123+00:00] [info] hello"},
      {"an array", Json::array({1}), "[2023-11-14T22:13:20.123+00:00] [info] hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ManualClock clock(kNow);
    std::ostringstream out, err;
    // A new logger for each case restarts the numbering, which is why the expected id can always
    // end in "-1".
    Logger logger(clock, out, err);
    const LogEntry entry = logger.log("info", "hello", c.meta);
    EXPECT_EQ(entry.meta, c.meta);  // kept as given, whatever the line shows
    EXPECT_EQ(out.str(), std::string(c.line) + "\n");
    // The id joins the clock's milliseconds and the running number. `time` and `ts` are the same
    // instant, as text and as a number.
    EXPECT_EQ(to_json(entry), (Json{{"id", "log-1700000000123-1"},
                                    {"time", "2023-11-14T22:13:20.123+00:00"},
                                    {"ts", kNow},
                                    {"level", "info"},
                                    {"message", "hello"},
                                    {"meta", c.meta}}));
  }
}

// Levels are matched exactly, so "Warn", "ERROR" and the empty level all go to standard output.
TEST(LoggerTest, OnlyWarnAndErrorGoToStandardError) {
  const ManualClock clock(kNow);
  std::ostringstream out, err;
  Logger logger(clock, out, err);
  for (const char* level : {"info", "warn", "error", "Warn", "ERROR", ""})
    logger.log(level, std::string("m-") + level);
  // Takes what follows the last space. This works because these messages hold no spaces and no
  // meta is passed that would follow them.
  const auto message = [](const std::string& line) { return line.substr(line.rfind(' ') + 1); };
  std::vector<std::string> to_out, to_err;
  for (const auto& line : lines_of(out.str())) to_out.push_back(message(line));
  for (const auto& line : lines_of(err.str())) to_err.push_back(message(line));
  EXPECT_EQ(to_err, (std::vector<std::string>{"m-warn", "m-error"}));
  EXPECT_EQ(to_out, (std::vector<std::string>{"m-info", "m-Warn", "m-ERROR", "m-"}));
}

TEST(LoggerTest, TailKeepsTheLast400InOrder) {
  const ManualClock clock(kNow);  // every entry in the same millisecond
  std::ostringstream out, err;
  Logger logger(clock, out, err);
  EXPECT_TRUE(logger.tail(80).empty());
  // One entry more than the tail holds, so entry 1 is pushed out and the ids run from 2 to 401.
  // With the clock frozen, the running number is all that tells them apart, and it must not
  // restart or shift when old entries go.
  for (int i = 1; i <= 401; ++i) logger.log("info", "entry " + std::to_string(i));

  // Asking for more than is kept returns what there is, oldest first.
  const auto all = logger.tail(1000);
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(all.front().id, "log-1700000000123-2");
  EXPECT_EQ(all.front().message, "entry 2");
  EXPECT_EQ(all.back().id, "log-1700000000123-401");
  EXPECT_EQ(all.back().ts, kNow);

  const auto last = logger.tail(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].message, "entry 400");
  EXPECT_EQ(last[1].message, "entry 401");
  EXPECT_TRUE(logger.tail(0).empty());
}

// Setting a file creates its missing parent folder. Entries logged earlier are not written to it
// afterwards: "before" does not appear in the expected text.
TEST(LoggerTest, AppendsEachLineToTheFileOnceOneIsSet) {
  TempDir dir;
  const fs::path file = dir / "logs" / "quillon.log";
  ManualClock clock(kNow);
  std::ostringstream out, err;
  Logger logger(clock, out, err);
  logger.log("info", "before");
  EXPECT_FALSE(logger.file_path().has_value());

  logger.set_file(file);
  EXPECT_TRUE(fs::is_directory(dir / "logs"));
  EXPECT_EQ(logger.file_path(), file);
  // Placed after set_file, so the next log call finds text already there and must add to it
  // instead of replacing it.
  write_text(file, "from an earlier run\n");
  logger.log("info", "Quillon starting", Json{{"version", kVersion}});
  // The logger follows this very clock object, so the second line reads .124 instead of .123.
  clock.advance(1);
  logger.log("error", "runFetch failed", Json{{"message", "no network"}});
  EXPECT_EQ(
      read_text(file),
      "from an earlier run\n"
      "[2023-11-14T22:13:20.123+00:00] [info] Quillon starting {\"version\":\"" +
          std::string(kVersion) +
          "\"}\n"
          "[2023-11-14T22:13:20.124+00:00] [error] runFetch failed {\"message\":\"no network\"}\n");
}

// With a symbolic link at the log's path, the link's target must stay untouched, and the entry
// must still reach the tail.
TEST(LoggerTest, ALinkPlantedAtTheLogsNameIsNotWrittenThrough) {
  TempDir dir;
  write_text(dir / "victim", "precious");
  fs::create_directories(dir / "logs");
  fs::create_symlink(dir / "victim", dir / "logs" / "quillon.log");
  const ManualClock clock(kNow);
  std::ostringstream out, err;
  Logger logger(clock, out, err);
  logger.set_file(dir / "logs" / "quillon.log");
  logger.log("info", "Quillon starting");
  EXPECT_EQ(read_text(dir / "victim"), "precious");
  EXPECT_EQ(logger.tail(1).size(), 1u);
}

TEST(LoggerTest, TurnsTheFileOverAtTheLimitKeepingThreeOld) {
  TempDir dir;
  const fs::path file = dir / "quillon.log";
  const ManualClock clock(kNow);
  std::ostringstream out, err;
  Logger logger(clock, out, err);
  // Logged before a file is set, so measuring the line adds nothing to the file. The frozen clock
  // gives all later lines this same length, and the limit of two lines is therefore exact.
  const std::string line = log_line(logger.log("info", "x")) + "\n";
  // Two lines fill a file: nine lines turn four files over, the oldest of which is deleted.
  logger.set_file(file, LogRotation{2 * line.size(), 3});
  for (int i = 0; i < 9; ++i) logger.log("info", "x");
  EXPECT_EQ(read_text(file), line);
  for (const char* old : {".1", ".2", ".3"}) {
    SCOPED_TRACE(old);
    EXPECT_EQ(read_text(fs::path(file.string() + old)), line + line);
  }
  EXPECT_FALSE(fs::exists(file.string() + ".4"));
}

// "blocker" is a regular file, so no folder can be made under that name. Neither set_file nor log
// may throw for it, and the entry still reaches the tail and the error stream.
TEST(LoggerTest, AFileThatCannotBeWrittenLosesOnlyTheLine) {
  TempDir dir;
  write_text(dir / "blocker", "a file where a folder should be");
  const ManualClock clock(kNow);
  std::ostringstream out, err;
  Logger logger(clock, out, err);
  logger.set_file(dir / "blocker" / "quillon.log");
  const LogEntry entry = logger.log("error", "still logged");
  EXPECT_EQ(logger.tail(5), std::vector<LogEntry>{entry});
  EXPECT_EQ(err.str(), log_line(entry) + "\n");
}

// Numbering, the tail, the file and the stream must agree on one order, so the logger has to do
// all four as a single step for each entry. If the number were taken separately from a write, two
// threads could swap their lines.
TEST(LoggerTest, ThreadsNumberKeepAndWriteEntriesInOneOrder) {
  TempDir dir;
  const fs::path file = dir / "quillon.log";
  std::ostringstream out, err;
  Logger logger(system_clock(), out, err);
  logger.set_file(file);
  constexpr int kThreads = 4;
  constexpr int kEach = 100;  // 400 in all: exactly the tail
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which is sound since the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        logger.log("info", "thread " + std::to_string(t), Json{{"i", i}});
      }
    });
  }
  // The tail and the streams are read without further locking here, so all writers must have
  // finished first.
  for (auto& thread : threads) thread.join();

  const auto tail = logger.tail(kThreads * kEach);
  ASSERT_EQ(tail.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    // The dash belongs to the check: without it, the number 1 would also match an id ending in 11.
    EXPECT_TRUE(tail[i].id.ends_with("-" + std::to_string(i + 1))) << tail[i].id;
    expected.push_back(log_line(tail[i]));
  }
  EXPECT_EQ(lines_of(read_text(file)), expected);
  EXPECT_EQ(lines_of(out.str()), expected);
}

}  // namespace
}  // namespace quillon
