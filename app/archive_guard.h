#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "notifier.h"
#include "quillon/archive.h"
#include "quillon/clock.h"
#include "shell/host.h"

namespace quillon {

// Waits for an instant of the wall clock. The real one sleeps on the system's real-time
// clock, so that a machine waking from sleep past the instant wakes the waiter at once.
class WallWaiter {
 public:
  virtual ~WallWaiter() = default;
  // Returns when the wall clock reaches `wall_ms` (true) or stop() was called (false).
  virtual bool wait_until(std::int64_t wall_ms) = 0;
  // Any thread; makes every wait, present and future, return false at once.
  virtual void stop() = 0;
};

std::unique_ptr<WallWaiter> real_wall_waiter();

// The longest a check waits for the next: the archive never goes unwatched for longer.
inline constexpr std::int64_t kGuardIntervalMs = 60LL * 60 * 1000;

// What the tray and the notification say about repositories whose traffic is at risk.
struct ArchiveWarning {
  std::string title;
  std::string body;
  std::string tooltip;
};
// The warning for `at_risk` (entries at risk, most urgent first; not empty).
ArchiveWarning archive_warning(const std::vector<ArchiveEntry>& at_risk);

// Keeps the traffic archive from losing days while the program runs: starts the automatic
// fetch whenever it falls due (not only at start-up), and warns — a desktop notification
// once a day, the tray's tooltip and the page's "archive:status" event — while any
// repository's unsaved traffic is about to leave GitHub's window.
class ArchiveGuard {
 public:
  ArchiveGuard(AppCommands& commands, Host& host, Notifier& notifier, const Clock& clock);
  ~ArchiveGuard();
  ArchiveGuard(const ArchiveGuard&) = delete;
  ArchiveGuard& operator=(const ArchiveGuard&) = delete;

  // One check: starts an automatic fetch without star history when one is due and none
  // runs, then reviews the archive. Returns the wall-clock instant of the next check: when
  // the next fetch falls due, and at most kGuardIntervalMs ahead. Any thread.
  std::int64_t check();
  // Tells the page, the tray and (once a day) the desktop how the archive stands; starts
  // nothing. Any thread.
  void review_archive();

  // Reviews the archive at once, then checks on a thread of its own, first one interval after
  // the start (the start-up's own automatic fetch waits for the page until then), until stop().
  void start(std::unique_ptr<WallWaiter> waiter);
  // Ends the thread; waits for a check in progress.
  void stop();

 private:
  std::int64_t next_due_ms(std::int64_t now) const;

  AppCommands& commands_;
  Host& host_;
  Notifier& notifier_;
  const Clock& clock_;
  std::mutex review_mutex_;  // one review at a time: the warned day is read and written
  std::string tooltip_;      // under review_mutex_: the last tooltip set
  std::unique_ptr<WallWaiter> waiter_;
  std::thread thread_;
};

}  // namespace quillon
