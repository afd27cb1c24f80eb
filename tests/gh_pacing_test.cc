// The pacing gh decorator: how many calls run at once, when they start on the injected clock,
// how a secondary limit pauses every caller, and how a stop ends the waits; and the budget
// read from `gh api rate_limit`.
#include "quillon/gh_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "support/recording_gh.h"

namespace quillon {
namespace {

using testing::RecordingGhRunner;

constexpr const char* kSecondary =
    "gh: You have exceeded a secondary rate limit. Please wait a few minutes before you try "
    "again. (HTTP 403)";

// Moves the manual clock on by every pause it is asked for, so that waits show on the clock.
class ClockSleeper final : public Sleeper {
 public:
  explicit ClockSleeper(ManualClock& clock) : clock_(clock) {}
  void sleep_ms(std::int64_t ms) override {
    {
      std::lock_guard lock(mutex_);
      pauses_.push_back(ms);
    }
    clock_.advance(ms);
  }
  std::vector<std::int64_t> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  ManualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::int64_t> pauses_;
};

// Notes when each call starts on the clock and how many run at once; while `hold` is set, a
// call waits (bounded) until `hold` calls have once been inside together.
class TimedGh final : public GhRunner {
 public:
  TimedGh(GhRunner& inner, const Clock& clock) : inner_(inner), clock_(clock) {}
  Result<std::string> run(const std::vector<std::string>& args, unsigned timeout) override {
    {
      std::unique_lock lock(mutex_);
      starts_.push_back(clock_.now_ms());
      peak_ = std::max(peak_, ++inside_);
      changed_.notify_all();
      if (hold_ > 0) {
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return peak_ >= hold_; });
      }
    }
    Result<std::string> answer = inner_.run(args, timeout);
    std::lock_guard lock(mutex_);
    --inside_;
    return answer;
  }
  void hold_until(unsigned together) {
    std::lock_guard lock(mutex_);
    hold_ = together;
  }
  std::vector<std::int64_t> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  unsigned peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  GhRunner& inner_;
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  unsigned inside_ = 0;
  unsigned peak_ = 0;
  unsigned hold_ = 0;
  std::vector<std::int64_t> starts_;
};

struct PacingWorld {
  RecordingGhRunner recorded;
  ManualClock clock{1'000'000};
  ClockSleeper sleeper{clock};
  TimedGh gh{recorded, clock};
  StopSignal stop;
};

TEST(SecondaryLimitTest, KnowsGitHubsWordingsAndNotThePrimaryLimit) {
  const struct {
    const char* text;
    bool secondary;
  } cases[] = {
      {kSecondary, true},
      {"gh: You have exceeded a secondary rate limit. Please wait a few minutes before you try "
       "again. (HTTP 429)",
       true},
      {"gh: You have triggered an abuse detection mechanism. (HTTP 403)", true},
      {"gh: nothing (HTTP 429)", true},
      {"gh: API rate limit exceeded for user ID 1. (HTTP 403)", false},
      {"gh: Must have push access to repository (HTTP 403)", false},
      {"gh: Not Found (HTTP 404)", false},
      {"gh timed out after 30000ms: api repos/o/r/traffic/views --jq", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secondary_limit(c.text), c.secondary) << c.text;
}

TEST(GhPacerTest, StartsAreSpacedOnTheInjectedClock) {
  PacingWorld w;
  w.recorded.on_output({"api"}, "ok");
  GhPacer paced(w.gh, w.clock, w.sleeper, w.stop, GhPacing{1, 25});
  const std::int64_t t0 = w.clock.now_ms();
  ASSERT_TRUE(paced.run({"api", "a"}, 30));
  w.clock.advance(10);  // the call itself took 10 ms: 15 ms are left to wait
  ASSERT_TRUE(paced.run({"api", "b"}, 30));
  w.clock.advance(100);  // long past the spacing: no wait at all
  ASSERT_TRUE(paced.run({"api", "c"}, 30));
  ASSERT_TRUE(paced.run({"api", "d"}, 30));
  EXPECT_EQ(w.gh.starts(), (std::vector<std::int64_t>{t0, t0 + 25, t0 + 125, t0 + 150}));
  EXPECT_EQ(w.sleeper.pauses(), (std::vector<std::int64_t>{15, 25}));
  EXPECT_EQ(paced.stats().calls, 4u);
}

TEST(GhPacerTest, NeverMoreCallsAtOnceThanAllowed) {
  for (const unsigned bound : {1u, 3u}) {
    SCOPED_TRACE(bound);
    PacingWorld w;
    w.recorded.on_output({"api"}, "ok");
    // Every call waits until `bound` are inside together: the bound is reached for certain,
    // and a pacer that let more in would show it in the peak.
    w.gh.hold_until(bound);
    GhPacer paced(w.gh, w.clock, w.sleeper, w.stop, GhPacing{bound, 0});
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 3; ++k) {
          if (!paced.run({"api", "x"}, 30)) failed.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(w.gh.peak(), bound);
    EXPECT_EQ(paced.stats().peak_concurrency, bound);
    EXPECT_EQ(w.recorded.calls().size(), 24u);
  }
}

TEST(GhPacerTest, SecondaryLimitPausesAndTheCallIsTriedAgain) {
  PacingWorld w;
  w.recorded.on({"api", "limited"}, {Result<std::string>(Error{kSecondary}), std::string("late")});
  w.recorded.on_output({"api", "other"}, "ok");
  GhPacer paced(w.gh, w.clock, w.sleeper, w.stop, GhPacing{2, 0, 3, 60'000, 300'000});
  const std::int64_t t0 = w.clock.now_ms();

  const auto limited = paced.run({"api", "limited"}, 30);
  ASSERT_TRUE(limited) << limited.message();
  EXPECT_EQ(*limited, "late");
  ASSERT_TRUE(paced.run({"api", "other"}, 30));
  // A success ended the backoff: the next limit pauses for the first length again.
  w.recorded.on({"api", "limited"}, {Result<std::string>(Error{kSecondary}), std::string("ok")});
  ASSERT_TRUE(paced.run({"api", "limited"}, 30));
  EXPECT_EQ(w.gh.starts(),
            (std::vector<std::int64_t>{t0, t0 + 60'000, t0 + 60'000, t0 + 60'000, t0 + 120'000}));
  EXPECT_EQ(paced.stats().limit_pauses, 2u);
  EXPECT_EQ(paced.stats().paused_ms, 120'000);
}

TEST(GhPacerTest, ACallerAlreadyWaitingDoesNotStartInsideAPauseDeclaredMeanwhile) {
  PacingWorld w;
  std::atomic<bool> limited_inside{false};
  // Holds the limited call inside until the other caller sleeps for its turn.
  std::mutex mutex;
  std::condition_variable changed;
  bool other_asleep = false;
  class HoldingGh final : public GhRunner {
   public:
    HoldingGh(GhRunner& inner, std::function<void()> before) : inner_(inner), before_(before) {}
    Result<std::string> run(const std::vector<std::string>& args, unsigned t) override {
      if (args[1] == "limited") before_();
      return inner_.run(args, t);
    }

   private:
    GhRunner& inner_;
    std::function<void()> before_;
  } holding(w.recorded, [&] {
    limited_inside.store(true);
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return other_asleep; });
  });
  // Does not move the clock. Its first pause (the other caller's spacing) lasts until the
  // limit pause has been declared.
  GhPacer* pacer = nullptr;
  std::vector<std::int64_t> pauses;
  class CallbackSleeper final : public Sleeper {
   public:
    explicit CallbackSleeper(std::function<void(std::int64_t)> on) : on_(on) {}
    void sleep_ms(std::int64_t ms) override { on_(ms); }

   private:
    std::function<void(std::int64_t)> on_;
  } sleeper([&](std::int64_t ms) {
    bool first = false;
    {
      std::lock_guard lock(mutex);
      pauses.push_back(ms);
      first = pauses.size() == 1;
      other_asleep = true;
    }
    changed.notify_all();
    for (int i = 0; first && i < 2000 && pacer->stats().limit_pauses == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  w.recorded.on({"api", "limited"}, {Result<std::string>(Error{kSecondary}), std::string("ok")});
  w.recorded.on_output({"api", "other"}, "ok");
  GhPacer paced(holding, w.clock, sleeper, w.stop, GhPacing{2, 25, 1, 60'000, 300'000});
  pacer = &paced;
  std::thread first([&] { EXPECT_TRUE(paced.run({"api", "limited"}, 30)); });
  for (int i = 0; i < 2000 && !limited_inside.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(limited_inside.load());
  std::thread second([&] { EXPECT_TRUE(paced.run({"api", "other"}, 30)); });
  first.join();
  second.join();
  // The other caller slept its 25 ms of spacing, then, finding the pause declared, slept
  // until its end; the retry did the same. One of them starts 25 ms after the other.
  std::lock_guard lock(mutex);
  std::sort(pauses.begin(), pauses.end());
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{25, 60'000, 60'025}));
  EXPECT_EQ(paced.stats().limit_pauses, 1u);
}

TEST(GhPacerTest, RetriesAreBoundedAndThePausesGrowToTheirBound) {
  PacingWorld w;
  w.recorded.on_failure({"api"}, kSecondary);
  GhPacer paced(w.gh, w.clock, w.sleeper, w.stop, GhPacing{4, 0, 3, 100'000, 300'000});
  const auto answer = paced.run({"api", "x"}, 30);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.message(), kSecondary);
  EXPECT_EQ(w.recorded.calls().size(), 4u);
  EXPECT_EQ(w.sleeper.pauses(), (std::vector<std::int64_t>{100'000, 200'000, 300'000}));
  // Other failures are returned at once.
  w.recorded.on_failure({"api", "gone"}, "gh: Not Found (HTTP 404)");
  EXPECT_EQ(paced.run({"api", "gone"}, 30).message(), "gh: Not Found (HTTP 404)");
  EXPECT_EQ(w.recorded.calls().size(), 5u);
}

// Waits for real, ended by the stop, so that a stop can come during a wait.
class StopAwareSleeper final : public Sleeper {
 public:
  void sleep_ms(std::int64_t) override {}
  bool sleep_or_stop(std::int64_t ms, const StopSignal& stop) override {
    entered_.store(true);
    return stop.wait_ms(ms);
  }
  std::atomic<bool> entered_{false};
};

TEST(GhPacerTest, AStopEndsThePauseAndTheQueueAtOnce) {
  PacingWorld w;
  w.recorded.on_failure({"api", "limited"}, kSecondary);
  w.recorded.on_output({"api", "other"}, "ok");
  StopAwareSleeper sleeper;
  GhPacer paced(w.gh, w.clock, sleeper, w.stop, GhPacing{1, 0, 3, 300'000, 300'000});
  Result<std::string> limited = std::string();
  std::thread waiting([&] { limited = paced.run({"api", "limited"}, 30); });
  for (int i = 0; i < 1000 && !sleeper.entered_.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(sleeper.entered_.load()) << "the limited call never paused";
  w.stop.request_stop();
  waiting.join();  // a five-minute pause would hang the test here
  EXPECT_EQ(limited.message(), GhRunner::kStoppedMessage);
  EXPECT_EQ(paced.run({"api", "other"}, 30).message(), GhRunner::kStoppedMessage);
  EXPECT_EQ(w.recorded.calls().size(), 1u);
}

TEST(RateLimitsTest, ReadsBothBudgetsAndRefusesAnswersWithout) {
  RecordingGhRunner gh;
  gh.on_output(
      {"api", "rate_limit"},
      R"({"resources":{"core":{"limit":5000,"used":790,"remaining":4210,"reset":1700000000},)"
      R"("graphql":{"limit":5000,"used":0,"remaining":5000,"reset":1700000100}},)"
      R"("rate":{"limit":5000,"remaining":4210,"reset":1700000000}})");
  const auto limits = read_rate_limits(gh);
  ASSERT_TRUE(limits) << limits.message();
  ASSERT_TRUE(limits->core && limits->graphql);
  EXPECT_EQ(limits->core->limit, 5000u);
  EXPECT_EQ(limits->core->remaining, 4210u);
  EXPECT_EQ(limits->core->reset_ms, 1'700'000'000'000);
  EXPECT_EQ(limits->graphql->reset_ms, 1'700'000'100'000);
  EXPECT_EQ(budget_json(*limits->core),
            (Json{{"limit", 5000}, {"remaining", 4210}, {"resetAt", 1'700'000'000'000}}));
  EXPECT_EQ(gh.calls()[0].args, (std::vector<std::string>{"api", "rate_limit"}));

  for (const char* odd :
       {"", "[]", R"({"resources":{}})", R"({"resources":{"core":{"limit":"x"}}})",
        R"({"resources":{"core":{"limit":0,"remaining":0,"reset":1}}})"}) {
    RecordingGhRunner other;
    other.on_output({"api", "rate_limit"}, odd);
    EXPECT_EQ(read_rate_limits(other).message(), "unreadable rate limit answer") << odd;
  }
  RecordingGhRunner enterprise;
  enterprise.on_failure({"api", "rate_limit"}, "gh: Rate limiting is not enabled. (HTTP 404)");
  EXPECT_EQ(read_rate_limits(enterprise).message(), "gh: Rate limiting is not enabled. (HTTP 404)");
}

TEST(RateLimitsTest, TheReserveIsATenthOfTheLimitAndTheLineGroupsDigits) {
  const RateBudget budget{5000, 1400, 0};
  EXPECT_FALSE(budget_runs_low(budget, 900));  // leaves 500, the reserve
  EXPECT_TRUE(budget_runs_low(budget, 901));   // leaves 499
  EXPECT_TRUE(budget_runs_low(budget, 2000));  // more than is left
  EXPECT_FALSE(budget_runs_low(RateBudget{60, 60, 0}, 54));

  const std::string line = budget_line(RateBudget{5000, 4210, 1'700'000'000'000});
  // The hour and minute are local time: only their shape is fixed here.
  ASSERT_EQ(line.size(), std::string("API 4,210/5,000, resets 14:05").size()) << line;
  EXPECT_EQ(line.substr(0, 24), "API 4,210/5,000, resets ");
  EXPECT_EQ(line[26], ':');
  EXPECT_EQ(budget_line(RateBudget{1234567, 0, 0}).substr(0, 15), "API 0/1,234,567");
}

}  // namespace
}  // namespace quillon
