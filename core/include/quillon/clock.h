#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillon {

// Where the program reads the current time. Tests hand in a ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01T00:00:00 UTC.
  virtual std::int64_t now_ms() const = 0;
  // Nanoseconds since the same epoch, for the few texts that show sub-millisecond time.
  // A clock that only knows milliseconds need not override it.
  virtual std::int64_t now_ns() const { return now_ms() * 1'000'000; }
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
  std::int64_t now_ns() const override;
};

// The process-wide real clock; lives for the whole program.
const Clock& system_clock();

// A clock that stands still until told otherwise. Safe to read from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t now_ms) : now_(now_ms) {}
  std::int64_t now_ms() const override { return now_.load(); }
  void set(std::int64_t now_ms) { now_.store(now_ms); }
  void advance(std::int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> now_;
};

}  // namespace quillon

namespace quillon {

// A request to stop, shared by a long piece of work (a fetch run, a child process) and whoever
// may end it early. Once requested it stays requested. Safe to use from any thread.
class StopSignal {
 public:
  void request_stop();
  bool stop_requested() const { return stopped_.load(); }
  // The flag itself, for a client that polls one (HttpRequest::cancel).
  const std::atomic<bool>& requested_flag() const { return stopped_; }
  // Waits until a stop is requested or `ms` has passed on the real steady clock; true when
  // the stop came.
  bool wait_ms(std::int64_t ms) const;

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

// How the program pauses between requests. Tests hand in one that only records.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_ms(std::int64_t ms) = 0;
  // The same pause, ended early by a stop; true when the stop ended it (or came first). A
  // sleeper that cannot be interrupted only skips its pause once the stop has come.
  virtual bool sleep_or_stop(std::int64_t ms, const StopSignal& stop) {
    if (stop.stop_requested()) return true;
    sleep_ms(ms);
    return stop.stop_requested();
  }
};

// Really waits; shared by the whole process.
Sleeper& real_sleeper();

}  // namespace quillon
