#include "quillon/clock.h"

namespace quillon {

std::int64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::now_ns() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace quillon

#include <algorithm>
#include <thread>

namespace quillon {

void StopSignal::request_stop() {
  {
    // Under the lock, so that a waiter between its check and its wait cannot miss it.
    std::lock_guard lock(mutex_);
    stopped_.store(true);
  }
  changed_.notify_all();
}

bool StopSignal::wait_ms(std::int64_t ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(std::max<std::int64_t>(0, ms)),
                           [this] { return stopped_.load(); });
}

namespace {
class RealSleeper final : public Sleeper {
 public:
  void sleep_ms(std::int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  bool sleep_or_stop(std::int64_t ms, const StopSignal& stop) override { return stop.wait_ms(ms); }
};
}  // namespace

Sleeper& real_sleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

}  // namespace quillon
