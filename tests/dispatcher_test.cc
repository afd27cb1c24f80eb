#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "shell/fake/fake_host.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// A host whose UI thread and pool never run anything: every task is dropped at once, as on a
// host that is shutting down.
class DroppingHost final : public Host {
 public:
  void emit(std::string_view, const Json&) override {}
  void run_on_ui(std::function<void()> task) override { task = nullptr; }
  void run_blocking(std::function<void()> task) override { task = nullptr; }
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  const std::vector<std::string>& arguments() const override { return args_; }
  Window* find_window(std::string_view) override { return nullptr; }
  void set_window_observer(WindowObserver*) override {}
  void set_notification_listener(NotificationListener*) override {}
  Status install_tray(const TrayIconOptions&, const TrayMenu&, TrayHandler*) override { return {}; }
  void set_tray_menu(const TrayMenu&) override {}
  void set_tray_tooltip(std::string_view) override {}
  void remove_tray() override {}
  bool notify(const Notification&) override { return true; }
  void message_box(std::string_view, std::string_view, MessageLevel) override {}
  void ask(std::string_view, std::string_view, std::string_view,
           std::function<void(bool)> answer) override {
    answer = nullptr;
  }
  bool ask_save_path(std::string_view, std::string_view, SavePathAnswer chosen) override {
    chosen = nullptr;
    return true;
  }
  void open_url(std::string_view) override {}
  Status set_launch_at_login(bool) override { return {}; }
  Result<int> run(const CommandRouter&, const SetupHook&) override { return 0; }
  void request_exit(int) override {}

 private:
  std::vector<std::string> args_;
};

FakeHost::Options with_pool(std::size_t threads) {
  FakeHost::Options o;
  o.pool_threads = threads;
  return o;
}

Json failure_object(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

TEST(DispatcherTest, RoutesByNameToDispatchAndWorkerHandlers) {
  FakeHost host(with_pool(2));
  Dispatcher d(host);
  std::atomic<std::thread::id> worker_thread;
  d.add_dispatch("echo", [](const CommandArgs& a) -> CommandAnswer { return a.json(); });
  d.add_worker(
      "where",
      [&](const CommandArgs&) -> CommandAnswer {
        worker_thread = std::this_thread::get_id();
        return Json("pool");
      },
      failure_object);

  const auto echo = FakeHost::call(d, "echo", Json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(echo) << echo.message();
  EXPECT_EQ(*echo, (Json{{"a", "x"}, {"b", 1}}));

  const auto null_args = FakeHost::call(d, "echo", nullptr);
  ASSERT_TRUE(null_args) << null_args.message();
  EXPECT_EQ(*null_args, Json::object());

  const auto where = FakeHost::call(d, "where", Json::object());
  ASSERT_TRUE(where) << where.message();
  EXPECT_EQ(*where, "pool");
  EXPECT_NE(worker_thread.load(), std::this_thread::get_id());
}

TEST(DispatcherTest, RejectsUnknownNamesAndArgumentsThatAreNotObjects) {
  FakeHost host(FakeHost::Options{});
  Dispatcher d(host);
  bool ran = false;
  d.add_dispatch("known", [&](const CommandArgs&) -> CommandAnswer {
    ran = true;
    return Json(true);
  });

  const auto unknown = FakeHost::call(d, "unknown_cmd", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.message(), "unknown command \"unknown_cmd\"");

  for (const Json& args : {Json::array(), Json(5), Json("x")}) {
    SCOPED_TRACE(args.dump());
    const auto r = FakeHost::call(d, "known", args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.message().find("known: the arguments must be a JSON object"), std::string::npos)
        << r.message();
  }
  EXPECT_FALSE(ran);
}

TEST(DispatcherTest, TypedArgumentsRejectWrongKindsAndTakeDefaultsForMissingOrNull) {
  FakeHost host(FakeHost::Options{});
  Dispatcher d(host);
  d.add_dispatch("logs_get", [](const CommandArgs& a) -> CommandAnswer {
    auto limit = a.count("limit", 80);
    if (!limit) return limit.error();
    return Json(*limit);
  });
  d.add_dispatch("fetch_run", [](const CommandArgs& a) -> CommandAnswer {
    auto options = a.object("options");
    if (!options) return options.error();
    auto history = options->flag("includeStarHistory", false);
    if (!history) return history.error();
    return Json(*history);
  });

  const struct {
    const char* command;
    Json args;
    Json answer;         // when accepted
    const char* reject;  // expected rejection text, or null
  } cases[] = {
      {"logs_get", Json::object(), 80, nullptr},
      {"logs_get", {{"limit", nullptr}}, 80, nullptr},
      {"logs_get", {{"limit", 30}}, 30, nullptr},
      {"logs_get",
       {{"limit", -1}},
       nullptr,
       "logs_get: argument \"limit\" must be a non-negative integer, not an integer"},
      {"logs_get",
       {{"limit", 2.5}},
       nullptr,
       "logs_get: argument \"limit\" must be a non-negative integer, not a fractional number"},
      {"logs_get",
       {{"limit", "10"}},
       nullptr,
       "logs_get: argument \"limit\" must be a non-negative integer, not a string"},
      {"fetch_run", {{"options", Json::object()}}, false, nullptr},
      {"fetch_run", {{"options", {{"includeStarHistory", true}}}}, true, nullptr},
      {"fetch_run", {{"options", {{"includeStarHistory", nullptr}}}}, false, nullptr},
      {"fetch_run", Json::object(), nullptr, "fetch_run: argument \"options\" is missing"},
      {"fetch_run", {{"options", nullptr}}, nullptr, "fetch_run: argument \"options\" is missing"},
      {"fetch_run",
       {{"options", true}},
       nullptr,
       "fetch_run: argument \"options\" must be an object, not a boolean"},
      {"fetch_run",
       {{"options", {{"includeStarHistory", "yes"}}}},
       nullptr,
       "fetch_run.options: argument \"includeStarHistory\" must be true or false, not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    const auto r = FakeHost::call(d, c.command, c.args);
    if (c.reject == nullptr) {
      ASSERT_TRUE(r) << r.message();
      EXPECT_EQ(*r, c.answer);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.message(), c.reject);
    }
  }
}

TEST(DispatcherTest, NoExceptionLeavesAHandler) {
  FakeHost host(with_pool(1));
  Dispatcher d(host);
  d.add_dispatch("boom", [](const CommandArgs&) -> CommandAnswer {
    throw std::runtime_error("disk on fire");
  });
  d.add_worker(
      "gh_status",
      [](const CommandArgs&) -> CommandAnswer { throw std::runtime_error("worker fell over"); },
      [](const std::string& text) {
        return Json{{"installed", false}, {"authenticated", false}, {"message", text}};
      });
  d.add_worker(
      "odd_throw", [](const CommandArgs&) -> CommandAnswer { throw 42; }, failure_object);
  d.add_worker(
      "bad_failure", [](const CommandArgs&) -> CommandAnswer { throw std::runtime_error("first"); },
      [](const std::string&) -> Json { throw std::runtime_error("second"); });
  // An argument error of a worker is a rejection, not a failure object.
  d.add_worker(
      "needs_text",
      [](const CommandArgs& a) -> CommandAnswer {
        auto t = a.text("name");
        if (!t) return t.error();
        return Json(*t);
      },
      failure_object);

  const auto boom = FakeHost::call(d, "boom", Json::object());
  ASSERT_FALSE(boom);
  EXPECT_EQ(boom.message(), "boom failed: disk on fire");

  const auto status = FakeHost::call(d, "gh_status", Json::object());
  ASSERT_TRUE(status) << status.message();
  EXPECT_EQ(*status, (Json{{"authenticated", false},
                           {"installed", false},
                           {"message", "gh_status failed: worker fell over"}}));

  const auto odd = FakeHost::call(d, "odd_throw", Json::object());
  ASSERT_TRUE(odd) << odd.message();
  EXPECT_EQ(*odd, failure_object("odd_throw failed: unknown exception"));

  const auto bad = FakeHost::call(d, "bad_failure", Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.message(), "bad_failure failed: bad_failure failed: first");

  const auto needs = FakeHost::call(d, "needs_text", Json{{"name", 3}});
  ASSERT_FALSE(needs);
  EXPECT_EQ(needs.message(), "needs_text: argument \"name\" must be a string, not an integer");
}

TEST(DispatcherTest, CallsWhoseTaskNeverRunsAreStillAnswered) {
  DroppingHost host;
  Dispatcher d(host);
  d.add_dispatch("renderer_ready", [](const CommandArgs&) -> CommandAnswer {
    return Json{{"ok", true}};
  });
  d.add_worker(
      "dashboard_get", [](const CommandArgs&) -> CommandAnswer { return Json::object(); },
      [](const std::string& text) {
        return Json{{"error", text}};
      });

  const auto dispatch = FakeHost::call(d, "renderer_ready", Json::object(), 1s);
  ASSERT_FALSE(dispatch);
  EXPECT_EQ(dispatch.message(), "renderer_ready was not run: the shell is shutting down");

  const auto worker = FakeHost::call(d, "dashboard_get", Json::object(), 1s);
  ASSERT_TRUE(worker) << worker.message();
  EXPECT_EQ(*worker, (Json{{"error", "dashboard_get was cancelled before it ran"}}));
}

TEST(DispatcherTest, DispatchHandlersRunOneAtATimeWhileWorkersOverlap) {
  FakeHost host(with_pool(4));
  Dispatcher d(host);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto track = [&](const CommandArgs&) -> CommandAnswer {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(20ms);
    --inside;
    return Json(true);
  };
  d.add_dispatch("serial", track);

  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { EXPECT_TRUE(FakeHost::call(d, "serial", Json::object())); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(most.load(), 1);

  // Workers are not serialised: four blocking workers are all inside at once.
  std::atomic<int> arrived{0};
  d.add_worker(
      "parallel",
      [&](const CommandArgs&) -> CommandAnswer {
        ++arrived;
        for (int i = 0; i < 500 && arrived.load() < 4; ++i) std::this_thread::sleep_for(2ms);
        return Json(arrived.load());
      },
      failure_object);
  callers.clear();
  std::atomic<int> full{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      const auto r = FakeHost::call(d, "parallel", Json::object());
      if (r && *r == 4) ++full;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(full.load(), 4);
}

}  // namespace
}  // namespace quillon
