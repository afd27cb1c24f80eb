#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/clock.h"
#include "quillon/events.h"

namespace quillon::testing {

// Keeps every event it is handed, in order. Safe to call from any thread.
class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(event), payload});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Notes each pause instead of waiting.
class RecordingSleeper final : public Sleeper {
 public:
  void sleep_ms(std::int64_t ms) override {
    std::lock_guard lock(mutex_);
    pauses_.push_back(ms);
  }
  std::vector<std::int64_t> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> pauses_;
};

}  // namespace quillon::testing
