/*
 * Sends a tray shell the events a desktop would send it, such as menu picks, page loads, close
 * requests and second launches, and checks what comes out: calls on a fake window, events, the
 * tray menu and the settings file. The fixture's start() builds the host, the state on that host
 * and the shell on that state, after writing the settings file they load. The fake window records
 * its calls in order, so a test clears that record just before the action it measures. Quitting
 * finishes some time after the menu pick, so those tests wait for the hook and then poll for an
 * exit code.
 */
#include "trellis/tray_shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "shell/fake/fake_host.h"
#include "shell_config.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Raising a window that is not kept on top sets it on top, focuses it and takes it off again.
// Tests compare the whole list, so its order and the repeated "always-on-top false" count too. The
// last entry is the opacity, which one test swaps for a stored value.
constexpr const char* kShowSequence[] = {
    "unminimize",          "show",     "always-on-top true", "focus", "always-on-top false",
    "always-on-top false", "opacity 1"};

bool has_call(FakeWindow& w, std::string_view call) {
  const auto calls = w.calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// A tray shell on the fake host, over a settings file in a temporary folder.
class TrayShellTest : public ::testing::Test {
 protected:
  // A test may call this several times to act out several launches over one folder. Null
  // `settings` leaves the file as the launch before left it, so a test that wants a first start
  // must remove the file itself.
  void start(std::vector<std::string> args = {}, const char* settings = nullptr,
             TrellisConfig config = app_shell_config()) {
    // The shell works on the state and the state on the host, so they go in that order, before a
    // new host takes the old one's place.
    shell_.reset();
    state_.reset();
    if (settings != nullptr) write_text(dir_ / "quillon-settings.json", settings);
    FakeHost::Options options;
    options.app_data_dir = dir_.path();
    options.arguments = std::move(args);
    host_ = std::make_unique<FakeHost>(std::move(options));
    auto state = TrellisState::set_up(*host_, std::move(config));
    ASSERT_TRUE(state) << state.message();
    state_ = std::move(state).value();
    shell_ = std::make_unique<TrayShell>(*state_);
    ASSERT_TRUE(shell_->set_up(TrayIconOptions{"main-tray", "Quillon", {}}));
  }

  // An unreadable file is reported here and yields an empty value, so the caller's comparison
  // fails as well instead of using a missing result.
  Json file_json() const {
    auto parsed = parse_generic_json(read_text(dir_ / "quillon-settings.json"));
    EXPECT_TRUE(parsed) << parsed.message();
    return parsed ? *parsed : Json();
  }

  FakeWindow& window() { return host_->main_window(); }

  // Members are destroyed from the last to the first: shell, state, host, then the folder that
  // holds the settings file.
  TempDir dir_;
  std::unique_ptr<FakeHost> host_;
  std::unique_ptr<TrellisState> state_;
  std::unique_ptr<TrayShell> shell_;
};

TEST_F(TrayShellTest, StartUpShowsTheWindowUnlessStartMinimisedApplies) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    // One row stores settings, and what it stores is startMinimised true. Hence the check below
    // can take "has settings" as the expected launch at login; the command-line switch registers
    // nothing.
    const char* settings;
    bool show_at_start;
    bool shown;
  } cases[] = {
      {"plain start", {}, nullptr, true, true},
      {"switch among other arguments",
       {"--data-dir", "x", "--start-minimised"},
       nullptr,
       true,
       false},
      {"stored choice", {}, R"({"startMinimised": true})", true, false},
      {"configuration", {}, nullptr, false, false},
      {"a look-alike switch", {"--start-minimized"}, nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without settings must not inherit the file of the row before, which start() would leave
    // in place.
    fs::remove(dir_ / "quillon-settings.json");
    TrellisConfig config = app_shell_config();
    config.show_main_window_at_start = c.show_at_start;
    start(c.args, c.settings, config);
    ASSERT_TRUE(host_->tray_menu());
    EXPECT_EQ(window().is_visible(), c.shown);
    EXPECT_EQ(state_->window_shown_once().load(), c.shown);
    // Launch at login follows the stored choice at every start.
    EXPECT_EQ(host_->launch_at_login_calls(), std::vector<bool>{c.settings != nullptr});
    shell_.reset();
  }
}

TEST_F(TrayShellTest, ShowingRaisesTheWindowOnceAndKeepsTheStoredOpacity) {
  start({}, R"({"opacity": 0.5})");
  window().clear_calls();
  shell_->on_menu_item("show");
  std::vector<std::string> expected(std::begin(kShowSequence), std::end(kShowSequence));
  // A stored opacity of 0.5 turns the closing "opacity 1" into "opacity 0.5"; the other calls stay
  // the same.
  expected.back() = "opacity 0.5";
  EXPECT_EQ(window().calls(), expected);

  // With always-on-top on, the window only takes focus.
  start({}, R"({"alwaysOnTop": true})");
  window().clear_calls();
  shell_->show_main_window();
  EXPECT_EQ(window().calls(),
            (std::vector<std::string>{"unminimize", "show", "focus", "opacity 1"}));
}

TEST_F(TrayShellTest, StartedMinimisedTheWindowWaitsForShowAndThePageLoadNeverShowsItLater) {
  start({"--start-minimised"});
  // The first page load is where a normal start could show the window; after a minimised start it
  // must not.
  shell_->on_page_loaded("main");
  EXPECT_FALSE(window().is_visible());
  EXPECT_FALSE(has_call(window(), "show"));

  shell_->on_menu_item("show");
  EXPECT_TRUE(window().is_visible());
  shell_->on_menu_item("hide");
  EXPECT_FALSE(window().is_visible());
  EXPECT_FALSE(state_->window_visible());
  window().clear_calls();
  // With native opacity off, the fade is a style on the page's root element. A reload loses that
  // style, so each page load has to set it again, even while the window is hidden.
  window().set_native_opacity_works(false);
  shell_->on_page_loaded("main");  // a reload of the page: faded again, but not shown
  EXPECT_FALSE(has_call(window(), "show"));
  EXPECT_TRUE(has_call(window(), "eval document.documentElement.style.opacity = '1';"));

  // A second launch, or a click on the icon, brings it back.
  shell_->on_second_instance({"--start-minimised"});
  EXPECT_TRUE(window().is_visible());
  shell_->on_menu_item("hide");
  shell_->on_icon_activated();
  EXPECT_TRUE(window().is_visible());
}

// The stored delay is brought into range: 0.2 becomes 1, 1e300 becomes 31536000, and 0 turns the
// release off. A negative number, a string or a missing key falls back to 60.
TEST_F(TrayShellTest, AHiddenWindowLetsGoOfItsPageAfterTheStoredDelay) {
  const struct {
    const char* settings;
    const char* release;  // the window's call after the hide; null: none
  } cases[] = {
      {"{}", "release-page-after 60"},
      {R"({"releasePageAfterSeconds": 5})", "release-page-after 5"},
      {R"({"releasePageAfterSeconds": 0.2})", "release-page-after 1"},
      {R"({"releasePageAfterSeconds": 1e300})", "release-page-after 31536000"},
      {R"({"releasePageAfterSeconds": 0})", nullptr},
      {R"({"releasePageAfterSeconds": -3})", "release-page-after 60"},
      {R"({"releasePageAfterSeconds": "5"})", "release-page-after 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    fs::remove(dir_ / "quillon-settings.json");
    start({}, c.settings);
    window().clear_calls();
    EXPECT_FALSE(shell_->on_close_requested("main"));  // close to the tray hides
    std::vector<std::string> expected{"hide"};
    if (c.release != nullptr) expected.emplace_back(c.release);
    EXPECT_EQ(window().calls(), expected);
    shell_.reset();
  }

  // The delay is read at each hide; a start minimised counts as one.
  start({"--start-minimised"});
  // No hide was asked for here; starting minimised alone must start the countdown. The file left
  // by the last row gives no usable delay, so 60 applies.
  EXPECT_TRUE(has_call(window(), "release-page-after 60"));
  ASSERT_TRUE(state_->store_settings(Json{{"releasePageAfterSeconds", 2}}));
  shell_->on_menu_item("show");
  window().clear_calls();
  shell_->on_menu_item("hide");
  EXPECT_EQ(window().calls(), (std::vector<std::string>{"hide", "release-page-after 2"}));
}

TEST_F(TrayShellTest, CheckItemsFlipTheirSettingTellThePageAndRebuildTheMenu) {
  start();
  host_->clear_events();
  window().clear_calls();

  shell_->on_menu_item("always-on-top");
  EXPECT_EQ(file_json()["alwaysOnTop"], true);
  EXPECT_EQ(window().calls(), std::vector<std::string>{"always-on-top true"});
  auto changed = host_->events_named("settings:changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload["alwaysOnTop"], true);
  // The check item is looked up by place: show, hide and a separator come first, so always-on-top
  // is entry 3 and start-minimised entry 4.
  EXPECT_TRUE(host_->tray_menu()->at(3).checked);

  // Checking "Start Minimised" registers the start with the session and leaves the window.
  window().clear_calls();
  shell_->on_menu_item("start-minimised");
  EXPECT_EQ(file_json()["startMinimised"], true);
  EXPECT_EQ(host_->launch_at_login_calls().back(), true);
  EXPECT_TRUE(window().calls().empty());
  EXPECT_TRUE(host_->tray_menu()->at(4).checked);

  // Unchecking it removes the registration and shows the window at once.
  shell_->on_menu_item("hide");
  shell_->on_menu_item("start-minimised");
  EXPECT_EQ(file_json()["startMinimised"], false);
  EXPECT_EQ(host_->launch_at_login_calls().back(), false);
  EXPECT_TRUE(window().is_visible());
  EXPECT_FALSE(host_->tray_menu()->at(4).checked);
  // Three flips since the events were cleared: always-on-top once and start-minimised twice, one
  // event for each.
  EXPECT_EQ(host_->events_named("settings:changed").size(), 3u);
  // Keys the shell does not own stay in the file.
  EXPECT_EQ(file_json()["autoFetchHours"], 24);
}

// An id starting with "extra:" becomes a "tray:action" event carrying the rest of the id, so
// "extra:refresh" sends "refresh". The bare "refresh" and the empty id match nothing, which leaves
// two events for four picks.
TEST_F(TrayShellTest, OtherEntriesBecomeEventsAndUnknownOnesAreIgnored) {
  start();
  std::atomic<int> update_checks{0};
  state_->listen("tray:check-updates", [&](std::string_view) { ++update_checks; });
  std::vector<std::string> heard;
  state_->listen("tray:action", [&](std::string_view payload) { heard.emplace_back(payload); });
  host_->clear_events();

  shell_->on_menu_item("extra:refresh");
  shell_->on_menu_item("check-updates");
  shell_->on_menu_item("refresh");
  shell_->on_menu_item("");

  const auto events = host_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "tray:action");
  EXPECT_EQ(events[0].payload, "refresh");
  EXPECT_EQ(events[1].name, "tray:check-updates");
  EXPECT_TRUE(events[1].payload.is_null());
  // A listener in the process receives the payload as JSON text, so the string arrives with its
  // quotes, while the host's record holds the value itself.
  EXPECT_EQ(heard, std::vector<std::string>{"\"refresh\""});
  EXPECT_EQ(update_checks, 1);
}

TEST_F(TrayShellTest, CheckItemsBoundToASettingFlipItFromItsDefault) {
  start();
  const auto checked = [&](const std::string& id) {
    const std::optional<TrayMenu> menu = host_->tray_menu();
    if (!menu) return false;
    for (const TrayMenuItem& item : *menu) {
      // The id must belong to a check item: a plain entry with this id counts as unchecked, and a
      // missing one fails the test.
      if (item.id == id) return item.kind == TrayMenuItem::Kind::kCheck && item.checked;
    }
    ADD_FAILURE() << "no menu item " << id;
    return false;
  };
  ASSERT_FALSE(checked("extra:notify:quiet"));
  std::vector<std::string> actions;
  state_->listen("tray:action", [&](std::string_view payload) { actions.emplace_back(payload); });
  host_->clear_events();

  shell_->on_menu_item("extra:notify:quiet");
  EXPECT_TRUE(checked("extra:notify:quiet"));
  EXPECT_EQ(file_json()["notifyQuiet"], true);
  const auto changed = host_->events_named("settings:changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload["notifyQuiet"], true) << "the page's switch follows";
  EXPECT_TRUE(actions.empty()) << "a bound check item is no action";

  // Set elsewhere (the page's Settings panel): the tray follows.
  state_->settings_set(Json{{"notifyQuiet", false}});
  EXPECT_FALSE(checked("extra:notify:quiet"));
  // The pick flips the value set just above, not the one the tray had last set itself, so it turns
  // the item on again.
  shell_->on_menu_item("extra:notify:quiet");
  EXPECT_TRUE(checked("extra:notify:quiet"));
}

// A close request returns whether the window may really close. Before quitting, the main window is
// hidden and the answer is false; once the quit is under way the answer is true, or the window
// would block the exit.
TEST_F(TrayShellTest, ClosingHidesTheMainWindowUntilTheProgramQuits) {
  start();
  EXPECT_FALSE(shell_->on_close_requested("main"));
  EXPECT_FALSE(window().is_visible());
  EXPECT_TRUE(shell_->on_close_requested("about"));  // other windows close as usual

  // The visible flag follows the focus report: it turns true here although the fake window was
  // just hidden.
  shell_->on_focus_changed("main", true);
  EXPECT_TRUE(state_->window_visible());
  shell_->on_focus_changed("main", false);
  EXPECT_FALSE(state_->window_visible());

  std::promise<void> hook_ran;
  state_->set_before_quit_hook([&] { hook_ran.set_value(); });
  window().clear_calls();
  shell_->on_menu_item("quit");
  EXPECT_TRUE(state_->quitting());
  EXPECT_TRUE(shell_->on_close_requested("main"));
  ASSERT_EQ(hook_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The exit follows the hook on its own time, so this looks up to 1000 times, 10 ms apart, about
  // 10 s in all.
  for (int i = 0; i < 1000 && !host_->exit_code(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host_->exit_code(), 0);
  EXPECT_TRUE(has_call(window(), "close"));
  EXPECT_FALSE(host_->tray_menu());  // the icon is gone
}

TEST_F(TrayShellTest, ASecondLaunchWithQuitEndsTheProgramAsTheMenusQuitDoes) {
  start();
  std::promise<void> hook_ran;
  state_->set_before_quit_hook([&] { hook_ran.set_value(); });
  // Arguments of a second launch without "--quit" must leave the running program alone.
  shell_->on_second_instance({"--data-dir", "elsewhere"});
  EXPECT_FALSE(state_->quitting());

  shell_->on_second_instance({"--data-dir", "elsewhere", "--quit"});
  EXPECT_TRUE(state_->quitting());
  ASSERT_EQ(hook_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (int i = 0; i < 1000 && !host_->exit_code(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host_->exit_code(), 0);
  EXPECT_TRUE(has_call(window(), "close"));
}

TEST_F(TrayShellTest, AHookThatHangsDoesNotHoldUpQuitting) {
  start();
  std::promise<void> release;
  // A shared future can be copied, and so can the lambda that captures it; a plain future would
  // make the lambda move-only.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  state_->set_before_quit_hook([released, &finished] {
    released.wait();
    finished = true;
  });
  // The hook waits for `release`, which is set after this call. Returning at all, with `finished`
  // still false, proves that the 50 ms limit ended the wait.
  shell_->run_before_quit_hook(std::chrono::milliseconds(50));
  EXPECT_FALSE(finished);
  release.set_value();

  // A hook that throws is reported, not passed on.
  state_->set_before_quit_hook([] { throw std::runtime_error("boom"); });
  // An exception that got out of this call would fail the test, so coming back normally is the
  // check.
  shell_->run_before_quit_hook(std::chrono::seconds(10));
}

TEST_F(TrayShellTest, AMissingWindowIsLeftAloneAfterAFewLooks) {
  FakeHost::Options options;
  options.app_data_dir = dir_.path();
  // The host offers no main window, yet its fake can still be asked for its calls, which shows
  // that show and hide touched nothing.
  options.main_window = false;
  FakeHost host(options);
  auto state = TrellisState::set_up(host, app_shell_config());
  ASSERT_TRUE(state);
  TrayShell shell(**state);
  ASSERT_TRUE(shell.set_up({}));
  shell.on_menu_item("show");
  shell.on_menu_item("hide");
  EXPECT_FALSE((*state)->window_shown_once());
  EXPECT_TRUE(host.main_window().calls().empty());
}

}  // namespace
}  // namespace quillon
