#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillon/process.h"
#include "quillon/result.h"

namespace quillon {

// GitHub's own host, where gh goes unless told otherwise.
inline constexpr const char* kDefaultGhHost = "github.com";

// Runs one GitHub CLI invocation: the argument list (passed as given, no shell) and a time
// limit in whole seconds in; standard output or a human-readable message out. Collection
// code takes a GhRunner so that tests can stand in for the real CLI.
class GhRunner {
 public:
  virtual ~GhRunner() = default;
  virtual Result<std::string> run(const std::vector<std::string>& args, unsigned timeout_secs) = 0;
  // The same call, ended early (and its child with it) when `stop` is requested; a stopped
  // call fails with kStoppedMessage. This default only refuses to start once stopped.
  virtual Result<std::string> run_or_stop(const std::vector<std::string>& args,
                                          unsigned timeout_secs, const StopSignal& stop) {
    if (stop.stop_requested()) return Error{kStoppedMessage};
    return run(args, timeout_secs);
  }

  static constexpr const char* kStoppedMessage = "Stopped: Quillon is closing";
};

// The real runner: run_gh below. Shared by the whole process.
GhRunner& real_gh_runner();

// Finds the gh executable (cached path while it exists, then PATH, then the usual install
// places); nullopt when there is none.
std::optional<std::filesystem::path> locate_gh();
// Empties the cached path so that the next locate_gh searches afresh.
void forget_gh_path();
// Runs gh hidden with the time limit; blocks the caller at most that long.
Result<std::string> run_gh(const std::vector<std::string>& args, unsigned timeout_secs);

// Where gh is looked for.
struct GhSearchPlaces {
  std::string path;                               // a PATH text
  std::string pathext;                            // a PATHEXT text (Windows only)
  std::vector<std::filesystem::path> candidates;  // install places tried after PATH, in order
};

// This process's PATH and PATHEXT, and the platform's usual install places: on Linux
// /usr/local/bin/gh, /usr/bin/gh and ~/.local/bin/gh.
GhSearchPlaces default_gh_search_places();

// The name handed to the system's own program search when gh was not found: "gh"
// ("gh.exe" on Windows).
const char* gh_bare_name();

// Finds gh and remembers where, for the life of the object. Safe to use from any thread;
// the search itself runs without the lock.
class GhLocator {
 public:
  // `places` is asked at every search, so a changed PATH is seen by the next one.
  explicit GhLocator(std::function<GhSearchPlaces()> places = default_gh_search_places);

  // The remembered path while that file still exists; otherwise the first executable "gh"
  // on PATH, then the first candidate that is a regular file. A path found is remembered;
  // nullopt when nothing is found (a stale path then stays until replaced or forgotten).
  std::optional<std::filesystem::path> locate();
  void forget();

 private:
  std::function<GhSearchPlaces()> places_;
  std::mutex mutex_;
  std::optional<std::filesystem::path> cached_;
};

// The locator behind locate_gh, forget_gh_path and run_gh.
GhLocator& gh_locator();

// The variables added to gh's environment so that it never colours its output or waits for
// an answer on a terminal.
const std::vector<std::pair<std::string, std::string>>& hidden_run_environment();

// The GitHub host every gh child is sent to, process-wide: the data folder's githubHost
// setting, which the caller has checked (is_github_host). While it is github.com (at first)
// the children keep the environment's own choice; any other host is set in each child's
// environment as GH_HOST.
void set_gh_host(std::string host);
std::string gh_host();
// The hidden-run environment with GH_HOST added for a host other than github.com.
std::vector<std::pair<std::string, std::string>> gh_child_environment();

// Runs the gh that `locator` finds through `processes`: hidden, with the hidden-run
// environment, on the calling thread for at most the time limit (the child and whatever it
// started are then ended). Failures come back as the messages users see ("gh timed out after …",
// "gh not found (…). …", gh's own trimmed standard error, "gh failed with status …"). Both parts
// must outlive every call.
class CliGhRunner final : public GhRunner {
 public:
  CliGhRunner(GhLocator& locator, ProcessRunner& processes);
  Result<std::string> run(const std::vector<std::string>& args, unsigned timeout_secs) override;
  Result<std::string> run_or_stop(const std::vector<std::string>& args, unsigned timeout_secs,
                                  const StopSignal& stop) override;

 private:
  Result<std::string> call(const std::vector<std::string>& args, unsigned timeout_secs,
                           const StopSignal* stop);

  GhLocator& locator_;
  ProcessRunner& processes_;
};

}  // namespace quillon
