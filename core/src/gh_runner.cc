/*
 * Finds the GitHub CLI, runs it as a child process with prompts and colour turned off, and turns
 * the outcome into text or an Error. Both run and run_or_stop lead into call, which gets a path
 * from the GhLocator, builds the child's environment from fixed pairs plus the current host, and
 * hands the request to run_with_time_limit. The found path and the host are shared state, each
 * behind its own mutex. A start that reports the program as missing clears the cached path, so the
 * next call searches again.
 */
#include "quillon/gh_runner.h"

#include <chrono>

#include "quillon/text.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

// The error_code form doesn't throw on a failed lookup, so a file that has vanished gives false.
bool still_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// Follows symbolic links: a link to a regular file passes, a directory named gh does not.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

}  // namespace

const char* gh_bare_name() {
#ifdef _WIN32
  return "gh.exe";
#else
  return "gh";
#endif
}

GhSearchPlaces default_gh_search_places() {
  GhSearchPlaces places;
  places.path = environment_variable("PATH").value_or("");
  places.pathext = environment_variable("PATHEXT").value_or("");
#ifdef _WIN32
  places.candidates.emplace_back(L"C:\\Program Files\\GitHub CLI\\gh.exe");
  // environment_variable leaves out a value that is not valid Unicode.
  if (const auto local = environment_variable("LOCALAPPDATA")) {
    places.candidates.push_back(fs::u8path(*local) / "Programs" / "GitHub CLI" / "gh.exe");
  }
#else
  places.candidates.emplace_back("/usr/local/bin/gh");
  places.candidates.emplace_back("/usr/bin/gh");
  // An empty HOME would give the relative path .local/bin/gh, which depends on the working
  // directory.
  if (const auto home = environment_variable("HOME"); home && !home->empty()) {
    places.candidates.push_back(fs::path(*home) / ".local" / "bin" / "gh");
  }
#endif
  return places;
}

GhLocator::GhLocator(std::function<GhSearchPlaces()> places) : places_(std::move(places)) {}

std::optional<fs::path> GhLocator::locate() {
  {
    std::lock_guard lock(mutex_);
    // The cached path is checked on disk at each call, so a removed gh leads to a new search and
    // not to a stale answer.
    if (cached_ && still_exists(*cached_)) return cached_;
  }
  // The search runs without the lock, so two threads may both search and the later one's result
  // stays cached. Asking places_ each time lets a search see changed places.
  const GhSearchPlaces places = places_();
  std::optional<fs::path> found = find_program_on_path("gh", places.path, places.pathext);
  if (!found) {
    for (const auto& candidate : places.candidates) {
      if (is_plain_file(candidate)) {
        found = candidate;
        break;
      }
    }
  }
  // A failed search is not remembered: the next call looks again.
  if (found) {
    std::lock_guard lock(mutex_);
    cached_ = found;
  }
  return found;
}

void GhLocator::forget() {
  std::lock_guard lock(mutex_);
  cached_.reset();
}

GhLocator& gh_locator() {
  static auto* locator = new GhLocator();
  return *locator;
}

const std::vector<std::pair<std::string, std::string>>& hidden_run_environment() {
  static const std::vector<std::pair<std::string, std::string>> env = {
      {"NO_COLOR", "1"},
      {"FORCE_COLOR", "0"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GCM_INTERACTIVE", "Never"},
      {"GH_PROMPT_DISABLED", "1"},
  };
  return env;
}

namespace {

std::mutex& host_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hold host_mutex for as long as the returned reference is in use.
std::string& host_value() {
  static auto* host = new std::string(kDefaultGhHost);
  return *host;
}

}  // namespace

void set_gh_host(std::string host) {
  std::lock_guard lock(host_mutex());
  host_value() = std::move(host);
}

std::string gh_host() {
  // The caller gets a copy made under the lock, which a later set_gh_host can't change.
  std::lock_guard lock(host_mutex());
  return host_value();
}

std::vector<std::pair<std::string, std::string>> gh_child_environment() {
  std::vector<std::pair<std::string, std::string>> env = hidden_run_environment();
  if (std::string host = gh_host(); host != kDefaultGhHost) env.emplace_back("GH_HOST", host);
  return env;
}

CliGhRunner::CliGhRunner(GhLocator& locator, ProcessRunner& processes)
    : locator_(locator), processes_(processes) {}

Result<std::string> CliGhRunner::run(const std::vector<std::string>& args, unsigned timeout_secs) {
  return call(args, timeout_secs, nullptr);
}

Result<std::string> CliGhRunner::run_or_stop(const std::vector<std::string>& args,
                                             unsigned timeout_secs, const StopSignal& stop) {
  return call(args, timeout_secs, &stop);
}

Result<std::string> CliGhRunner::call(const std::vector<std::string>& args, unsigned timeout_secs,
                                      const StopSignal* stop) {
  // With no path found, the bare name is still tried; if that can't start either, the start
  // failure below words the error.
  const fs::path program = locator_.locate().value_or(fs::path(gh_bare_name()));
  ProcessRequest request{program, args, gh_child_environment()};
  const auto outcome =
      run_with_time_limit(processes_, std::move(request), std::chrono::seconds(timeout_secs), stop);
  // No outcome can mean a stop or a time-out, so the stop signal is asked first to tell them
  // apart.
  if (!outcome && stop != nullptr && stop->stop_requested()) return Error{kStoppedMessage};
  if (!outcome) {
    // Only the first words: the rest (a jq expression, say) says nothing to a reader.
    std::string shown;
    for (std::size_t i = 0; i < args.size() && i < 3; ++i) {
      if (i > 0) shown += ' ';
      shown += args[i];
    }
    // Widened to 64 bits before multiplying: 5000000 s is 5000000000 ms, too much for 32 bits. A
    // limit of 20 gives "20000ms".
    return Error{"gh timed out after " + std::to_string(std::uint64_t{timeout_secs} * 1000) +
                 "ms: " + shown};
  }
  if (outcome->start_failure) {
    if (outcome->start_failure->not_found) {
      locator_.forget();
      return Error{"gh not found (" + path_text(program) +
                   "). Install GitHub CLI or ensure it is on PATH."};
    }
    return Error{describe_start_failure(*outcome->start_failure)};
  }
  if (outcome->status.success()) return utf8_lossy(outcome->out);
  const std::string err = utf8_lossy(outcome->err);
  // The program's own error text is preferred; the exit status stands in when that text is blank.
  const std::string_view message = trim(err);
  if (!message.empty()) return Error{std::string(message)};
  return Error{"gh failed with status " + describe_exit_status(outcome->status)};
}

GhRunner& real_gh_runner() {
  static auto* runner = new CliGhRunner(gh_locator(), real_process_runner());
  return *runner;
}

std::optional<fs::path> locate_gh() { return gh_locator().locate(); }

void forget_gh_path() { gh_locator().forget(); }

Result<std::string> run_gh(const std::vector<std::string>& args, unsigned timeout_secs) {
  return real_gh_runner().run(args, timeout_secs);
}

}  // namespace quillon
