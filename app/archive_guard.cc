#include "archive_guard.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "identity.h"
#include "quillon/dates.h"
#include "quillon/settings.h"

namespace quillon {

namespace {

// The settings key of the day of the last notification, so that a restart does not repeat it.
constexpr const char* kWarnedOnKey = "archiveWarnedOn";
constexpr std::int64_t kMsPerHour = 60LL * 60 * 1000;

class RealWallWaiter final : public WallWaiter {
 public:
  bool wait_until(std::int64_t wall_ms) override {
    // A deadline on the system clock: the wait ends when the wall clock passes it, also
    // when it gets there by a jump (a machine waking from sleep, the clock being set).
    const auto deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms));
    std::unique_lock lock(mutex_);
    woken_.wait_until(lock, deadline, [this] { return stopped_; });
    return !stopped_;
  }
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    woken_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopped_ = false;
};

std::string count_of(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::unique_ptr<WallWaiter> real_wall_waiter() { return std::make_unique<RealWallWaiter>(); }

ArchiveWarning archive_warning(const std::vector<ArchiveEntry>& at_risk) {
  const std::size_t n = at_risk.size();
  const auto days = static_cast<std::size_t>(at_risk.front().days_until_loss);
  const std::string whose =
      n == 1 ? at_risk.front().repo : count_of(n, "repository", "repositories");
  ArchiveWarning w;
  if (days == 0) {
    w.title = "Quillon is losing traffic days";
    w.body = "GitHub is dropping the unsaved traffic of " + whose +
             ". Refresh now to keep what is left.";
    w.tooltip = std::string(kProductName) + ": losing traffic days of " + whose;
  } else {
    w.title = "Traffic archive at risk";
    w.body = "GitHub drops the unsaved traffic of " + whose + (n == 1 ? " in " : ", first in ") +
             count_of(days, "day", "days") + ". Refresh to keep it.";
    w.tooltip =
        std::string(kProductName) + ": traffic at risk, " + count_of(days, "day", "days") + " left";
  }
  return w;
}

ArchiveGuard::ArchiveGuard(AppCommands& commands, Host& host, Notifier& notifier,
                           const Clock& clock)
    : commands_(commands), host_(host), notifier_(notifier), clock_(clock) {}

ArchiveGuard::~ArchiveGuard() { stop(); }

std::int64_t ArchiveGuard::next_due_ms(std::int64_t now) const {
  const AppSettings settings = load_settings(commands_.data_dir());
  std::int64_t next = now + kGuardIntervalMs;
  if (!settings.last_fetch_at || settings.auto_fetch_hours == 0) return next;
  // Due once more than the hours have passed: the first millisecond after them.
  constexpr auto kMaxHours =
      static_cast<std::uint64_t>((std::numeric_limits<std::int64_t>::max() / 2) / kMsPerHour);
  if (settings.auto_fetch_hours > kMaxHours) return next;
  const std::int64_t last = std::clamp(*settings.last_fetch_at, now - kGuardIntervalMs * 24 * 365,
                                       now + kGuardIntervalMs * 24 * 365);
  const std::int64_t due =
      last + static_cast<std::int64_t>(settings.auto_fetch_hours) * kMsPerHour + 1;
  // A due time already past means a fetch is running or could not start: wait the interval.
  if (due > now) next = std::min(next, due);
  return next;
}

std::int64_t ArchiveGuard::check() {
  const std::filesystem::path dir = commands_.data_dir();
  if (auto_fetch_due(dir, clock_) && !commands_.runtime().fetching.load()) {
    commands_.runtime().logger->log("info", "Automatic fetch");
    commands_.start_fetch(false);
  }
  review_archive();
  return next_due_ms(clock_.now_ms());
}

void ArchiveGuard::review_archive() {
  std::lock_guard lock(review_mutex_);
  const std::filesystem::path dir = commands_.data_dir();
  const std::int64_t now = clock_.now_ms();
  std::vector<ArchiveEntry> at_risk = load_archive_status(dir, now);
  std::erase_if(at_risk, [](const ArchiveEntry& e) { return !e.at_risk; });

  host_.emit("archive:status", Json{{"atRisk", archive_json(at_risk)}, {"checkedAt", now}});

  const std::string tooltip =
      at_risk.empty() ? std::string(kProductName) : archive_warning(at_risk).tooltip;
  if (tooltip != tooltip_) {
    tooltip_ = tooltip;
    host_.run_on_ui([host = &host_, tooltip] { host->set_tray_tooltip(tooltip); });
  }
  if (at_risk.empty()) return;

  const std::string today = format_day(now);
  const auto stored = read_settings_object(dir);
  if (stored) {
    const auto it = stored->find(kWarnedOnKey);
    if (it != stored->end() && it->is_string() && it->get<std::string>() == today) return;
  }
  const ArchiveWarning warning = archive_warning(at_risk);
  // Unheard (no page open in the browser): said again at the next review.
  if (!notifier_.notify_archive(dir, warning.title, warning.body)) return;
  commands_.runtime().logger->log(
      "warn", "Traffic archive at risk",
      Json{{"repos", at_risk.size()}, {"daysLeft", at_risk.front().days_until_loss}});
  (void)update_settings_file(dir,
                             [&](OrderedJson& settings, bool) { settings[kWarnedOnKey] = today; });
}

void ArchiveGuard::start(std::unique_ptr<WallWaiter> waiter) {
  stop();
  waiter_ = std::move(waiter);
  WallWaiter* w = waiter_.get();
  thread_ = std::thread([this, w] {
    std::int64_t next = clock_.now_ms() + kGuardIntervalMs;
    try {
      review_archive();  // a user starting the program with an archive at risk hears of it now
    } catch (...) {
    }
    while (w->wait_until(next)) {
      try {
        next = check();
      } catch (...) {
        // A check that failed (a full disk, say) is tried again after the interval.
        next = clock_.now_ms() + kGuardIntervalMs;
      }
    }
  });
}

void ArchiveGuard::stop() {
  if (waiter_) waiter_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillon
