#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/clock.h"
#include "quillon/gh_runner.h"
#include "quillon/json_text.h"
#include "quillon/result.h"

namespace quillon {

// How a fetch spreads its gh calls over time.
struct GhPacing {
  unsigned concurrency = 4;              // calls running at once, at most (0 counts as 1)
  std::int64_t spacing_ms = 25;          // between two call starts, at least
  unsigned limit_retries = 3;            // further tries of a call answered with a secondary limit
  std::int64_t limit_pause_ms = 60'000;  // the first pause such an answer causes
  std::int64_t max_limit_pause_ms = 300'000;  // no pause is longer, however often it repeats
};

// What a finished GhPacer saw, for logs and benchmarks.
struct GhPacerStats {
  std::uint64_t calls = 0;        // inner calls made, retries included
  unsigned peak_concurrency = 0;  // most inner calls running at one moment
  unsigned limit_pauses = 0;      // secondary-limit answers that paused everyone
  std::int64_t paused_ms = 0;     // the sum of those pauses
};

// Whether gh's failure text is GitHub's secondary rate limit (or its older "abuse detection"
// wording, or any HTTP 429): such a call may be tried again after a pause. The primary
// limit ("API rate limit exceeded") is not: it lasts until the hour's reset.
bool is_secondary_limit(std::string_view gh_message);

// A GhRunner that wraps another for the calls of one fetch: at most `concurrency` calls at
// once, starts at least `spacing_ms` apart on the injected clock, waits through the sleeper,
// and every wait and call ended by `stop` (a stopped call fails with kStoppedMessage).
// A call answered with a secondary limit pauses every caller (the pause doubles with each
// such answer, bounded by max_limit_pause_ms) and is tried again at most limit_retries
// times; its last answer is returned as it came. Safe to call from any thread; the inner
// runner, clock, sleeper and stop must outlive it.
class GhPacer final : public GhRunner {
 public:
  GhPacer(GhRunner& inner, const Clock& clock, Sleeper& sleeper, const StopSignal& stop,
          GhPacing pacing);

  Result<std::string> run(const std::vector<std::string>& args, unsigned timeout_secs) override;
  // The pacer's own stop already ends everything; `stop` is honoured as well.
  Result<std::string> run_or_stop(const std::vector<std::string>& args, unsigned timeout_secs,
                                  const StopSignal& stop) override;

  GhPacerStats stats() const;

 private:
  bool stopped(const StopSignal* extra) const;
  // Waits for a free place; false when a stop came first.
  bool enter(const StopSignal* extra);
  void leave();
  // Waits for this call's start time: the pause generation it started in, or nullopt when a
  // stop came first.
  std::optional<std::uint64_t> wait_turn(const StopSignal* extra);
  std::int64_t longest_pause_ms() const;
  std::int64_t first_pause_ms() const;
  Result<std::string> call(const std::vector<std::string>& args, unsigned timeout_secs,
                           const StopSignal* extra);

  GhRunner& inner_;
  const Clock& clock_;
  Sleeper& sleeper_;
  const StopSignal& stop_;
  const GhPacing pacing_;

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  unsigned running_ = 0;
  std::int64_t next_start_ms_ = 0;    // the earliest start of the next call
  std::int64_t paused_until_ms_ = 0;  // no call starts before this
  std::uint64_t pause_generation_ = 0;
  std::int64_t next_pause_ms_ = 0;
  GhPacerStats stats_;
};

// One of GitHub's hourly request budgets.
struct RateBudget {
  std::uint64_t limit = 0;
  std::uint64_t remaining = 0;
  std::int64_t reset_ms = 0;  // when the budget refills, milliseconds since the epoch
};

// The budgets `gh api rate_limit` reports; a budget the answer lacks is absent.
struct RateLimits {
  std::optional<RateBudget> core;
  std::optional<RateBudget> graphql;
};

// Asks gh for the budgets (the question itself costs nothing). Fails with gh's message, or
// with "unreadable rate limit answer" when the answer holds neither budget (a host without
// rate limiting answers 404).
Result<RateLimits> read_rate_limits(GhRunner& gh);

// The budget as JSON for the page: {limit, remaining, resetAt} (resetAt in milliseconds).
Json budget_json(const RateBudget& budget);

// Whether spending `requests` would leave less than a tenth of the hour's limit.
bool budget_runs_low(const RateBudget& budget, std::uint64_t requests);

// "API 4,210/5,000, resets 14:05": the reset in local time as hours and minutes.
std::string budget_line(const RateBudget& budget);

}  // namespace quillon
