/*
 * Spaces out gh calls, limits how many run at once, and holds callers back after GitHub reports a
 * secondary rate limit. Each attempt in GhPacer::call takes a place with enter, books a start time
 * with wait_turn, runs the inner runner and gives the place back with leave. The counters, start
 * times and pause state are shared between callers and guarded by mutex_, which is not held while
 * sleeping or running gh. The rest reads GitHub's rate limit budgets, judges whether one runs low
 * and formats it for display.
 */
#include "quillon/gh_pacing.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "quillon/text.h"

namespace quillon {

namespace {

// Waiting for a free place also looks at the stop this often, in case a call ahead does not
// end with it.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// The message is lowercased first, so the phrases compared here must be written in lowercase.
bool is_secondary_limit(std::string_view gh_message) {
  const std::string text = ascii_lower(gh_message);
  return contains(text, "secondary rate limit") || contains(text, "abuse detection") ||
         contains(text, "(http 429)");
}

GhPacer::GhPacer(GhRunner& inner, const Clock& clock, Sleeper& sleeper, const StopSignal& stop,
                 GhPacing pacing)
    : inner_(inner), clock_(clock), sleeper_(sleeper), stop_(stop), pacing_(pacing) {
  // Set in the body because first_pause_ms reads pacing_, which must be initialized by then.
  next_pause_ms_ = first_pause_ms();
}

Result<std::string> GhPacer::run(const std::vector<std::string>& args, unsigned timeout_secs) {
  return call(args, timeout_secs, nullptr);
}

Result<std::string> GhPacer::run_or_stop(const std::vector<std::string>& args,
                                         unsigned timeout_secs, const StopSignal& stop) {
  return call(args, timeout_secs, &stop);
}

GhPacerStats GhPacer::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

bool GhPacer::stopped(const StopSignal* extra) const {
  return stop_.stop_requested() || (extra != nullptr && extra->stop_requested());
}

// False means stopped, with no place taken. After true the caller must call leave exactly once, or
// the place is lost to later calls.
bool GhPacer::enter(const StopSignal* extra) {
  // At least one place, since a concurrency of 0 would let no call in.
  const unsigned places = std::max(1u, pacing_.concurrency);
  std::unique_lock lock(mutex_);
  while (running_ >= places) {
    if (stopped(extra)) return false;
    freed_.wait_for(lock, kStopPoll);
  }
  if (stopped(extra)) return false;
  ++running_;
  return true;
}

void GhPacer::leave() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  freed_.notify_one();
}

// Returns the pause generation the call starts under, or nullopt when stopped. call compares it
// later to tell whether a pause was declared in the meantime.
std::optional<std::uint64_t> GhPacer::wait_turn(const StopSignal* extra) {
  // A start time is booked once; it is booked again only when a limit pause was declared
  // after the booking, so that a caller already waiting does not start inside the pause.
  // The loop therefore takes at most one more turn per pause.
  std::optional<std::uint64_t> booked;
  for (;;) {
    std::int64_t wait = 0;
    {
      std::lock_guard lock(mutex_);
      if (booked && *booked == pause_generation_) break;
      const std::int64_t now = clock_.now_ms();
      const std::int64_t start = std::max({now, next_start_ms_, paused_until_ms_});
      // Moving the next start under the same lock gives concurrent callers different slots. With a
      // spacing of 100, a now of 1000 and a next start of 1050, this caller waits 50 and the next
      // may start at 1150. After a pause, starts are spaced out from its end in the same way.
      next_start_ms_ = start + std::max<std::int64_t>(0, pacing_.spacing_ms);
      booked = pause_generation_;
      wait = start - now;
    }
    if (stopped(extra)) return std::nullopt;
    if (wait > 0 && sleeper_.sleep_or_stop(wait, stop_)) return std::nullopt;
  }
  if (stopped(extra)) return std::nullopt;
  return booked;
}

Result<std::string> GhPacer::call(const std::vector<std::string>& args, unsigned timeout_secs,
                                  const StopSignal* extra) {
  // attempt counts from 0, so a limit_retries of 2 allows three calls in all. Errors other than a
  // secondary limit are returned at once.
  for (unsigned attempt = 0;; ++attempt) {
    if (!enter(extra)) return Error{kStoppedMessage};
    Result<std::string> answer = Error{kStoppedMessage};
    const std::optional<std::uint64_t> generation = wait_turn(extra);
    if (generation) {
      {
        std::lock_guard lock(mutex_);
        ++stats_.calls;
        stats_.peak_concurrency = std::max(stats_.peak_concurrency, running_);
      }
      answer = inner_.run_or_stop(args, timeout_secs, stop_);
    }
    // The place is given back before any retry, which must queue for a new one through enter.
    leave();
    // A success that arrives together with a stop is still returned; a failure is replaced by the
    // stop message.
    if (!generation || stopped(extra)) return answer ? answer : Error{kStoppedMessage};
    if (answer) {
      std::lock_guard lock(mutex_);
      next_pause_ms_ = first_pause_ms();
      return answer;
    }
    if (!is_secondary_limit(answer.message()) || attempt >= pacing_.limit_retries) return answer;
    std::lock_guard lock(mutex_);
    // Callers that started before the latest pause was declared wait for that one; only a
    // call started since then declares a new, longer one.
    if (*generation == pause_generation_) {
      paused_until_ms_ = std::max(paused_until_ms_, clock_.now_ms() + next_pause_ms_);
      ++pause_generation_;
      ++stats_.limit_pauses;
      stats_.paused_ms += next_pause_ms_;
      // With a first pause of 1000 and a maximum of 3000, the pauses run 1000, 2000, 3000, 3000,
      // until a success goes back to 1000.
      next_pause_ms_ = std::min(next_pause_ms_ * 2, longest_pause_ms());
    }
  }
}

// At least 1, which keeps the lower bound of the clamp in first_pause_ms from exceeding the upper
// one.
std::int64_t GhPacer::longest_pause_ms() const {
  return std::max<std::int64_t>(1, pacing_.max_limit_pause_ms);
}

std::int64_t GhPacer::first_pause_ms() const {
  return std::clamp<std::int64_t>(pacing_.limit_pause_ms, 1, longest_pause_ms());
}

// Either budget may be missing from the result; it is an error only when neither can be read.
Result<RateLimits> read_rate_limits(GhRunner& gh) {
  auto answer = gh.run({"api", "rate_limit"}, 20);
  if (!answer) return answer.error();
  auto parsed = parse_generic_json(*answer);
  RateLimits limits;
  if (parsed && parsed->is_object()) {
    const auto resources = parsed->find("resources");
    const auto read = [&](const char* name) -> std::optional<RateBudget> {
      if (resources == parsed->end() || !resources->is_object()) return std::nullopt;
      const auto it = resources->find(name);
      if (it == resources->end() || !it->is_object()) return std::nullopt;
      const auto limit = it->find("limit");
      const auto remaining = it->find("remaining");
      const auto reset = it->find("reset");
      if (limit == it->end() || remaining == it->end() || reset == it->end()) return std::nullopt;
      const auto l = as_count(*limit);
      const auto r = as_count(*remaining);
      const auto s = as_count(*reset);
      // The cap on the reset time, in seconds, keeps the multiplication by 1000 below well inside
      // 64 bits. Holding remaining to at most limit turns 6000 of 5000 into 5000.
      if (!l || !r || !s || *l == 0 || *s > std::uint64_t{1} << 40) return std::nullopt;
      return RateBudget{*l, std::min(*r, *l), static_cast<std::int64_t>(*s) * 1000};
    };
    limits.core = read("core");
    limits.graphql = read("graphql");
  }
  if (!limits.core && !limits.graphql) return Error{"unreadable rate limit answer"};
  return limits;
}

Json budget_json(const RateBudget& budget) {
  return Json{
      {"limit", budget.limit}, {"remaining", budget.remaining}, {"resetAt", budget.reset_ms}};
}

// Low means that less than a tenth of the limit would be left. With a limit of 5000 and 700
// remaining, 150 requests leave 550 and are fine, while 250 leave 450, below 500. Testing
// remaining < requests first keeps the unsigned subtraction from wrapping.
bool budget_runs_low(const RateBudget& budget, std::uint64_t requests) {
  const std::uint64_t reserve = budget.limit / 10;
  return budget.remaining < requests || budget.remaining - requests < reserve;
}

namespace {

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when a multiple of three digits is left: 1234567 gets one at i =
    // 1 and i = 4, giving 1,234,567. The i > 0 test avoids a leading comma for 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

// Gives, for example, API 4,321/5,000, resets 14:05, in local time. If the time cannot be
// converted, the reset part is left out.
std::string budget_line(const RateBudget& budget) {
  const std::time_t reset = static_cast<std::time_t>(budget.reset_ms / 1000);
  std::tm local{};
#ifdef _WIN32
  const bool known = localtime_s(&local, &reset) == 0;
#else
  const bool known = localtime_r(&reset, &local) != nullptr;
#endif
  std::string line = "API " + grouped(budget.remaining) + "/" + grouped(budget.limit);
  if (known) {
    char hhmm[8];
    std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", local.tm_hour, local.tm_min);
    line += std::string(", resets ") + hhmm;
  }
  return line;
}

}  // namespace quillon
