// The fetch run end to end on a recording gh: what the page sees, what the data directory and the
// settings keep, and how runs exclude each other.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fetch.h"
#include "quillon/archive.h"
#include "quillon/demo.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "shell/fake/fake_host.h"
#include "shell_config.h"
#include "support/recorders.h"
#include "support/recording_gh.h"
#include "support/test_support.h"
#include "trellis/trellis.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::RecordingGhRunner;
using testing::RecordingSleeper;

constexpr const char* kDay = "2024-06-30";

class NoHttp final : public HttpClient {
 public:
  Result<HttpResponse> get(const HttpRequest&) override { return Error{"no network here"}; }
};

// Records every event with whether a run held the claim at that moment.
class ClaimAwareSink final : public EventSink {
 public:
  explicit ClaimAwareSink(const AppRuntime& runtime) : runtime_(runtime) {}
  struct Event {
    std::string name;
    Json payload;
    bool fetching = false;
  };
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(name), payload, runtime_.fetching.load()});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  const AppRuntime& runtime_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

std::string release_line(std::uint64_t downloads) {
  return R"({"tag":"v1","name":"v1","publishedAt":"2024-06-01T00:00:00Z","draft":false,)"
         R"("prerelease":false,"url":"https://github.test/r","assetCount":1,"downloads":)" +
         std::to_string(downloads) + "}\n";
}

std::string star_history_path(const std::string& repo) {
  return "repos/" + repo + "/stargazers/history?per_page=30";
}

FakeHost::Options at(const fs::path& dir) {
  FakeHost::Options options;
  options.app_data_dir = dir;
  return options;
}

// One data directory, a recording gh and the runtime a run works with.
struct FetchWorld {
  FetchWorld() {
    gh_.on_output({"api", "user"}, "octo\n");
    // Two repositories with equal downloads and stars keep the list's order; octo/a leads by
    // downloads although it has the fewest stars.
    gh_.on_output({"repo", "list"}, R"([{"nameWithOwner":"octo/c","stargazerCount":9},)"
                                    R"({"nameWithOwner":"octo/a","stargazerCount":5},)"
                                    R"({"nameWithOwner":"octo/b","stargazerCount":9}])");
    gh_.on_output({"api", "repos/octo/a/releases"}, release_line(10));
    gh_.on_output({"api", "repos/octo/a/traffic/views"},
                  R"({"views":[{"timestamp":"2024-06-29T00:00:00Z","count":4,"uniques":2}]})");
  }

  AppServices services() {
    GhTools real = real_gh_tools();
    return AppServices{*front_,  GhTools{real.locator, real.processes, gh_},
                       http_,    RegistrySettings{},
                       sleeper_, clock_};
  }
  FetchEnv env(TrellisState* shell = nullptr) {
    return FetchEnv{runtime_, sink_, shell, [this] { return dir_.path(); }, services()};
  }
  void run(bool star_history = false, TrellisState* shell = nullptr) {
    run_fetch(env(shell), star_history);
  }

  // "name phase message" per event, the payload's phase and message only for progress.
  std::vector<std::string> outline() const {
    std::vector<std::string> lines;
    for (const auto& e : sink_.events()) {
      if (e.name == "fetch:progress") {
        lines.push_back(e.payload.value("phase", "?") + " " + e.payload.value("message", "?"));
      } else {
        lines.push_back(e.name);
      }
    }
    return lines;
  }
  std::optional<Json> last(const std::string& name) const {
    std::optional<Json> found;
    for (const auto& e : sink_.events()) {
      if (e.name == name) found = e.payload;
    }
    return found;
  }
  std::vector<std::string> timing_kinds() const {
    std::vector<std::string> kinds;
    for (const auto& t : load_settings(dir_.path()).timings) kinds.push_back(t.kind);
    return kinds;
  }
  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    for (const auto& e : logger_->tail(kLogTailSize)) messages.push_back(e.message);
    return messages;
  }

  testing::TempDir dir_;
  RecordingGhRunner gh_;
  GhRunner* front_ = &gh_;  // what the run calls; a test may put a wrapper of gh_ here
  RecordingSleeper sleeper_;
  ManualClock clock_{testing::day_ms(kDay, 12)};
  NoHttp http_;
  std::ostringstream console_;
  std::shared_ptr<Logger> logger_ = std::make_shared<Logger>(clock_, console_, console_);
  AppRuntime runtime_{logger_};
  ClaimAwareSink sink_{runtime_};
};

class FetchRunTest : public ::testing::Test, public FetchWorld {};

TEST_F(FetchRunTest, SmallPortfolioFromSignInToDashboard) {
  // One call at a time: the events come in the list's order.
  ASSERT_TRUE(update_settings(dir_.path(), [](AppSettings& s) { s.fetch_concurrency = 1; }));
  run();

  EXPECT_EQ(outline(), (std::vector<std::string>{
                           "auth Checking gh authentication\u2026",
                           "auth-done Authenticated as octo",
                           "repos Listing repos for octo\u2026",
                           "releases Fetching: octo/c (1/3)",
                           "traffic Fetching: octo/c (1/3)",
                           "releases Fetching: octo/a (2/3)",
                           "traffic Fetching: octo/a (2/3)",
                           "releases Fetching: octo/b (3/3)",
                           "traffic Fetching: octo/b (3/3)",
                           "traffic Fetching GitHub traffic (views, clones, referrers)\u2026",
                           "traffic Traffic: octo/a (1/3)",
                           "traffic Traffic: octo/c (2/3)",
                           "traffic Traffic: octo/b (3/3)",
                           "fetch:done",
                           "dashboard:updated",
                       }));
  const auto events = sink_.events();
  const std::int64_t started = clock_.now_ms();
  EXPECT_EQ(events[0].payload, (Json{{"phase", "auth"},
                                     {"message", "Checking gh authentication\u2026"},
                                     {"startedAt", started}}));
  EXPECT_EQ(events[1].payload,
            (Json{{"phase", "auth-done"}, {"message", "Authenticated as octo"}, {"ms", 0}}));
  EXPECT_EQ(events[5].payload, (Json{{"phase", "releases"},
                                     {"message", "Fetching: octo/a (2/3)"},
                                     {"current", 2},
                                     {"total", 3},
                                     {"startedAt", started}}));
  EXPECT_EQ(events[9].payload.size(), 3u);  // the overall traffic step has no counter
  // The clock stands still, so each paced call waits one spacing longer than the one before.
  std::size_t paced = 0;
  for (const auto& endpoint : gh_.endpoints()) {
    if (endpoint != "user" && endpoint != "list" && endpoint != "rate_limit") ++paced;
  }
  std::vector<std::int64_t> spaced;
  for (std::size_t k = 1; k < paced; ++k) {
    spaced.push_back(static_cast<std::int64_t>(k) * kRequestSpacingMs);
  }
  EXPECT_EQ(sleeper_.pauses(), spaced);

  const Json done = *last("fetch:done");
  EXPECT_EQ(done["repos"], 3);
  EXPECT_EQ(done["kind"], "fetch");
  EXPECT_EQ(done["ms"], 0);
  EXPECT_EQ(done["snapshot"]["totals"], (Json{{"stars", 23}, {"downloads", 10}}));
  std::vector<std::string> order;
  for (const auto& r : done["snapshot"]["repos"]) order.push_back(r["name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"octo/a", "octo/c", "octo/b"}));
  EXPECT_EQ(done["timing"]["fetchCount"], 1);
  EXPECT_EQ(done["timing"]["authCount"], 1);

  const Json doc = *last("dashboard:updated");
  EXPECT_EQ(doc["demoMode"], false);
  EXPECT_EQ(doc["onboardingComplete"], true);
  EXPECT_TRUE(doc.contains("metrics"));

  // What stays behind.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "snapshots" / "2024-06-30.json"));
  EXPECT_TRUE(load_health(dir_.path()).has_value());
  EXPECT_EQ(load_health(dir_.path())->repos.size(), 3u);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "traffic" / "octo--a--2024-06-29.json"));
  const AppSettings settings = load_settings(dir_.path());
  EXPECT_EQ(settings.last_fetch_at, done["snapshot"]["timestamp"].get<std::int64_t>());
  EXPECT_TRUE(settings.onboarding_complete);
  EXPECT_FALSE(settings.star_history_loaded);
  EXPECT_EQ(timing_kinds(), (std::vector<std::string>{"auth", "fetch"}));
  EXPECT_EQ(settings.timings.back().extra, (OrderedJson{{"repos", 3}}));
  for (const auto& endpoint : gh_.endpoints()) {
    EXPECT_EQ(endpoint.find("stargazers"), std::string::npos) << endpoint;
  }
  const auto log = logger_->tail(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].message, "runFetch done");
  EXPECT_EQ(log[0].meta, (Json{{"stars", 23}, {"downloads", 10}, {"ms", 0}, {"kind", "fetch"}}));
  EXPECT_FALSE(runtime_.fetching.load());
}

TEST_F(FetchRunTest, NoRepositoriesGiveAnEmptySnapshot) {
  gh_.on_output({"repo", "list"}, "[]");
  run();

  EXPECT_EQ(outline(), (std::vector<std::string>{
                           "auth Checking gh authentication\u2026",
                           "auth-done Authenticated as octo",
                           "repos Listing repos for octo\u2026",
                           "traffic Fetching GitHub traffic (views, clones, referrers)\u2026",
                           "fetch:done",
                           "dashboard:updated",
                       }));
  const Json done = *last("fetch:done");
  EXPECT_EQ(done["repos"], 0);
  EXPECT_EQ(done["snapshot"]["totals"], (Json{{"stars", 0}, {"downloads", 0}}));
  EXPECT_TRUE(sleeper_.pauses().empty());
}

TEST_F(FetchRunTest, OwnersOfTheSettingsAreListedOneByOne) {
  testing::write_text(dir_ / "quillon-settings.json",
                      R"({"owners": ["octo", "acme"], "includeForks": true})");
  gh_.on_output({"repo", "list", "octo"}, R"([{"nameWithOwner":"octo/a","stargazerCount":5},)"
                                          R"({"nameWithOwner":"acme/b","stargazerCount":1}])");
  gh_.on_output({"repo", "list", "acme"},
                R"([{"nameWithOwner":"acme/b","stargazerCount":1},)"
                R"({"nameWithOwner":"acme/f","stargazerCount":2,"isFork":true}])");
  run();

  const auto lines = outline();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "repos Listing repos for octo, acme\u2026");
  ASSERT_TRUE(last("fetch:done")) << lines.back();
  EXPECT_EQ((*last("fetch:done"))["repos"], 3);
  std::vector<std::vector<std::string>> lists;
  for (const auto& call : gh_.calls()) {
    if (call.args.size() > 2 && call.args[0] == "repo") {
      lists.push_back({call.args.begin(), call.args.begin() + 3});
    }
  }
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"repo", "list", "octo"},
                                                          {"repo", "list", "acme"}}));
}

TEST_F(FetchRunTest, TrafficRefusedForWantOfAccessIsAHealthNoteNotAFailure) {
  for (const char* what : {"views", "clones"}) {
    gh_.on_failure({"api", std::string("repos/octo/b/traffic/") + what}, testing::kGhNoPushAccess);
  }
  run();

  ASSERT_TRUE(last("fetch:done")) << outline().back();
  EXPECT_EQ((*last("fetch:done"))["repos"], 3);
  const auto health = load_health(dir_.path());
  ASSERT_TRUE(health);
  std::vector<std::string> notes;
  for (const Json& issue : health->issues) {
    if (issue.value("kind", "") == "no_traffic_access") {
      notes.push_back(issue.value("repo", "?") + " " + issue.value("severity", "?"));
    }
  }
  EXPECT_EQ(notes, (std::vector<std::string>{"octo/b info"}));
  EXPECT_TRUE(load_no_traffic_access(dir_.path()).contains("octo/b"));
}

TEST_F(FetchRunTest, AnUnusableListingSettingFailsTheRunBeforeAnyGhCall) {
  for (const char* settings : {R"({"githubHost": "--hostname"})", R"({"owners": ["a b"]})"}) {
    SCOPED_TRACE(settings);
    FetchWorld t;
    testing::write_text(t.dir_ / "quillon-settings.json", settings);
    t.run();
    EXPECT_TRUE(t.gh_.calls().empty());
    const auto error = t.last("fetch:progress");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["phase"], "error");
    EXPECT_NE((*error)["message"].get<std::string>().find("setting"), std::string::npos);
    EXPECT_EQ(gh_host(), kDefaultGhHost);
  }
}

TEST_F(FetchRunTest, ListedNamesOfAnotherFormAreSkippedAndLogged) {
  const std::vector<std::string> bad = {"",         "octo",      "octo/",  "/x",
                                        "octo/.",   "octo/..",   "../etc", "octo/a/b",
                                        "octo/a b", "octo/a?x=", "o_o/x",  "octo/\u00e9"};
  Json list = Json::array({Json{{"nameWithOwner", "octo/ok.x_y-Z9"}, {"stargazerCount", 2}}});
  for (const auto& name : bad) list.push_back(Json{{"nameWithOwner", name}});
  gh_.on_output({"repo", "list"}, to_compact(list));
  run();

  EXPECT_EQ(last("fetch:done")->at("repos"), 1);
  for (const auto& endpoint : gh_.endpoints()) {
    EXPECT_TRUE(endpoint == "user" || endpoint == "list" || endpoint == "graphql" ||
                endpoint == "rate_limit" || endpoint.rfind("repos/octo/ok.x_y-Z9/", 0) == 0)
        << endpoint;
  }
  // The batched request names the one good repository, as variables after the query.
  for (const auto& call : gh_.calls()) {
    if (call.args[1] != "graphql") continue;
    EXPECT_EQ(std::vector<std::string>(call.args.begin() + 4, call.args.end()),
              (std::vector<std::string>{"-f", "o0=octo", "-f", "n0=ok.x_y-Z9"}));
  }
  std::vector<std::string> skipped;
  for (const auto& e : logger_->tail(kLogTailSize)) {
    if (e.message == "Skipped a repository whose name is not owner/name") {
      EXPECT_EQ(e.level, "warn");
      skipped.push_back(e.meta.at("name"));
    }
  }
  EXPECT_EQ(skipped, bad);
}

TEST_F(FetchRunTest, StarHistoryRunLoadsHistoriesAndRecordsAHistorySample) {
  for (const char* repo : {"octo/a", "octo/b", "octo/c"}) {
    // One star on Monday 2024-06-24, as gh prints a star-history page with its headers.
    gh_.on_output({"api", star_history_path(repo)},
                  "HTTP/2.0 200 OK\r\n\r\n[{\"week\":1719100800,\"days\":[0,1,0,0,0,0,0]}]");
  }
  run(true);

  const auto lines = outline();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "fetch:done");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "stars Fetching star history (rate-limit aware, may take a while)\u2026"),
            lines.end());
  EXPECT_EQ(last("fetch:done")->at("kind"), "history");
  for (const char* stem : {"octo--a", "octo--b", "octo--c"}) {
    EXPECT_TRUE(fs::is_regular_file(dir_ / "star-history" / (std::string(stem) + ".json")));
  }
  EXPECT_TRUE(load_settings(dir_.path()).star_history_loaded);
  EXPECT_EQ(timing_kinds(), (std::vector<std::string>{"auth", "history"}));
}

TEST_F(FetchRunTest, SignInRefusedEndsWithItsMessageAndOnlyTheAuthSample) {
  gh_.on_failure({"api", "user"}, "gh: To get started with GitHub CLI, please run: gh auth login");
  run();

  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 3u);
  const std::string message = events[1].payload["message"];
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(events[1].payload["phase"], "auth-done");
  EXPECT_EQ(events[2].payload, (Json{{"phase", "error"}, {"message", message}}));
  EXPECT_EQ(timing_kinds(), (std::vector<std::string>{"auth"}));
  EXPECT_FALSE(fs::exists(dir_ / "snapshots"));
  EXPECT_TRUE(log_messages().empty());
}

// Failures after sign-in: the "error" progress carries the message, sent after the claim is
// released; the log says "runFetch failed"; what earlier steps stored stays.
TEST_F(FetchRunTest, FailuresAfterSignInStopTheRunWhereTheyHappen) {
  struct Case {
    const char* name;
    std::function<void(FetchWorld&)> arrange;
    std::string message;
    bool snapshot_left;
    bool traffic_left;
  };
  const std::vector<Case> cases = {
      {"list",
       [](FetchWorld& t) {
         t.gh_.on_failure({"repo", "list"}, "gh: list broke");
       },
       "gh: list broke", false, false},
      {"snapshot",
       [](FetchWorld& t) {
         // A folder where the day's file belongs: the atomic rename over it fails.
         fs::create_directories(t.dir_ / "snapshots" / "2024-06-30.json" / "x");
       },
       "", false, true},
      {"star history",
       [](FetchWorld& t) {
         t.gh_.on_failure({"api", star_history_path("octo/a")}, "gh: HTTP 502 Bad Gateway");
       },
       "gh: HTTP 502 Bad Gateway", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FetchWorld t;
    c.arrange(t);
    t.run(std::string(c.name) == "star history");

    const auto events = t.sink_.events();
    ASSERT_FALSE(events.empty());
    const auto& error = events.back();
    EXPECT_EQ(error.payload["phase"], "error");
    if (!c.message.empty()) {
      EXPECT_EQ(error.payload["message"], c.message);
    }
    EXPECT_FALSE(error.payload["message"].get<std::string>().empty());
    EXPECT_FALSE(error.fetching) << "the claim is released before the error goes out";
    EXPECT_FALSE(t.last("fetch:done").has_value());
    EXPECT_EQ(t.log_messages(), (std::vector<std::string>{"runFetch failed"}));
    EXPECT_EQ(t.logger_->tail(1)[0].meta, (Json{{"message", error.payload["message"]}}));
    EXPECT_EQ(fs::is_regular_file(t.dir_ / "snapshots" / "2024-06-30.json"), c.snapshot_left);
    EXPECT_EQ(fs::exists(t.dir_ / "traffic" / "octo--a--2024-06-29.json"), c.traffic_left);
    const AppSettings settings = load_settings(t.dir_.path());
    EXPECT_EQ(settings.last_fetch_at.has_value(), c.snapshot_left);
    EXPECT_FALSE(settings.onboarding_complete);
    EXPECT_FALSE(settings.star_history_loaded);
    EXPECT_EQ(t.timing_kinds(), (std::vector<std::string>{"auth"}));
  }
}

TEST_F(FetchRunTest, DemoModeIsClearedAndTheShellStoreGetsTheRunsKeys) {
  FakeHost host(at(dir_.path()));
  auto shell = TrellisState::set_up(host, app_shell_config());
  ASSERT_TRUE(shell) << shell.message();
  ASSERT_TRUE(seed_demo_data(dir_.path(), clock_));
  ASSERT_TRUE(update_settings(dir_.path(), [](AppSettings& s) { s.demo_mode = true; }));
  // The store's values win over the file's: "all" lists every visibility.
  ASSERT_TRUE((*shell)->store_settings(Json{{"demoMode", true}, {"repoVisibility", "all"}}));
  // A key the user changes during the run is not written back by it.
  ASSERT_TRUE(update_settings(dir_.path(), [](AppSettings& s) { s.active_view = "health"; }));

  run(false, shell->get());

  ASSERT_TRUE(last("fetch:done").has_value());
  for (const auto& call : gh_.calls()) {
    if (call.args[0] == "repo") {
      EXPECT_EQ(std::find(call.args.begin(), call.args.end(), "--visibility"), call.args.end());
    }
  }
  EXPECT_FALSE(is_demo_data(load_snapshots(dir_.path())));
  for (const auto& entry : fs::directory_iterator(dir_ / "star-history")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("demo-user")) << entry.path();
  }
  const AppSettings settings = load_settings(dir_.path());
  EXPECT_FALSE(settings.demo_mode);
  EXPECT_TRUE(settings.onboarding_complete);
  EXPECT_EQ(settings.active_view, "health");
  EXPECT_EQ((*shell)->setting("demoMode"), Json(false));
  EXPECT_EQ((*shell)->setting("onboardingComplete"), Json(true));
  EXPECT_EQ((*shell)->setting("lastFetchAt"), Json(settings.last_fetch_at.value()));
  EXPECT_EQ(last("dashboard:updated")->at("demoMode"), false);
}

constexpr const char* kSecondaryLimit =
    "gh: You have exceeded a secondary rate limit. Please wait a few minutes before you try "
    "again. (HTTP 403)";

// Counts the calls inside at once. The first `hold` repository calls wait (bounded) until they
// are all inside together, so that a pool that really runs that many at once shows it for certain.
class CountingGh final : public GhRunner {
 public:
  CountingGh(GhRunner& inner, unsigned hold) : inner_(inner), hold_(hold) {}
  Result<std::string> run(const std::vector<std::string>& args, unsigned timeout) override {
    {
      std::unique_lock lock(mutex_);
      peak_ = std::max(peak_, ++inside_);
      changed_.notify_all();
      if (args.size() > 1 && args[1].starts_with("repos/")) {
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return peak_ >= hold_; });
      }
    }
    Result<std::string> answer = inner_.run(args, timeout);
    std::lock_guard lock(mutex_);
    --inside_;
    return answer;
  }
  unsigned peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  GhRunner& inner_;
  const unsigned hold_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  unsigned inside_ = 0;
  unsigned peak_ = 0;
};

// Twelve repositories with ties in downloads and stars, releases, failures and traffic.
void arrange_portfolio(FetchWorld& t) {
  Json list = Json::array();
  for (int k = 0; k < 12; ++k) {
    const std::string name = "octo/r" + std::to_string(k);
    list.push_back(Json{{"nameWithOwner", name}, {"stargazerCount", (k * 7) % 5}});
    if (k % 3 == 0)
      t.gh_.on_output({"api", "repos/" + name + "/releases"}, release_line(k % 2 ? 10 : 20));
    if (k == 4)
      t.gh_.on_failure({"api", "repos/" + name + "/releases"}, "gh: Server Error (HTTP 502)");
    if (k % 2 == 0) {
      t.gh_.on_output({"api", "repos/" + name + "/traffic/views"},
                      R"({"views":[{"timestamp":"2024-06-2)" + std::to_string(k % 9) +
                          R"(T00:00:00Z","count":)" + std::to_string(k + 1) + R"(,"uniques":1}]})");
    }
  }
  t.gh_.on_output({"repo", "list"}, to_compact(list));
}

// Every file the run stores, by its path under the data folder, with its bytes; the settings
// and the log are left out (they hold timings and log lines, not collected data).
std::map<std::string, std::string> stored_files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), dir).generic_string();
    if (relative == kSettingsFile || relative.starts_with("logs/") || relative == "fetch.lock") {
      continue;
    }
    files[relative] = testing::read_text(entry.path());
  }
  return files;
}

TEST(FetchPoolTest, AConcurrentRunStoresWhatASequentialRunStores) {
  FetchWorld sequential;
  FetchWorld concurrent;
  arrange_portfolio(sequential);
  arrange_portfolio(concurrent);
  ASSERT_TRUE(
      update_settings(sequential.dir_.path(), [](AppSettings& s) { s.fetch_concurrency = 1; }));
  ASSERT_TRUE(
      update_settings(concurrent.dir_.path(), [](AppSettings& s) { s.fetch_concurrency = 4; }));
  CountingGh counting(concurrent.gh_, 4);
  concurrent.front_ = &counting;
  CountingGh counting_one(sequential.gh_, 1);
  sequential.front_ = &counting_one;

  sequential.run();
  concurrent.run();

  ASSERT_TRUE(sequential.last("fetch:done").has_value());
  ASSERT_TRUE(concurrent.last("fetch:done").has_value());
  EXPECT_EQ(counting.peak(), 4u);
  EXPECT_EQ(counting_one.peak(), 1u);
  // The clock stands still in both worlds, so even the timestamps agree.
  const auto expected = stored_files(sequential.dir_.path());
  EXPECT_EQ(stored_files(concurrent.dir_.path()), expected);
  EXPECT_GE(expected.size(), 8u);  // snapshot, health and six traffic days
  EXPECT_EQ(concurrent.last("fetch:done")->at("snapshot"),
            sequential.last("fetch:done")->at("snapshot"));

  // The same kinds of events, each repository once per step; the counters count finished
  // repositories, so they rise one by one.
  std::multiset<std::string> seen_phases[2];
  FetchWorld* worlds[2] = {&sequential, &concurrent};
  for (int w = 0; w < 2; ++w) {
    std::vector<std::uint64_t> done_counts;
    std::vector<std::uint64_t> traffic_counts;
    std::set<std::string> done_names;
    for (const auto& e : worlds[w]->sink_.events()) {
      if (e.name != "fetch:progress") continue;
      const std::string phase = e.payload.value("phase", "");
      const std::string message = e.payload.value("message", "");
      seen_phases[w].insert(phase);
      if (phase == "traffic" && message.starts_with("Fetching: ")) {
        done_counts.push_back(e.payload["current"]);
        done_names.insert(message.substr(10, message.find(' ', 10) - 10));
      }
      if (phase == "traffic" && message.starts_with("Traffic: ")) {
        traffic_counts.push_back(e.payload["current"]);
      }
    }
    const std::vector<std::uint64_t> one_to_twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(done_counts, one_to_twelve) << w;
    EXPECT_EQ(traffic_counts, one_to_twelve) << w;
    EXPECT_EQ(done_names.size(), 12u) << w;
  }
  EXPECT_EQ(seen_phases[0], seen_phases[1]);
}

TEST(FetchPoolTest, ASecondaryLimitPausesTheRunWhichStillCompletes) {
  FetchWorld t;
  t.gh_.on({"api", "repos/octo/a/releases"},
           {Result<std::string>(Error{kSecondaryLimit}), release_line(10)});
  t.run();

  const auto done = t.last("fetch:done");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ((*done)["snapshot"]["totals"]["downloads"], 10);
  const auto pauses = t.sleeper_.pauses();
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 60'000), 1);
  int tries = 0;
  for (const auto& endpoint : t.gh_.endpoints()) tries += endpoint == "repos/octo/a/releases";
  EXPECT_EQ(tries, 2);
  bool logged = false;
  for (const auto& e : t.logger_->tail(kLogTailSize)) {
    if (e.message == "gh calls") {
      logged = true;
      EXPECT_EQ(e.meta["limitPauses"], 1);
      EXPECT_EQ(e.meta["pausedMs"], 60'000);
    }
  }
  EXPECT_TRUE(logged);
}

TEST(FetchPoolTest, TheBudgetLeftGoesOutWithTheEndOfTheRun) {
  FetchWorld t;
  t.gh_.on_output(
      {"api", "rate_limit"},
      R"({"resources":{"core":{"limit":5000,"used":790,"remaining":4210,"reset":1719752400},)"
      R"("graphql":{"limit":5000,"used":0,"remaining":5000,"reset":1719752400}}})");
  t.run();
  EXPECT_EQ(t.last("fetch:done")->at("apiBudget"),
            (Json{{"limit", 5000}, {"remaining", 4210}, {"resetAt", 1'719'752'400'000}}));
  for (const auto& line : t.outline()) EXPECT_EQ(line.find("budget low"), std::string::npos);

  // A host without rate limiting: no budget, and the run is as before.
  FetchWorld plain;
  plain.gh_.on_failure({"api", "rate_limit"}, "gh: Rate limiting is not enabled. (HTTP 404)");
  plain.run();
  ASSERT_TRUE(plain.last("fetch:done").has_value());
  EXPECT_TRUE(plain.last("fetch:done")->at("apiBudget").is_null());
}

TEST(FetchPoolTest, ALowBudgetIsToldAndTheTrafficGoesFirst) {
  FetchWorld t;
  ASSERT_TRUE(update_settings(t.dir_.path(), [](AppSettings& s) { s.fetch_concurrency = 1; }));
  // Three repositories would leave less than the reserve, a tenth of the limit.
  t.gh_.on_output({"api", "rate_limit"},
                  R"({"resources":{"core":{"limit":5000,"remaining":520,"reset":1719752400}}})");
  t.run();

  const auto lines = t.outline();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines[3].starts_with("repos GitHub API budget low (API 520/5,000, resets "))
      << lines[3];
  EXPECT_TRUE(lines[3].ends_with("): collecting traffic first\u2026")) << lines[3];
  const std::vector<std::string> next(lines.begin() + 4, lines.end());
  EXPECT_EQ(next, (std::vector<std::string>{
                      "traffic Fetching GitHub traffic (views, clones, referrers)\u2026",
                      "traffic Traffic: octo/c (1/3)",
                      "traffic Traffic: octo/a (2/3)",
                      "traffic Traffic: octo/b (3/3)",
                      "releases Fetching: octo/c (1/3)",
                      "traffic Fetching: octo/c (1/3)",
                      "releases Fetching: octo/a (2/3)",
                      "traffic Fetching: octo/a (2/3)",
                      "releases Fetching: octo/b (3/3)",
                      "traffic Fetching: octo/b (3/3)",
                      "fetch:done",
                      "dashboard:updated",
                  }));
  EXPECT_TRUE(fs::is_regular_file(t.dir_ / "traffic" / "octo--a--2024-06-29.json"));
  EXPECT_EQ(t.last("fetch:done")->at("snapshot")["totals"],
            (Json{{"stars", 23}, {"downloads", 10}}));
  bool warned = false;
  for (const auto& e : t.logger_->tail(kLogTailSize)) {
    if (e.message == "API budget runs low: traffic first") {
      warned = true;
      EXPECT_EQ(e.level, "warn");
      EXPECT_EQ(e.meta, (Json{{"budget", "core"},
                              {"remaining", 520},
                              {"limit", 5000},
                              {"needed", 3 * kRequestsPerRepository}}));
    }
  }
  EXPECT_TRUE(warned);

  // The batched requests' own budget, nearly spent, puts the traffic first as well.
  FetchWorld graphql;
  graphql.gh_.on_output(
      {"api", "rate_limit"},
      R"({"resources":{"core":{"limit":5000,"remaining":5000,"reset":1719752400},)"
      R"("graphql":{"limit":5000,"remaining":500,"reset":1719752400}}})");
  graphql.run();
  const auto graphql_lines = graphql.outline();
  ASSERT_GE(graphql_lines.size(), 5u);
  EXPECT_TRUE(graphql_lines[3].starts_with("repos GitHub GraphQL budget low (API 500/5,000, "))
      << graphql_lines[3];
  EXPECT_EQ(graphql_lines[4], "traffic Fetching GitHub traffic (views, clones, referrers)\u2026");
  EXPECT_TRUE(graphql.last("fetch:done").has_value());
}

// Asks the run to stop from inside one repository's first request.
class StoppingGh final : public GhRunner {
 public:
  StoppingGh(GhRunner& inner, StopSignal& stop, std::string endpoint)
      : inner_(inner), stop_(stop), endpoint_(std::move(endpoint)) {}
  Result<std::string> run(const std::vector<std::string>& args, unsigned timeout) override {
    if (args.size() > 1 && args[1] == endpoint_) stop_.request_stop();
    return inner_.run(args, timeout);
  }

 private:
  GhRunner& inner_;
  StopSignal& stop_;
  const std::string endpoint_;
};

TEST(FetchPoolTest, AStopDuringThePoolEndsTheRunAndSavesNothing) {
  FetchWorld t;
  arrange_portfolio(t);
  StopSignal stop;
  StoppingGh stopping(t.gh_, stop, "repos/octo/r5/releases");
  t.front_ = &stopping;
  FetchEnv env = t.env();
  env.stop = &stop;
  run_fetch(env, false);

  EXPECT_FALSE(t.last("fetch:done").has_value());
  for (const auto& line : t.outline()) EXPECT_FALSE(line.starts_with("error")) << line;
  EXPECT_FALSE(fs::exists(t.dir_ / "snapshots"));
  EXPECT_FALSE(fs::exists(t.dir_ / "traffic"));
  EXPECT_FALSE(load_settings(t.dir_.path()).last_fetch_at.has_value());
  // Nothing was asked after the stop: the repositories after r5 (and r5's further requests)
  // never reached gh, nor did any traffic.
  std::size_t after = 0;
  bool seen = false;
  for (const auto& endpoint : t.gh_.endpoints()) {
    if (seen) ++after;
    if (endpoint == "repos/octo/r5/releases") seen = true;
    EXPECT_EQ(endpoint.find("traffic"), std::string::npos) << endpoint;
    EXPECT_EQ(endpoint.find("octo/r11"), std::string::npos) << endpoint;
  }
  EXPECT_TRUE(seen);
  EXPECT_LE(after, 3u) << "only calls already under way on other workers";
  EXPECT_EQ(t.log_messages(), (std::vector<std::string>{"runFetch stopped"}));
  EXPECT_FALSE(t.runtime_.fetching.load());
}

TEST(EffectiveSettingsTest, StoreValuesOfTheWrongKindFallBack) {
  testing::TempDir dir;
  ASSERT_TRUE(update_settings(dir.path(), [](AppSettings& s) {
    s.repo_visibility = "private";
    s.last_fetch_at = 5;
    s.auto_star_history = false;
    s.star_history_loaded = true;
  }));
  const AppSettings s = effective_settings(dir.path(), Json{{"repoVisibility", 3},
                                                            {"lastFetchAt", "yesterday"},
                                                            {"autoStarHistory", "yes"},
                                                            {"starHistoryLoaded", 1},
                                                            {"demoMode", nullptr}});
  EXPECT_EQ(s.repo_visibility, "private");
  EXPECT_FALSE(s.last_fetch_at.has_value());
  EXPECT_TRUE(s.auto_star_history);
  EXPECT_FALSE(s.star_history_loaded);
  EXPECT_FALSE(s.demo_mode);
  const AppSettings big =
      effective_settings(dir.path(), Json{{"lastFetchAt", std::uint64_t{1} << 63}});
  EXPECT_FALSE(big.last_fetch_at.has_value());
  EXPECT_EQ(effective_settings(dir.path(), Json{{"lastFetchAt", 7}}).last_fetch_at, 7);
  EXPECT_EQ(effective_settings(dir.path(), Json{{"fetchConcurrency", 2}}).fetch_concurrency, 2u);
  EXPECT_EQ(effective_settings(dir.path(), Json{{"fetchConcurrency", -2}}).fetch_concurrency, 4u);
  EXPECT_EQ(effective_settings(dir.path(), Json{{"fetchConcurrency", "8"}}).fetch_concurrency, 4u);
}

// Holds the sign-in call of the run that got through until the test lets it go.
class GatedGh final : public GhRunner {
 public:
  explicit GatedGh(GhRunner& inner) : inner_(inner) {}
  Result<std::string> run(const std::vector<std::string>& args, unsigned timeout) override {
    if (args.size() > 1 && args[1] == "user") {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }
    return inner_.run(args, timeout);
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  GhRunner& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

TEST_F(FetchRunTest, RacingRunsLetExactlyOneThrough) {
  GatedGh gated(gh_);
  GhTools real = real_gh_tools();
  const FetchEnv gated_env{runtime_, sink_, nullptr, [this] { return dir_.path(); },
                           AppServices{gated, GhTools{real.locator, real.processes, gated}, http_,
                                       RegistrySettings{}, sleeper_, clock_}};
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      run_fetch(gated_env, false);
      returned.fetch_add(1);
    });
  }
  ASSERT_TRUE(gated.wait_entered());
  for (int i = 0; i < 1000 && returned.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(returned.load(), 3) << "the losers return at once";
  EXPECT_EQ(sink_.events().size(), 1u) << "only the winner's first progress";
  gated.open();
  for (auto& t : threads) t.join();

  int auth = 0;
  int done = 0;
  for (const auto& e : sink_.events()) {
    if (e.name == "fetch:progress" && e.payload["phase"] == "auth") ++auth;
    if (e.name == "fetch:done") ++done;
  }
  EXPECT_EQ(auth, 1);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(timing_kinds(), (std::vector<std::string>{"auth", "fetch"}));
}

}  // namespace
}  // namespace quillon
