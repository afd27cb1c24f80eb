#include "fetch.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "quillon/analytics.h"
#include "quillon/demo.h"
#include "quillon/health.h"
#include "quillon/repos.h"
#include "quillon/repos_batch.h"
#include "quillon/settings.h"
#include "quillon/star_history.h"
#include "quillon/store.h"
#include "quillon/traffic_collect.h"
#include "trellis/trellis.h"

namespace quillon {

namespace fs = std::filesystem;

AppServices real_app_services() {
  return AppServices{real_gh_runner(),   real_gh_tools(), default_http_client(),
                     RegistrySettings{}, real_sleeper(),  system_clock()};
}

AppSettings effective_settings(const fs::path& dir, const Json& shell_settings) {
  AppSettings s = load_settings(dir);
  if (!shell_settings.is_object()) return s;
  const auto flag = [&](const char* key, bool& target, bool otherwise) {
    const auto it = shell_settings.find(key);
    if (it == shell_settings.end()) return;
    target = it->is_boolean() ? it->get<bool>() : otherwise;
  };
  flag("starHistoryLoaded", s.star_history_loaded, false);
  flag("onboardingComplete", s.onboarding_complete, false);
  flag("demoMode", s.demo_mode, false);
  flag("autoStarHistory", s.auto_star_history, true);
  if (const auto it = shell_settings.find("lastFetchAt"); it != shell_settings.end()) {
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      s.last_fetch_at = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                            ? std::optional<std::int64_t>(static_cast<std::int64_t>(v))
                            : std::nullopt;
    } else if (it->is_number_integer()) {
      s.last_fetch_at = it->get<std::int64_t>();
    } else {
      s.last_fetch_at.reset();
    }
  }
  if (const auto it = shell_settings.find("repoVisibility");
      it != shell_settings.end() && it->is_string()) {
    s.repo_visibility = it->get<std::string>();
  }
  return s;
}

std::string dashboard_document_text(const fs::path& dir, const Json& range, const Clock& clock) {
  // Served from the store's in-memory index, which reads only the files that changed.
  const AppSettings settings = load_settings(dir);
  // The banner claims sample data: only the stored data itself can say so, not a settings
  // flag that outlives a purged sample.
  std::vector<Snapshot> latest;
  if (auto snapshot = load_latest_snapshot(dir)) latest.push_back(std::move(*snapshot));
  const bool demo = is_demo_data(latest);
  const Json flags{{"demoMode", demo}, {"onboardingComplete", settings.onboarding_complete}};
  return dashboard_text(dir, range, clock.now_ms(), JsonLayout::kCompact, flags);
}

Json dashboard_document(const fs::path& dir, const Json& range, const Clock& clock) {
  return Json::parse(dashboard_document_text(dir, range, clock));
}

namespace {

constexpr const char* kProgress = "fetch:progress";

// The run's gh and sleeper, both ended by the run's stop.
class StoppableGh final : public GhRunner {
 public:
  StoppableGh(GhRunner& inner, const StopSignal& stop) : inner_(inner), stop_(stop) {}
  Result<std::string> run(const std::vector<std::string>& args, unsigned timeout_secs) override {
    return inner_.run_or_stop(args, timeout_secs, stop_);
  }

 private:
  GhRunner& inner_;
  const StopSignal& stop_;
};

class StoppableSleeper final : public Sleeper {
 public:
  StoppableSleeper(Sleeper& inner, const StopSignal& stop) : inner_(inner), stop_(stop) {}
  void sleep_ms(std::int64_t ms) override { (void)inner_.sleep_or_stop(ms, stop_); }

 private:
  Sleeper& inner_;
  const StopSignal& stop_;
};

const StopSignal& never_stopped() {
  static const StopSignal signal;
  return signal;
}

struct Run {
  const FetchEnv& env;
  bool include_star_history;
  std::int64_t started_at;
  fs::path dir;
  const StopSignal& stop = env.stop != nullptr ? *env.stop : never_stopped();
  StoppableGh gh{env.services.gh, stop};
  StoppableSleeper sleeper{env.services.sleeper, stop};

  bool stopped() const { return stop.stop_requested(); }

  void progress(Json payload) const { env.sink.emit(kProgress, payload); }
  void step(const char* phase, std::string message) const {
    progress(Json{{"phase", phase}, {"message", std::move(message)}, {"startedAt", started_at}});
  }
  void counted(const char* phase, std::string message, std::size_t current,
               std::size_t total) const {
    progress(Json{{"phase", phase},
                  {"message", std::move(message)},
                  {"current", current},
                  {"total", total},
                  {"startedAt", started_at}});
  }

  // The collection proper: nullopt when it ended normally (a sign-in refusal included), else
  // the message the run failed with.
  std::optional<std::string> collect();
};

std::string counter(const std::string& name, std::size_t i, std::size_t n) {
  return name + " (" + std::to_string(i) + "/" + std::to_string(n) + ")";
}

std::optional<std::string> Run::collect() {
  const Clock& clock = env.services.clock;

  const AuthCheck auth = check_signed_in_user(gh, clock);
  (void)record_timing(dir, "auth", auth.ms, Json::object(), clock);
  const std::string user = auth.user.value_or("");
  const std::string auth_message =
      auth.authenticated ? "Authenticated as " + user : auth.message.value_or("");
  progress(Json{{"phase", "auth-done"}, {"message", auth_message}, {"ms", auth.ms}});
  if (!auth.authenticated) {
    progress(Json{{"phase", "error"}, {"message", auth_message}});
    return std::nullopt;
  }

  AppSettings settings =
      effective_settings(dir, env.shell ? env.shell->settings_snapshot() : Json());
  const bool cleared_demo = settings.demo_mode;
  if (cleared_demo) {
    (void)clear_demo_data(dir);
    settings.demo_mode = false;
  }

  step("repos", "Listing repos for " + user + "\u2026");
  auto listed = list_repositories(gh, settings.repo_visibility);
  if (!listed) return listed.message();
  std::vector<RepoEntry> entries;
  entries.reserve(listed->size());
  for (RepoEntry& entry : *listed) {
    if (is_repository_name(entry.name)) {
      entries.push_back(std::move(entry));
    } else {
      env.runtime.logger->log("warn", "Skipped a repository whose name is not owner/name",
                              Json{{"name", entry.name}});
    }
  }
  const std::size_t n = entries.size();

  struct Collected {
    RepoTotals totals;
    RepoHealth health;
  };
  std::vector<Collected> collected;
  collected.reserve(n);
  std::uint64_t total_stars = 0;
  std::uint64_t total_downloads = 0;

  // Releases and manifests of many repositories per request; what a batch could not answer
  // is asked for per repository below.
  const std::vector<RepoPrefetch> prefetched = prefetch_repositories(gh, entries);

  for (std::size_t i = 1; i <= n; ++i) {
    const RepoEntry& entry = entries[i - 1];
    const std::string message = "Fetching: " + counter(entry.name, i, n);
    counted("releases", message, i, n);
    RepoResult result = collect_repository(gh, env.services.http, env.services.registries, entry,
                                           prefetched[i - 1]);
    total_stars += entry.stars;
    total_downloads += result.downloads;
    collected.push_back(Collected{std::move(result.totals), std::move(result.health)});
    counted("traffic", message, i, n);
    if (i < n) sleeper.sleep_ms(kRepoPauseMs);
    if (stopped()) return GhRunner::kStoppedMessage;
  }

  std::stable_sort(collected.begin(), collected.end(), [](const Collected& a, const Collected& b) {
    if (a.totals.downloads != b.totals.downloads) return a.totals.downloads > b.totals.downloads;
    return a.totals.stars > b.totals.stars;
  });
  std::vector<RepoTotals> totals;
  std::vector<RepoHealth> healths;
  std::vector<std::string> names;
  for (auto& c : collected) {
    names.push_back(c.totals.name);
    totals.push_back(std::move(c.totals));
    healths.push_back(std::move(c.health));
  }

  HealthRows rows = flatten_health(healths);
  HealthSnapshot health{clock.now_ms(), std::move(healths), std::move(rows.issues),
                        std::move(rows.builds), std::move(rows.releases)};

  step("traffic", "Fetching GitHub traffic (views, clones, referrers)\u2026");
  for (std::size_t j = 1; j <= n; ++j) {
    counted("traffic", "Traffic: " + counter(names[j - 1], j, n), j, n);
    (void)collect_traffic(gh, dir, names[j - 1], clock);
    if (j < n) sleeper.sleep_ms(kRepoPauseMs);
    if (stopped()) return GhRunner::kStoppedMessage;
  }

  // A stopped run saves nothing: its figures would be partial.
  if (stopped()) return GhRunner::kStoppedMessage;
  auto saved = save_snapshot(dir, totals, total_stars, total_downloads, clock);
  if (!saved) return saved.message();
  const Snapshot& snapshot = *saved;
  (void)set_last_fetch_at(dir, snapshot.timestamp);
  (void)save_health(dir, health);

  if (include_star_history) {
    if (Status stars = collect_star_history(gh, names, started_at, dir, env.sink, sleeper, clock);
        !stars) {
      return stars.message();
    }
  }

  // Only the run's own keys go back: the user may change the others while the run works.
  (void)update_settings(dir, [&](AppSettings& s) {
    s.onboarding_complete = true;
    s.last_fetch_at = snapshot.timestamp;
    if (include_star_history) s.star_history_loaded = true;
    if (cleared_demo) s.demo_mode = false;
  });
  if (env.shell != nullptr) {
    Json changes{{"onboardingComplete", true}, {"lastFetchAt", snapshot.timestamp}};
    if (include_star_history) changes["starHistoryLoaded"] = true;
    if (cleared_demo) changes["demoMode"] = false;
    (void)env.shell->store_settings(changes);
  }

  const char* kind = include_star_history ? "history" : "fetch";
  const std::int64_t elapsed = std::max<std::int64_t>(0, clock.now_ms() - started_at);
  (void)record_timing(dir, kind, static_cast<std::uint64_t>(elapsed), Json{{"repos", n}}, clock);
  env.sink.emit("fetch:done", Json{{"repos", n},
                                   {"snapshot", to_generic(to_json(snapshot))},
                                   {"ms", elapsed},
                                   {"kind", kind},
                                   {"timing", timing_summary(dir)}});

  env.sink.emit("dashboard:updated", dashboard_document(dir, 30, clock));

  env.runtime.logger->log("info", "runFetch done",
                          Json{{"stars", snapshot.totals.stars},
                               {"downloads", snapshot.totals.downloads},
                               {"ms", elapsed},
                               {"kind", kind}});
  return std::nullopt;
}

}  // namespace

FetchClaimAttempt claim_fetch(AppRuntime& runtime, const fs::path& dir) {
  FetchClaimAttempt attempt;
  if (!runtime.claim_fetch()) {
    attempt.refusal =
        FetchRefusal{FetchRefusal::Reason::kInProgress, std::nullopt, "Fetch already in progress"};
    return attempt;
  }
  FetchLockAttempt locked = try_lock_fetch(dir);
  switch (locked.outcome) {
    case FetchLockAttempt::Outcome::kAcquired:
      attempt.claim = FetchClaim(runtime, std::move(locked.lock), dir);
      return attempt;
    case FetchLockAttempt::Outcome::kHeld: {
      std::string message = "Fetch already in progress in another Quillon process";
      if (locked.holder) message += " (process " + std::to_string(*locked.holder) + ")";
      attempt.refusal =
          FetchRefusal{FetchRefusal::Reason::kOtherProcess, locked.holder, std::move(message)};
      break;
    }
    case FetchLockAttempt::Outcome::kFailed:
      attempt.refusal = FetchRefusal{FetchRefusal::Reason::kLockFailed, std::nullopt,
                                     "Could not lock the data folder: " + locked.message};
      break;
  }
  runtime.release_fetch();
  return attempt;
}

void run_fetch(const FetchEnv& env, bool include_star_history) {
  if (env.runtime.fetching.load()) return;
  fs::path dir;
  try {
    dir = env.data_dir();
  } catch (...) {
    return;
  }
  FetchClaimAttempt attempt = claim_fetch(env.runtime, dir);
  if (attempt.refusal) {
    if (attempt.refusal->reason == FetchRefusal::Reason::kInProgress) return;
    try {
      // The other fetch collects the same data; this one has nothing to add.
      env.runtime.logger->log("info", "Fetch skipped", Json{{"message", attempt.refusal->message}});
    } catch (...) {
    }
    return;
  }
  run_fetch(env, include_star_history, std::move(attempt.claim));
}

void run_fetch(const FetchEnv& env, bool include_star_history, FetchClaim claim) {
  run_fetch_lent(env, include_star_history, claim, false);
}

void run_fetch_lent(const FetchEnv& env, bool include_star_history, FetchClaim& claim, bool keep) {
  std::optional<std::string> failure;
  try {
    Run run{env, include_star_history, env.services.clock.now_ms(), claim.dir()};
    run.step("auth", "Checking gh authentication\u2026");
    failure = run.collect();
  } catch (const std::exception& e) {
    // A fault deep in collection must not take the process down with the run's thread.
    failure = std::string("Fetch failed unexpectedly: ") + e.what();
  } catch (...) {
    failure = "Fetch failed unexpectedly";
  }
  if (!keep) claim.release();
  if (!failure) return;
  try {
    if (env.stop != nullptr && env.stop->stop_requested()) {
      env.runtime.logger->log("info", "runFetch stopped", Json{{"message", *failure}});
      return;
    }
    env.runtime.logger->log("error", "runFetch failed", Json{{"message", *failure}});
    env.sink.emit(kProgress, Json{{"phase", "error"}, {"message", *failure}});
  } catch (...) {
  }
}

}  // namespace quillon
