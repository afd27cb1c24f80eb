#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "quillon/clock.h"
#include "quillon/result.h"

namespace quillon {

// A program that replaced its own file keeps a way back beside it until the new version has
// shown that it starts:
//   <program>.previous      the file it replaced (kept after a confirmed start too);
//   <program>.update-trial  {"from", "to", "started", "tried", "pid"} until the new version's
//                           page has loaded;
//   <program>.rolled-back   {"version", "restored", "announced"}: a version that failed and was
//                           replaced by the one before it, which never installs it again.
struct UpdateTrialFiles {
  explicit UpdateTrialFiles(const std::filesystem::path& program);
  std::filesystem::path program;
  std::filesystem::path previous;
  std::filesystem::path record;
  std::filesystem::path rolled_back;
};

// Copies `program` to its ".previous" (same permissions) and writes the trial record of an
// update from `from` to `to`. Called just before the new file replaces the program.
Status begin_update_trial(const std::filesystem::path& program, const std::string& from,
                          const std::string& to, std::int64_t started_ms);

enum class LaunchUnderTrial {
  kNone,        // no update is on trial: start as usual
  kFirstStart,  // this is the new version's first start: the record is marked and it goes on
  kRolledBack,  // the new version started before and never confirmed: the previous file is
                // back in place and must be run instead of this process
};

struct LaunchTrialOutcome {
  LaunchUnderTrial what = LaunchUnderTrial::kNone;
  std::string failed_version;    // kRolledBack: the version that failed
  std::string restored_version;  // kRolledBack: the version put back
};

// The desktop launch's look at the trial record, for the program running `running_version`.
// A record for another version is stale and removed. A record already tried whose process
// still runs is left alone (that process is still starting; this launch hands over to it).
// Fails only when a rollback was due and could not be done; the program is then unchanged.
Result<LaunchTrialOutcome> start_under_trial(const std::filesystem::path& program,
                                             const std::string& running_version);

// The running version did not confirm its start in time: the previous file is put back as at
// a later launch (kRolledBack), whatever process marked the record. kNone when there is no
// record for this version (the start was confirmed).
Result<LaunchTrialOutcome> roll_back_unconfirmed(const std::filesystem::path& program,
                                                 const std::string& running_version);

// A new version's guard over its own first start. A version that hangs on its way to the page
// neither confirms nor ends, and a later launch only hands over to it; so when the start is not
// confirmed within `limit`, the watchdog rolls back and hands the outcome (kRolledBack, or the
// failure) to `rolled_back`, on its own thread, which then runs the previous version. Destroying
// it ends the wait.
class TrialWatchdog {
 public:
  using RolledBack = std::function<void(const Result<LaunchTrialOutcome>&)>;
  TrialWatchdog(std::filesystem::path program, std::string running_version,
                std::chrono::milliseconds limit, RolledBack rolled_back);
  ~TrialWatchdog();
  TrialWatchdog(const TrialWatchdog&) = delete;
  TrialWatchdog& operator=(const TrialWatchdog&) = delete;

 private:
  StopSignal stop_;
  std::thread thread_;
};

// How long a new version's first start may take to load its page.
inline constexpr std::chrono::seconds kTrialStartLimit{120};

// The running version reached its event loop and its page loaded: its trial record is removed.
// True when there was one to remove.
bool confirm_update_trial(const std::filesystem::path& program, const std::string& running_version);

struct RolledBackRelease {
  std::string version;   // the version that failed
  std::string restored;  // the version that replaced it
  bool announced = false;
};

// The ".rolled-back" note, when there is a readable one.
std::optional<RolledBackRelease> read_rolled_back(const std::filesystem::path& program);
// Marks the note as told to the user, so that it is said once.
void mark_rolled_back_announced(const std::filesystem::path& program);

}  // namespace quillon
