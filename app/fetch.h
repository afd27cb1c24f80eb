#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "quillon/clock.h"
#include "quillon/events.h"
#include "quillon/fetch_lock.h"
#include "quillon/gh_runner.h"
#include "quillon/gh_setup.h"
#include "quillon/http_client.h"
#include "quillon/json_text.h"
#include "quillon/listing.h"
#include "quillon/records.h"
#include "quillon/registry.h"
#include "runtime.h"

namespace quillon {

class TrellisState;

// The outside parts every command and fetch run reaches: gh, the registries, pauses and time.
// Tests hand in a recording gh, a loopback registry address and a recording sleeper; all the
// referenced parts must outlive the application.
struct AppServices {
  GhRunner& gh;
  GhTools tools;
  HttpClient& http;
  RegistrySettings registries;
  Sleeper& sleeper;
  const Clock& clock;
  // Whether a fetch run answers gh's REST reads itself, with gh's token, instead of starting
  // a gh process for each (gh stays the fallback). Off where `gh` is not the real CLI.
  bool direct_http = false;
};

// The process-wide real parts, with direct_http on.
AppServices real_app_services();

// What one fetch run works with. `shell` is the tray library's settings store; null where there
// is none (the headless verb), and then only the settings file is read and written.
struct FetchEnv {
  AppRuntime& runtime;
  EventSink& sink;
  TrellisState* shell = nullptr;
  // Resolves the data directory; asked once per run, after the run is claimed.
  std::function<std::filesystem::path()> data_dir;
  AppServices services;
  // Ends the run early: its pauses and gh calls (the child is killed) end at once and no
  // further request starts. Null: the run cannot be stopped. Must outlive the run.
  const StopSignal* stop = nullptr;
};

// The least time between two gh call starts of a fetch, whatever the concurrency: a steady
// rate that GitHub's secondary limits accept.
inline constexpr std::int64_t kRequestSpacingMs = 25;
// The most gh calls a fetch makes at once, whatever the setting asks.
inline constexpr std::uint64_t kMaxFetchConcurrency = 8;
// What one repository costs at most, traffic included, for the budget check before a run.
inline constexpr std::uint64_t kRequestsPerRepository = 9;

// The settings file's record with the shell store's copies of the run's keys laid over it.
// `shell_settings` is the store's object (null when there is no store).
AppSettings effective_settings(const std::filesystem::path& dir, const Json& shell_settings);

// The listing keys (owners, forks, archived, host) of the settings file with the shell
// store's copies laid over them; the message of the first value that has not the form it
// must have.
Result<ListingSettings> effective_listing_settings(const std::filesystem::path& dir,
                                                   const Json& shell_settings);

// Sends every later gh call to the host the settings name; an unusable setting leaves the
// host as it was and is returned as its message.
Status use_settings_host(const std::filesystem::path& dir, const Json& shell_settings);

// The page's dashboard document for `range`: the daily points' contributions capped at what
// the chart tooltip shows (kShownContributions) and each archive entry's lost ranges at what
// the archive table's tooltip shows (kShownMissingRanges), with the page's two flags
// added: `demoMode` (whether the newest snapshot is sample data) and `onboardingComplete`.
Json dashboard_document(const std::filesystem::path& dir, const Json& range, const Clock& clock);
// The same document as compact JSON text, which a command can answer without a second pass.
std::string dashboard_document_text(const std::filesystem::path& dir, const Json& range,
                                    const Clock& clock);

// The right to run a fetch: this process's in-progress flag and the data folder's lock
// (fetch_lock.h), which keeps a headless fetch and the window program from fetching the same
// folder at once. Destroying it, or release(), lets go of both, the lock first.
class FetchClaim {
 public:
  FetchClaim() = default;
  FetchClaim(AppRuntime& runtime, FetchLock lock, std::filesystem::path dir)
      : runtime_(&runtime), lock_(std::move(lock)), dir_(std::move(dir)) {}
  FetchClaim(FetchClaim&& other) noexcept
      : runtime_(std::exchange(other.runtime_, nullptr)),
        lock_(std::move(other.lock_)),
        dir_(std::move(other.dir_)) {}
  FetchClaim& operator=(FetchClaim&& other) noexcept {
    if (this != &other) {
      release();
      runtime_ = std::exchange(other.runtime_, nullptr);
      lock_ = std::move(other.lock_);
      dir_ = std::move(other.dir_);
    }
    return *this;
  }
  ~FetchClaim() { release(); }

  explicit operator bool() const { return runtime_ != nullptr; }
  // The data directory the claim locks; the run uses it for every store access.
  const std::filesystem::path& dir() const { return dir_; }
  void release() {
    lock_.release();
    if (runtime_ != nullptr) std::exchange(runtime_, nullptr)->release_fetch();
  }

 private:
  AppRuntime* runtime_ = nullptr;
  FetchLock lock_;
  std::filesystem::path dir_;
};

// Why a claim was refused.
struct FetchRefusal {
  enum class Reason { kInProgress, kOtherProcess, kLockFailed };
  Reason reason = Reason::kInProgress;
  std::optional<std::int64_t> holder;  // kOtherProcess: its process id, when known
  std::string message;                 // the text for the user
};

// Claims a run for the data directory `dir`: the runtime's flag, then the folder's lock.
// Exactly one of the two results is set.
struct FetchClaimAttempt {
  FetchClaim claim;
  std::optional<FetchRefusal> refusal;
};
FetchClaimAttempt claim_fetch(AppRuntime& runtime, const std::filesystem::path& dir);

// One whole fetch run on the calling thread: sign-in, repository list, each repository's data,
// traffic, the day's snapshot and health file, optionally star history, the settings and timing
// updates, then "fetch:done" and "dashboard:updated". Progress goes out as "fetch:progress";
// a failure ends the run with an "error" progress. Returns at once, doing nothing, while another
// run holds the runtime's fetch claim; a run that finds another process fetching the same data
// folder only logs it. Never throws.
void run_fetch(const FetchEnv& env, bool include_star_history);
// The same with a claim taken beforehand by the caller, released when the run ends; the run
// works on the claim's data directory.
void run_fetch(const FetchEnv& env, bool include_star_history, FetchClaim claim);
// The same with the claim lent: released when the run ends (before a failure is reported)
// unless `keep`, and then still held, so that the caller can run another under it.
void run_fetch_lent(const FetchEnv& env, bool include_star_history, FetchClaim& claim, bool keep);

}  // namespace quillon
