/*
 * Checks the state behind the tray shell: how it loads, repairs, merges and saves the settings
 * file, and what follows a change. A change passes from the given keys into the file as it stands
 * on disk, then to the window, the login registration and the tray menu, and to the page as one
 * "settings:changed" event. The file is shared with the core, which writes its own keys, so
 * several tests change it behind the state's back, one of them from a second thread. The fixture's
 * set_up() loads the state over a temporary folder and clears the window's recorded calls.
 */
#include "trellis/trellis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "quillon/settings.h"
#include "quillon/version.h"
#include "shell/fake/fake_host.h"
#include "shell_config.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Compared byte for byte with the saved file. The three shell keys come first and the other keys
// follow in alphabetical order, with two-space indents and no line end after the closing brace.
constexpr const char* kFirstFile = R"({
  "opacity": 1.0,
  "alwaysOnTop": false,
  "startMinimised": false,
  "activeView": "analytics",
  "autoFetchHours": 24,
  "autoStarHistory": true,
  "demoMode": false,
  "fetchConcurrency": 4,
  "githubHost": "github.com",
  "includeArchived": true,
  "includeForks": false,
  "lastFetchAt": null,
  "layout": {
    "tableH": 140
  },
  "onboardingComplete": false,
  "owners": [],
  "releasePageAfterSeconds": 60,
  "repoVisibility": "public",
  "showDebugBar": false,
  "starHistoryLoaded": false,
  "timings": []
})";

// Keeps the keys in file order, unlike the sorted Json. A parse failure is reported and yields an
// empty value, so the test goes on to its own comparisons.
OrderedJson file_json(const fs::path& path) {
  auto parsed = parse_json(read_text(path));
  EXPECT_TRUE(parsed) << parsed.message();
  return parsed ? *parsed : OrderedJson();
}

class TrellisTest : public ::testing::Test {
 protected:
  // `dir_` is declared before `host_`, so the folder exists when the host's options take its path.
  TrellisTest() : host_(options_for(dir_.path())) {}

  static FakeHost::Options options_for(const fs::path& dir) {
    FakeHost::Options o;
    o.app_data_dir = dir;
    return o;
  }

  fs::path settings_file() const { return dir_ / "quillon-settings.json"; }

  // Replaces the state of an earlier call, which makes references returned before invalid. Just
  // the window's calls are cleared, so what the loading itself did to the window does not mix with
  // what a test causes.
  TrellisState& set_up() {
    auto state = TrellisState::set_up(host_, app_shell_config());
    EXPECT_TRUE(state) << state.message();
    state_ = std::move(state).value();
    host_.main_window().clear_calls();
    return *state_;
  }

  TempDir dir_;
  FakeHost host_;
  std::unique_ptr<TrellisState> state_;
};

TEST_F(TrellisTest, FirstStartWritesTheDefaultsWithTheShellKeysFirst) {
  TrellisState& s = set_up();
  EXPECT_EQ(read_text(settings_file()), kFirstFile);
  EXPECT_EQ(s.settings_path(), settings_file());
  // The snapshot compares as generic JSON, where key order plays no part; the line above checks
  // the order in the file.
  EXPECT_EQ(s.settings_snapshot(), to_generic(*parse_json(kFirstFile)));
}

TEST_F(TrellisTest, UnparsableFilesAreReplacedByTheDefaults) {
  // Four ways to be unusable: cut off, empty, valid JSON that is not an object, and an object that
  // repeats a key. Each row overwrites the file the one before had repaired.
  for (const char* content : {"{\"opacity\": 0.5,", "", "[1, 2]", "{\"a\": 1, \"a\": 2}"}) {
    SCOPED_TRACE(content);
    write_text(settings_file(), content);
    set_up();
    EXPECT_EQ(read_text(settings_file()), kFirstFile);
  }
}

TEST_F(TrellisTest, AFileThatCannotBeReadFailsTheSetUp) {
  // A missing file means a first start, but one that exists and cannot be read is an error. Taking
  // defaults here could overwrite settings that are still there.
  fs::create_directories(settings_file());  // a folder where the file should be
  auto state = TrellisState::set_up(host_, app_shell_config());
  ASSERT_FALSE(state);
  EXPECT_NE(state.message().find("quillon-settings.json"), std::string::npos) << state.message();
}

TEST_F(TrellisTest, StoredOpacityIsSanitisedOnLoadAndWrittenBackOnlyWhenItChanged) {
  const struct {
    const char* stored;
    double loaded;
    bool rewritten;
  } cases[] = {
      {"0.94", 1.0, true}, {"0.94005", 1.0, true}, {"0.9", 0.9, false},   {"0.2", 0.35, true},
      {"5", 1.0, true},    {"1", 1.0, false},      {"0.35", 0.35, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string content = std::string("{\"lastFetchAt\": 7, \"opacity\": ") + c.stored +
                                ", \"timings\": [{\"kind\": \"auth\", \"ms\": 5, \"at\": 1}]}";
    write_text(settings_file(), content);
    TrellisState& s = set_up();
    EXPECT_EQ(s.setting("opacity"), Json(c.loaded));
    if (c.rewritten) {
      const OrderedJson file = file_json(settings_file());
      EXPECT_EQ(file["opacity"], c.loaded);
      EXPECT_EQ(file["lastFetchAt"], 7);  // the core's keys stay
      EXPECT_EQ(file["timings"].size(), 1u);
    } else {
      // The content is on one line, not in the indented form a save produces, so equal bytes prove
      // that nothing was written.
      EXPECT_EQ(read_text(settings_file()), content);
    }
  }
}

// Faulty shell keys are replaced one by one: opacity and alwaysOnTop fall back to their defaults,
// while the valid startMinimised and the core's keys survive the rewrite.
TEST_F(TrellisTest, AShellKeyOfTheWrongKindTakesItsDefaultAndKeepsTheRestOfTheFile) {
  write_text(settings_file(),
             R"({"opacity": "dim", "alwaysOnTop": "yes", "startMinimised": true,
                 "lastFetchAt": 42, "timings": [{"kind": "fetch", "ms": 9, "at": 3}]})");
  TrellisState& s = set_up();
  EXPECT_EQ(s.setting("opacity"), Json(1.0));
  EXPECT_EQ(s.setting("alwaysOnTop"), Json(false));
  EXPECT_EQ(s.setting("startMinimised"), Json(true));
  const OrderedJson file = file_json(settings_file());
  EXPECT_EQ(file["opacity"], 1.0);
  EXPECT_EQ(file["alwaysOnTop"], false);
  EXPECT_EQ(file["lastFetchAt"], 42);
  EXPECT_EQ(file["timings"][0]["ms"], 9);
}

// The rows share one state, so their order matters: "x" and null are ignored and leave the 0.94 of
// the row before. Unlike loading, setting keeps 0.94 as given.
TEST_F(TrellisTest, SettingOpacityClampsButKeeps094AndIgnoresNonNumbers) {
  TrellisState& s = set_up();
  const struct {
    Json given;
    double stored;
  } cases[] = {
      {0.2, 0.35}, {5, 1.0}, {0.94, 0.94}, {"x", 0.94}, {nullptr, 0.94}, {0.5, 0.5}, {1, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    host_.clear_events();
    const Json after = s.settings_set(Json{{"opacity", c.given}});
    EXPECT_EQ(after["opacity"], c.stored);
    EXPECT_EQ(file_json(settings_file())["opacity"], c.stored);
    const auto changed = host_.events_named("settings:changed");
    // An ignored value still produces one event, so the page can put its control back to the
    // stored value.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload, after);
  }
}

// The window is asked to fade in both cases. If it can, the page's own style is emptied so the two
// do not add up; if it cannot, the page takes the value, here 0.2 raised to 0.35.
TEST_F(TrellisTest, OpacityReachesTheWindowOrThePageWhenTheWindowCannotFade) {
  TrellisState& s = set_up();
  s.settings_set(Json{{"opacity", 0.5}});
  EXPECT_EQ(host_.main_window().calls(),
            (std::vector<std::string>{"opacity 0.5",
                                      "eval document.documentElement.style.opacity = '';"}));

  host_.main_window().clear_calls();
  host_.main_window().set_native_opacity_works(false);
  s.settings_set(Json{{"opacity", 0.2}});
  EXPECT_EQ(host_.main_window().calls(),
            (std::vector<std::string>{"opacity 0.35",
                                      "eval document.documentElement.style.opacity = '0.35';"}));
}

TEST_F(TrellisTest, EachShellKeyHasItsOwnSideEffectAndOtherKeysHaveNone) {
  TrellisState& s = set_up();
  s.settings_set(Json{{"showDebugBar", true}});
  EXPECT_TRUE(host_.main_window().calls().empty());
  EXPECT_TRUE(host_.launch_at_login_calls().empty());
  EXPECT_EQ(file_json(settings_file())["showDebugBar"], true);
  EXPECT_EQ(host_.events_named("settings:changed").size(), 1u);

  s.settings_set(Json{{"alwaysOnTop", true}, {"startMinimised", true}});
  EXPECT_EQ(host_.main_window().calls(), std::vector<std::string>{"always-on-top true"});
  EXPECT_EQ(host_.launch_at_login_calls(), std::vector<bool>{true});

  // The tray menu follows the settings; this program's menu reads as below.
  const auto menu = host_.tray_menu();
  ASSERT_TRUE(menu);
  std::vector<std::string> lines;
  // Each item becomes "id|text" with "|checked" or "|disabled" added. The version line has no id,
  // so its text starts with the bar.
  for (const auto& item : *menu) {
    lines.push_back(item.kind == TrayMenuItem::Kind::kSeparator
                        ? "-"
                        : item.id + "|" + item.text + (item.checked ? "|checked" : "") +
                              (item.enabled ? "" : "|disabled"));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "show|Show Quillon", "hide|Hide Quillon", "-",
                       "always-on-top|Always on Top|checked",
                       "start-minimised|Start Minimised|checked", "-", "extra:refresh|Refresh data",
                       "extra:notify:quiet|Quiet Mode", "-", "check-updates|Check for Updates",
                       "|Version " + std::string(kVersion) + "|disabled", "quit|Quit"}));
}

TEST_F(TrellisTest, APartialThatIsNotAnObjectChangesNothingButStillSavesAndTells) {
  TrellisState& s = set_up();
  const Json before = s.settings_snapshot();
  for (const Json& partial : {Json(5), Json("opacity"), Json::array({1}), Json(nullptr)}) {
    SCOPED_TRACE(partial.dump());
    // Removing the file first proves that every call saves, even when the partial holds nothing to
    // apply.
    fs::remove(settings_file());
    host_.clear_events();
    EXPECT_EQ(s.settings_set(partial), before);
    EXPECT_EQ(read_text(settings_file()), kFirstFile);
    EXPECT_EQ(host_.events_named("settings:changed").size(), 1u);
  }
  EXPECT_TRUE(host_.main_window().calls().empty());
  EXPECT_TRUE(host_.launch_at_login_calls().empty());
}

TEST_F(TrellisTest, SavingKeepsWhatAnotherWriterStoredInBetween) {
  TrellisState& s = set_up();
  // The core saves its own keys after the shell loaded the file.
  OrderedJson file = file_json(settings_file());
  file["lastFetchAt"] = 1719750000000;
  file["showDebugBar"] = true;
  file["timings"] = OrderedJson::array({{{"kind", "auth"}, {"ms", 100}, {"at", 5}}});
  write_text(settings_file(), to_pretty(file));

  // Saving applies the given keys to the file as it is now. The memory still holds showDebugBar
  // false, but the true on disk wins because this call does not name that key.
  const Json after = s.settings_set(Json{{"alwaysOnTop", true}, {"layout", {{"tableH", 190}}}});
  const OrderedJson saved = file_json(settings_file());
  EXPECT_EQ(saved["alwaysOnTop"], true);
  EXPECT_EQ(saved["layout"]["tableH"], 190);
  EXPECT_EQ(saved["lastFetchAt"], 1719750000000);
  EXPECT_EQ(saved["showDebugBar"], true);  // not the stale false held in memory
  EXPECT_EQ(saved["timings"].size(), 1u);
  EXPECT_EQ(after, to_generic(saved));
}

// The core's calls and the state's calls rewrite the same file from two threads. Every round adds
// something of its own, a timing sample or a "pageN" key, so one lost update shows as a gap.
TEST_F(TrellisTest, TheCoreAndTheShellSavingAtOnceLoseNoKey) {
  TrellisState& s = set_up();
  constexpr int kRounds = 40;  // fewer than the 50 samples the file keeps
  std::thread core([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(record_timing(dir_.path(), "auth", static_cast<std::uint64_t>(i)));
      if (i % 8 == 0) {
        EXPECT_TRUE(set_last_fetch_at(dir_.path(), 1000 + i));
      }
    }
  });
  std::thread shell([&] {
    for (int i = 0; i < kRounds; ++i) {
      s.settings_set(Json{{"page" + std::to_string(i), i}, {"opacity", 0.5}});
      if (i % 8 == 0) s.settings_get();
    }
  });
  core.join();
  shell.join();

  const OrderedJson file = file_json(settings_file());
  ASSERT_EQ(file["timings"].size(), static_cast<std::size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(file["timings"][static_cast<std::size_t>(i)]["ms"], i);
    EXPECT_EQ(file["page" + std::to_string(i)], i);
  }
  // The core stores this at rounds 0, 8, 16, 24 and 32, so the last value is 1000 + 32.
  EXPECT_EQ(file["lastFetchAt"], 1032);
  EXPECT_EQ(file["opacity"], 0.5);
  EXPECT_EQ(load_settings(dir_.path()).timings.size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(s.settings_get()["timings"].size(), static_cast<std::size_t>(kRounds));
}

TEST_F(TrellisTest, AFailedWriteKeepsTheChangeInMemoryAndStillTellsThePage) {
  TrellisState& s = set_up();
  // Without its folder the file cannot be written, so the new value can come from memory alone.
  fs::remove_all(dir_.path());
  const Json after = s.settings_set(Json{{"showDebugBar", true}});
  EXPECT_EQ(after["showDebugBar"], true);
  EXPECT_EQ(s.setting("showDebugBar"), Json(true));
  EXPECT_EQ(host_.events_named("settings:changed").size(), 1u);
}

TEST_F(TrellisTest, CommandsReadTheFileAndRejectAMissingPartial) {
  TrellisState& s = set_up();
  Dispatcher d(host_);
  s.register_commands(d);

  // The file is changed without telling the state; the command has to read it again to answer
  // "all".
  OrderedJson file = file_json(settings_file());
  file["repoVisibility"] = "all";
  write_text(settings_file(), to_pretty(file));
  const auto got = FakeHost::call(d, "settings_get", Json::object());
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ((*got)["repoVisibility"], "all");

  const auto state = FakeHost::call(d, "app_get_state", Json::object());
  ASSERT_TRUE(state) << state.message();
  EXPECT_EQ(*state, (Json{{"platform", "linux"}, {"settings", *got}, {"version", kVersion}}));

  const auto missing = FakeHost::call(d, "settings_set", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "settings_set: argument \"partial\" is missing");

  // The answer holds the whole merged settings, not just the key that was set, so the
  // repoVisibility written by hand is in it too.
  const auto set = FakeHost::call(d, "settings_set", Json{{"partial", {{"activeView", "health"}}}});
  ASSERT_TRUE(set) << set.message();
  EXPECT_EQ((*set)["activeView"], "health");
  EXPECT_EQ((*set)["repoVisibility"], "all");
}

TEST_F(TrellisTest, EventsReachThePageAndThenInProcessListeners) {
  TrellisState& s = set_up();
  std::vector<std::string> heard;
  s.listen("tray:action", [&](std::string_view payload) {
    heard.emplace_back(payload);
    EXPECT_EQ(host_.events_named("tray:action").size(), heard.size());  // the page heard first
  });
  // This listener throws at each action. The emits after it must still go through, so its
  // exception may not reach the caller.
  s.listen("tray:action", [](std::string_view) { throw std::runtime_error("listener bug"); });
  s.emit("tray:action", "refresh");
  s.emit("tray:check-updates", nullptr);
  s.settings_set(Json{{"showDebugBar", true}});
  EXPECT_EQ(heard, std::vector<std::string>{"\"refresh\""});
  // Two emits and one settings change; the listeners' own calls add nothing to the host's record.
  EXPECT_EQ(host_.events().size(), 3u);
}

// Storing merges and saves as a settings change does, but sends no event, so a page is not told. A
// key that is neither stored nor has a default reads as nullopt, not as JSON null.
TEST_F(TrellisTest, TheApplicationStoresItsKeysWithoutAnEvent) {
  TrellisState& s = set_up();
  ASSERT_TRUE(s.store_settings(Json{{"lastFetchAt", 1234}, {"onboardingComplete", true}}));
  EXPECT_EQ(s.setting("lastFetchAt"), Json(1234));
  EXPECT_EQ(s.setting("demoMode"), Json(false));
  EXPECT_EQ(s.setting("missing"), std::nullopt);
  const OrderedJson saved = file_json(settings_file());
  EXPECT_EQ(saved["lastFetchAt"], 1234);
  EXPECT_EQ(saved["onboardingComplete"], true);
  EXPECT_TRUE(host_.events().empty());
}

TEST_F(TrellisTest, TheUpdateNoticeSitsDisabledUnderTheVersionUntilCleared) {
  TrellisState& s = set_up();
  auto texts = [&s] {
    std::vector<std::string> out;
    for (const auto& item : s.tray_menu()) out.push_back(item.text);
    return out;
  };
  const std::vector<std::string> plain = texts();
  s.set_update_notice("Version 1.2.0 available");
  const TrayMenu menu = s.tray_menu();
  ASSERT_EQ(menu.size(), plain.size() + 1);
  // The notice is found by its text because it has no id. Its neighbours then fix its place: the
  // version line before it and "quit" after it.
  const auto at = std::find_if(menu.begin(), menu.end(), [](const TrayMenuItem& item) {
    return item.text == "Version 1.2.0 available";
  });
  ASSERT_NE(at, menu.end());
  EXPECT_TRUE(std::prev(at)->text.starts_with("Version "));
  EXPECT_FALSE(at->enabled);
  EXPECT_TRUE(at->id.empty());  // choosing it does nothing
  EXPECT_EQ(std::next(at)->id, "quit");
  s.set_update_notice("");
  EXPECT_EQ(texts(), plain);
}

TEST_F(TrellisTest, QuitListenersHearTheQuitInOrder) {
  TrellisState& s = set_up();
  std::vector<int> heard;
  s.on_quit([&] { heard.push_back(1); });
  s.on_quit([&] { heard.push_back(2); });
  EXPECT_TRUE(heard.empty());
  s.announce_quit();
  EXPECT_EQ(heard, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace quillon
