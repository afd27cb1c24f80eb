/*
 * Checks how the settings record is read from, written to and changed in one JSON file in a data
 * folder, and what is worked out from it: timing averages and whether an automatic fetch is due.
 * The tests put raw JSON text, or nothing, into a fresh temporary folder, call an operation and
 * inspect the outcome. load_settings gives the typed view of the result, while the file's own
 * object shows key order and keys foreign to the record. A manual clock fixes the time where the
 * result depends on it, and the last test runs the writers against each other.
 */
#include "quillon/settings.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::day_ms;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Walks the object in its stored order, which an ordered JSON object keeps from insertion, so
// comparing the returned vectors checks the order of the keys as well as their presence.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A failed read is recorded as a test failure and replaced by an empty object, so the caller
// carries on. The fatal ASSERT form is not possible here, because it needs a function that returns
// void.
OrderedJson file_object(const fs::path& dir) {
  auto object = read_settings_object(dir);
  EXPECT_TRUE(object.has_value());
  return object.value_or(OrderedJson::object());
}

// The sequence matters: saved files are compared with this list as a vector, so moving a key here
// or in the writer fails the save tests.
const std::vector<std::string> kRecordKeys = {
    "autoFetchHours",     "starHistoryLoaded", "showDebugBar",    "layout",
    "activeView",         "timings",           "lastFetchAt",     "repoVisibility",
    "onboardingComplete", "demoMode",          "autoStarHistory", "fetchConcurrency"};

// One bad value discards the whole record, not just its own key: in "hours as text" demoMode is a
// valid true, yet the result is still the blank record. The same holds for one negative timing
// beside a good one.
TEST(LoadSettingsTest, UnusableFileGivesTheBlankRecordAndIsLeftAlone) {
  const struct {
    const char* name;
    const char* text;  // nullptr: no file at all
  } cases[] = {
      {"no file", nullptr},
      {"not json", "{\"autoFetchHours\": 6,"},
      {"not an object", "[1, 2]"},
      {"hours as text", R"({"autoFetchHours": "24", "demoMode": true})"},
      {"one bad timing sample",
       R"({"timings": [{"kind": "auth", "ms": 5, "at": 1}, {"kind": "auth", "ms": -5, "at": 2}]})"},
      {"key written twice", R"({"demoMode": true, "demoMode": false})"},
  };
  // The blank record is not a default-constructed AppSettings: its hours are 0 and its layout is
  // null, where AppSettings{} has 24 and a table height. Pinning this first keeps the comparisons
  // below meaningful.
  const AppSettings blank = blank_settings();
  EXPECT_EQ(blank.auto_fetch_hours, 0u);
  EXPECT_EQ(blank.active_view, "");
  EXPECT_EQ(blank.repo_visibility, "");
  EXPECT_TRUE(blank.layout.is_null());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.text != nullptr) write_text(settings_file_path(dir.path()), c.text);
    EXPECT_EQ(load_settings(dir.path()), blank);
    if (c.text != nullptr) {
      // Compared as text, so a load that rewrote or tidied the file would fail even if the meaning
      // stayed the same.
      EXPECT_EQ(read_text(settings_file_path(dir.path())), c.text);
    }
  }
}

// An empty object is a usable file, so absent keys take the member defaults (24 hours) and not the
// blank record's values (0 hours).
TEST(LoadSettingsTest, MissingKeysTakeTheirOwnDefaultsAndUnknownKeysAreIgnored) {
  TempDir dir;
  write_text(settings_file_path(dir.path()), "{}");
  EXPECT_EQ(load_settings(dir.path()), AppSettings{});
  EXPECT_EQ(AppSettings{}.auto_fetch_hours, 24u);
  EXPECT_EQ(AppSettings{}.layout, (Json{{"tableH", 140}}));

  // A null lastFetchAt counts as not set, not as a bad value, and foreign keys do not spoil the
  // file whatever their type. Only the hours differ from the defaults.
  write_text(settings_file_path(dir.path()),
             R"({"opacity": 0.8, "autoFetchHours": 6, "lastFetchAt": null, "windowBounds": [1]})");
  AppSettings expected;
  expected.auto_fetch_hours = 6;
  EXPECT_EQ(load_settings(dir.path()), expected);
}

// demoMode belongs to the record, so its odd value is overwritten and it moves to its place among
// the record's keys; opacity, zeta and alpha follow in the order they had. The odd value would
// make a load give up on the file, but a save still carries the foreign keys over.
TEST(SaveSettingsTest, WritesItsKeysFirstAndKeepsTheOthersInTheirOrder) {
  TempDir dir;
  write_text(settings_file_path(dir.path()),
             R"({"opacity": 0.8, "zeta": {"b": 1, "a": 2}, "demoMode": "odd", "alpha": [1]})");
  AppSettings settings;
  settings.demo_mode = true;
  // A negative instant, before 1970, has to survive the round trip checked at the end.
  settings.last_fetch_at = -1;
  ASSERT_TRUE(save_settings(dir.path(), settings));

  const std::string text = read_text(settings_file_path(dir.path()));
  const OrderedJson written = file_object(dir.path());
  std::vector<std::string> expected_keys = kRecordKeys;
  expected_keys.insert(expected_keys.end(), {"opacity", "zeta", "alpha"});
  EXPECT_EQ(keys_of(written), expected_keys);
  EXPECT_EQ(keys_of(written["zeta"]), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(written["opacity"], 0.8);
  // Parsing the file and printing it again must give the same text, which pins the layout on disk
  // to that of to_pretty.
  EXPECT_EQ(text, to_pretty(written));
  EXPECT_EQ(load_settings(dir.path()), settings);
}

// Two folder levels are absent at the first save. The blank record still writes its full set of
// keys, so empty and null values are stored and not left out.
TEST(SaveSettingsTest, StartsAfreshFromAnUnreadableFileAndCreatesTheFolder) {
  TempDir dir;
  const fs::path data = dir / "new" / "data";
  ASSERT_TRUE(save_settings(data, blank_settings()));
  EXPECT_EQ(keys_of(file_object(data)), kRecordKeys);

  write_text(settings_file_path(data), "not json");
  ASSERT_TRUE(save_settings(data, AppSettings{}));
  EXPECT_EQ(load_settings(data), AppSettings{});
}

// A folder at the file's path makes the write fail without relying on permissions. The error has
// to name the settings file, and record_timing has to pass the failure on too.
TEST(SaveSettingsTest, AFailedWriteIsReportedAndLeavesNoFile) {
  TempDir dir;
  fs::create_directories(settings_file_path(dir.path()));  // a folder where the file belongs
  const Status saved = save_settings(dir.path(), AppSettings{});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.message().find(kSettingsFile), std::string::npos);
  EXPECT_TRUE(fs::is_directory(settings_file_path(dir.path())));
  EXPECT_FALSE(record_timing(dir.path(), "auth", 1));
}

// Samples 0 to 50 are recorded, one more than is kept, so sample 0 drops out and sample i ends up
// at index i - 1. Its time is 1000 + 10 * i, which gives 1010 for the first one left and 1490 for
// sample 49 at index 48.
TEST(RecordTimingTest, KeepsTheNewestFiftyWithTheirDetailsAndTheOtherKeys) {
  TempDir dir;
  write_text(settings_file_path(dir.path()), R"({"opacity": 0.8, "autoFetchHours": 6})");
  ManualClock clock(1000);
  for (std::uint64_t i = 0; i < 51; ++i) {
    const char* kind = i % 3 == 0 ? "auth" : (i % 3 == 1 ? "fetch" : "history");
    // Details that are not an object, such as 7, add nothing to the sample. Those of sample 49
    // contain an "ms" that clashes with the fixed member, and only "repos" may come through.
    const Json details = i == 49 ? Json{{"repos", 12}, {"ms", 1}} : Json(7);
    ASSERT_TRUE(record_timing(dir.path(), kind, i, details, clock));
    clock.advance(10);
  }
  const AppSettings settings = load_settings(dir.path());
  ASSERT_EQ(settings.timings.size(), 50u);
  EXPECT_EQ(settings.timings.front().ms, 1u);  // the first sample is gone
  EXPECT_EQ(settings.timings.front().at, 1010);
  EXPECT_EQ(settings.auto_fetch_hours, 6u);
  EXPECT_EQ(settings.timings[48].extra, (OrderedJson{{"repos", 12}}));
  EXPECT_EQ(settings.timings[48].ms, 49u);  // details cannot override the fixed members
  EXPECT_EQ(settings.timings[47].extra, OrderedJson::object());
  EXPECT_EQ(file_object(dir.path())["opacity"], 0.8);

  const Json summary = timing_summary(dir.path());
  EXPECT_EQ(summary["authCount"].get<int>() + summary["fetchCount"].get<int>() +
                summary["historyCount"].get<int>() + summary["trafficCount"].get<int>(),
            50);
  // Sample 49 is a "fetch" with details; the summary shows only its fixed members.
  EXPECT_EQ(summary["lastFetch"], (Json{{"kind", "fetch"}, {"ms", 49}, {"at", 1490}}));
}

TEST(TimingSummaryTest, AveragesRoundHalfAwayFromZeroPerKind) {
  // The first three averages are 201/2 = 100.5, 4/3 = 1.33 and 5/3 = 1.67. In the last case the
  // sum does not fit in 64 bits: if it wrapped, the average would come out at about half of kMax.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::vector<std::uint64_t> ms;
    std::uint64_t avg;
  } cases[] = {
      {"half rounds up", {100, 101}, 101},
      {"below half rounds down", {1, 1, 2}, 1},
      {"above half rounds up", {1, 2, 2}, 2},
      {"single zero", {0}, 0},
      {"beyond 64 bits stays at the largest count", {kMax, kMax}, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ManualClock clock(5);
    for (std::uint64_t ms : c.ms) ASSERT_TRUE(record_timing(dir.path(), "auth", ms, {}, clock));
    // Recorded after the real samples, so a match that ignored case would change the average, the
    // count and the last sample alike.
    ASSERT_TRUE(record_timing(dir.path(), "Auth", 999999, {}, clock));  // kinds are exact
    const Json summary = timing_summary(dir.path());
    EXPECT_EQ(summary["authAvgMs"], c.avg);
    EXPECT_EQ(summary["authCount"], c.ms.size());
    EXPECT_EQ(summary["lastAuth"], (Json{{"kind", "auth"}, {"ms", c.ms.back()}, {"at", 5}}));
  }
}

// Twelve entries are four kinds times an average, a count and a last sample. A null average keeps
// "no samples" apart from a true average of 0.
TEST(TimingSummaryTest, WithoutSamplesEveryAverageAndLastSampleIsNull) {
  TempDir dir;
  const Json summary = timing_summary(dir.path());
  EXPECT_EQ(summary.size(), 12u);
  for (const char* kind : {"auth", "fetch", "history", "traffic"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(summary[std::string(kind) + "AvgMs"].is_null());
    EXPECT_EQ(summary[std::string(kind) + "Count"], 0);
  }
  for (const char* key : {"lastAuth", "lastFetch", "lastHistory", "lastTraffic"}) {
    EXPECT_TRUE(summary[key].is_null()) << key;
  }
}

TEST(AutoFetchDueTest, DueOnlyWhenStrictlyOlderThanTheHours) {
  constexpr std::int64_t kHour = 3'600'000;
  const std::int64_t now = day_ms("2024-05-03");
  // The smallest instant and the largest hour count push the arithmetic past 64 bits: hours times
  // 3,600,000 overflows, and so does now minus the smallest instant. The expected answers hold
  // only if neither wraps.
  const std::string kMin = std::to_string(std::numeric_limits<std::int64_t>::min());
  const struct {
    const char* name;
    std::string file;  // empty: no file
    bool due;
  } cases[] = {
      {"no file", "", true},
      {"never fetched", R"({"autoFetchHours": 24, "lastFetchAt": null})", true},
      {"exactly 24 hours old",
       R"({"autoFetchHours": 24, "lastFetchAt": )" + std::to_string(now - 24 * kHour) + "}", false},
      {"one millisecond older",
       R"({"autoFetchHours": 24, "lastFetchAt": )" + std::to_string(now - 24 * kHour - 1) + "}",
       true},
      {"zero hours, fetched this instant",
       R"({"autoFetchHours": 0, "lastFetchAt": )" + std::to_string(now) + "}", false},
      {"fetched in the future",
       R"({"autoFetchHours": 0, "lastFetchAt": )" + std::to_string(now + 1) + "}", false},
      {"hours beyond any instant",
       R"({"autoFetchHours": 18446744073709551615, "lastFetchAt": )" + kMin + "}", false},
      {"fetched at the earliest instant", R"({"autoFetchHours": 24, "lastFetchAt": )" + kMin + "}",
       true},
  };
  const ManualClock clock(now);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.file.empty()) write_text(settings_file_path(dir.path()), c.file);
    EXPECT_EQ(auto_fetch_due(dir.path(), clock), c.due);
  }
}

TEST(SetLastFetchAtTest, SetsTheInstantAndKeepsEverythingElse) {
  TempDir dir;
  write_text(settings_file_path(dir.path()), R"({"opacity": 0.5, "activeView": "health"})");
  ASSERT_TRUE(set_last_fetch_at(dir.path(), 1234));
  const AppSettings settings = load_settings(dir.path());
  EXPECT_EQ(settings.last_fetch_at, 1234);
  EXPECT_EQ(settings.active_view, "health");
  EXPECT_EQ(file_object(dir.path())["opacity"], 0.5);
}

// The core's operations and a tray-style writer change the file from several threads at
// once; every change must survive.
TEST(SettingsFileLockTest, ConcurrentReadModifyWritesLoseNothing) {
  // Each thread changes a part of the file that the others leave alone, so the end state is the
  // same for any interleaving. 40 rounds stay under the limit of 50 timings, so a missing sample
  // means a lost write.
  TempDir dir;
  write_text(settings_file_path(dir.path()), R"({"autoFetchHours": 0})");
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(record_timing(dir.path(), "auth", i));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(set_last_fetch_at(dir.path(), i));
  });
  // Edits the raw object and adds keys foreign to the record, which the three other writers must
  // carry along in their own saves.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto written = update_settings_file(
          dir.path(), [&](OrderedJson& s, bool) { s["tray" + std::to_string(i)] = i; });
      EXPECT_TRUE(written);
    }
  });
  // Each increment depends on the value just read, so two overlapping updates would leave the
  // total below 40.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(update_settings(dir.path(), [](AppSettings& s) { ++s.auto_fetch_hours; }));
    }
  });
  // The threads use dir by reference, so they must finish before the checks read the file and
  // before the folder goes away.
  for (auto& t : threads) t.join();

  const AppSettings settings = load_settings(dir.path());
  EXPECT_EQ(settings.timings.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(settings.last_fetch_at, kRounds - 1);
  const OrderedJson file = file_object(dir.path());
  for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(file.contains("tray" + std::to_string(i))) << i;
  EXPECT_EQ(settings.auto_fetch_hours, static_cast<std::uint64_t>(kRounds));
}

}  // namespace
}  // namespace quillon
