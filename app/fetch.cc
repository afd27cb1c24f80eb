#include "fetch.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "quillon/analytics.h"
#include "quillon/demo.h"
#include "quillon/gh_direct.h"
#include "quillon/gh_pacing.h"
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
  return AppServices{real_gh_runner(),
                     real_gh_tools(),
                     default_http_client(),
                     RegistrySettings{},
                     real_sleeper(),
                     system_clock(),
                     true};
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
  if (const auto it = shell_settings.find("fetchConcurrency"); it != shell_settings.end()) {
    // Any other kind leaves the file's value.
    if (it->is_number_unsigned()) {
      s.fetch_concurrency = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      s.fetch_concurrency = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  if (const auto it = shell_settings.find("repoVisibility");
      it != shell_settings.end() && it->is_string()) {
    s.repo_visibility = it->get<std::string>();
  }
  return s;
}

Result<ListingSettings> effective_listing_settings(const fs::path& dir,
                                                   const Json& shell_settings) {
  ListingSettings listing;
  if (const auto file = read_settings_object(dir)) {
    if (Status applied = apply_listing_settings(to_generic(*file), listing); !applied) {
      return applied.error();
    }
  }
  if (Status applied = apply_listing_settings(shell_settings, listing); !applied) {
    return applied.error();
  }
  return listing;
}

Status use_settings_host(const fs::path& dir, const Json& shell_settings) {
  Result<ListingSettings> listing = effective_listing_settings(dir, shell_settings);
  if (!listing) return listing.error();
  set_gh_host(listing->github_host);
  return {};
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
  // The page's form: each daily point names what its tooltip shows and counts the rest.
  return dashboard_text(dir, range, clock.now_ms(), JsonLayout::kCompact, flags,
                        kShownContributions);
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

// Runs work(i) for every i below n, handing the indices out in order to at most `workers`
// threads (the calling thread alone when that is one). No further index is handed out once
// `stop` is requested or a work item throws; the first exception is thrown again after every
// thread has ended.
void for_each_on_pool(std::size_t n, std::size_t workers, const StopSignal& stop,
                      const std::function<void(std::size_t)>& work) {
  std::mutex mutex;
  std::size_t next = 0;
  std::exception_ptr failure;
  const auto worker = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard lock(mutex);
        if (next >= n || failure || stop.stop_requested()) return;
        i = next++;
      }
      try {
        work(i);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  const std::size_t extra = std::min(workers, n) > 1 ? std::min(workers, n) - 1 : 0;
  try {
    for (std::size_t k = 0; k < extra; ++k) threads.emplace_back(worker);
  } catch (...) {
    // Fewer threads than asked still finish the work.
  }
  worker();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

std::string counter(const std::string& name, std::size_t i, std::size_t n) {
  return name + " (" + std::to_string(i) + "/" + std::to_string(n) + ")";
}

struct Run {
  const FetchEnv& env;
  bool include_star_history;
  std::int64_t started_at;
  fs::path dir;
  const StopSignal& stop = env.stop != nullptr ? *env.stop : never_stopped();
  // gh's REST reads answered in-process, on connections kept for the run; everything else,
  // and everything when that cannot be done, goes to gh.
  std::unique_ptr<HttpClient> direct_http =
      env.services.direct_http ? make_keep_alive_http_client() : nullptr;
  std::unique_ptr<DirectGhRunner> direct =
      direct_http ? std::make_unique<DirectGhRunner>(
                        env.services.gh, *direct_http,
                        GhDirectOptions{gh_child_host,
                                        [logger = env.runtime.logger](const std::string& note) {
                                          logger->log("info", note, Json::object());
                                        }})
                  : nullptr;
  GhRunner& inner_gh = direct ? static_cast<GhRunner&>(*direct) : env.services.gh;
  StoppableGh gh{inner_gh, stop};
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
  // The repositories whose traffic GitHub refused (no push access); filled by the traffic step.
  std::set<std::string> no_traffic_access{};

  // Every repository's traffic into the archive, on the pool; `names` in the order wanted.
  void collect_all_traffic(GhRunner& paced, const std::vector<std::string>& names,
                           std::size_t workers);
};

void Run::collect_all_traffic(GhRunner& paced, const std::vector<std::string>& names,
                              std::size_t workers) {
  const std::size_t n = names.size();
  step("traffic", "Fetching GitHub traffic (views, clones, referrers)\u2026");
  std::mutex events_mutex;  // the counter and its events, in step
  std::size_t finished = 0;
  for_each_on_pool(n, workers, stop, [&](std::size_t j) {
    // A refusal is the user's access, not a fault of the run: Health tells of it.
    const auto access = collect_traffic(paced, dir, names[j], env.services.clock);
    std::lock_guard lock(events_mutex);
    if (access && *access == TrafficAccess::kRefused) no_traffic_access.insert(names[j]);
    ++finished;
    counted("traffic", "Traffic: " + counter(names[j], finished, n), finished, n);
  });
}

std::optional<std::string> Run::collect() {
  const Clock& clock = env.services.clock;

  const Json shell_settings = env.shell ? env.shell->settings_snapshot() : Json();
  // Read before the first gh call: the host decides where even the sign-in check goes.
  const Result<ListingSettings> listing = effective_listing_settings(dir, shell_settings);
  if (!listing) return listing.message();
  set_gh_host(listing->github_host);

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

  AppSettings settings = effective_settings(dir, shell_settings);
  const bool cleared_demo = settings.demo_mode;
  if (cleared_demo) {
    (void)clear_demo_data(dir);
    settings.demo_mode = false;
  }

  std::string whose = user;
  if (!listing->owners.empty()) {
    whose.clear();
    for (const std::string& owner : listing->owners) whose += (whose.empty() ? "" : ", ") + owner;
  }
  step("repos", "Listing repos for " + whose + "\u2026");
  auto listed = list_owned_repositories(gh, *listing, settings.repo_visibility);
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

  const std::size_t workers = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(settings.fetch_concurrency, 1, kMaxFetchConcurrency));
  GhPacer paced(inner_gh, clock, env.services.sleeper, stop,
                GhPacing{static_cast<unsigned>(workers), kRequestSpacingMs});

  // Traffic expires after fourteen days and releases do not: when the hour's budget would run
  // low, the traffic goes first. The batched requests spend the GraphQL budget, the others the
  // core one.
  bool traffic_first = false;
  if (auto limits = read_rate_limits(gh)) {
    const struct {
      const char* name;
      const char* shown;
      const std::optional<RateBudget>& budget;
      std::uint64_t needed;
    } budgets[] = {
        {"core", "API", limits->core, n * kRequestsPerRepository},
        {"graphql", "GraphQL", limits->graphql, (n + kBatchSize - 1) / kBatchSize},
    };
    for (const auto& b : budgets) {
      if (!b.budget || !budget_runs_low(*b.budget, b.needed)) continue;
      traffic_first = true;
      env.runtime.logger->log("warn", "API budget runs low: traffic first",
                              Json{{"budget", b.name},
                                   {"remaining", b.budget->remaining},
                                   {"limit", b.budget->limit},
                                   {"needed", b.needed}});
      step("repos", std::string("GitHub ") + b.shown + " budget low (" + budget_line(*b.budget) +
                        "): collecting traffic first\u2026");
      break;
    }
  }
  if (traffic_first) {
    std::vector<std::string> listed_names;
    for (const RepoEntry& entry : entries) listed_names.push_back(entry.name);
    collect_all_traffic(paced, listed_names, workers);
    if (stopped()) return GhRunner::kStoppedMessage;
  }

  struct Collected {
    RepoTotals totals;
    RepoHealth health;
    std::uint64_t downloads = 0;
  };
  // Indexed by list position, whatever order the workers finish in, so that the stable sort
  // below sees the list's order.
  std::vector<Collected> collected(n);

  // Releases and manifests of many repositories per request; what a batch could not answer
  // is asked for per repository below.
  const std::vector<RepoPrefetch> prefetched = prefetch_repositories(paced, entries);
  if (stopped()) return GhRunner::kStoppedMessage;

  std::mutex events_mutex;  // the counter and its events, in step
  std::size_t finished = 0;
  for_each_on_pool(n, workers, stop, [&](std::size_t i) {
    const RepoEntry& entry = entries[i];
    {
      std::lock_guard lock(events_mutex);
      const std::size_t current = std::min(finished + 1, n);
      counted("releases", "Fetching: " + counter(entry.name, current, n), current, n);
    }
    RepoResult result =
        collect_repository(paced, env.services.http, env.services.registries, entry, prefetched[i]);
    std::lock_guard lock(events_mutex);
    collected[i] = Collected{std::move(result.totals), std::move(result.health), result.downloads};
    ++finished;
    counted("traffic", "Fetching: " + counter(entry.name, finished, n), finished, n);
  });
  if (stopped()) return GhRunner::kStoppedMessage;
  std::uint64_t total_stars = 0;
  std::uint64_t total_downloads = 0;
  for (std::size_t i = 0; i < n; ++i) {
    total_stars += entries[i].stars;
    total_downloads += collected[i].downloads;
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

  if (!traffic_first) collect_all_traffic(paced, names, workers);
  if (stopped()) return GhRunner::kStoppedMessage;

  for (RepoHealth& repo : healths) {
    if (no_traffic_access.contains(repo.name)) {
      repo.issues.push_back({std::string(kNoTrafficAccessKind), "info",
                             "No traffic access: GitHub shows traffic only to people with push "
                             "access"});
    }
  }
  HealthRows rows = flatten_health(healths);
  HealthSnapshot health{clock.now_ms(), std::move(healths), std::move(rows.issues),
                        std::move(rows.builds), std::move(rows.releases)};

  // A stopped run saves nothing: its figures would be partial.
  if (stopped()) return GhRunner::kStoppedMessage;
  auto saved = save_snapshot(dir, totals, total_stars, total_downloads, clock);
  if (!saved) return saved.message();
  const Snapshot& snapshot = *saved;
  (void)set_last_fetch_at(dir, snapshot.timestamp);
  (void)save_health(dir, health);

  if (include_star_history) {
    if (Status stars =
            collect_star_history(paced, names, started_at, dir, env.sink, sleeper, clock);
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
  // The budget left, for the page's status line; null when gh could not tell.
  Json budget = nullptr;
  if (auto limits = read_rate_limits(gh); limits && limits->core) {
    budget = budget_json(*limits->core);
  }
  env.sink.emit("fetch:done", Json{{"repos", n},
                                   {"snapshot", to_generic(to_json(snapshot))},
                                   {"ms", elapsed},
                                   {"kind", kind},
                                   {"timing", timing_summary(dir)},
                                   {"apiBudget", budget}});

  env.sink.emit("dashboard:updated", dashboard_document(dir, 30, clock));

  const GhPacerStats calls = paced.stats();
  const GhDirectStats answered = direct ? direct->stats() : GhDirectStats{};
  env.runtime.logger->log("info", "gh calls",
                          Json{{"calls", calls.calls},
                               {"direct", answered.direct},
                               {"peak", calls.peak_concurrency},
                               {"limitPauses", calls.limit_pauses},
                               {"pausedMs", calls.paused_ms}});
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
