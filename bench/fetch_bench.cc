// A whole fetch run with the real GitHub CLI against the tests' stand-in GitHub on 127.0.0.1,
// for portfolios of generated repositories and an added latency per request. For each case it
// prints the wall time, the requests per repository, the gh processes started (and the most at
// once), and the wall time as a ratio to as many sequential `gh api` calls as requests and to
// the seed design's sequential calls, timed in the same process at the same latency (the
// machines are shared: only ratios within one run compare). Each case runs with the REST reads
// made in-process ("direct") and with a gh process per request ("gh").
//
//   fetch_bench [--sizes=5,50,300] [--latencies=0,150] [--concurrency=N] [--baseline-calls=20]
//               [--paths=direct,gh]
//
// Exits 0 when every run completed, 1 when one did not, 2 on a usage error and 77 when gh is
// not installed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fetch.h"
#include "logger.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "runtime.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Counts the gh processes running at once.
class CountingGh final : public GhRunner {
 public:
  explicit CountingGh(GhRunner& inner) : inner_(inner) {}
  Result<std::string> run(const std::vector<std::string>& args, unsigned timeout) override {
    return run_or_stop(args, timeout, StopSignal());
  }
  Result<std::string> run_or_stop(const std::vector<std::string>& args, unsigned timeout,
                                  const StopSignal& stop) override {
    {
      std::lock_guard lock(mutex_);
      peak_ = std::max(peak_, ++inside_);
      ++calls_;
    }
    Result<std::string> answer = inner_.run_or_stop(args, timeout, stop);
    std::lock_guard lock(mutex_);
    --inside_;
    return answer;
  }
  unsigned peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  unsigned calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  GhRunner& inner_;
  mutable std::mutex mutex_;
  unsigned inside_ = 0;
  unsigned peak_ = 0;
  unsigned calls_ = 0;
};

// Keeps only how the run ended.
class EndSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (event == "fetch:done") done_ = true;
    if (event == "fetch:progress" && payload.value("phase", "") == "error") {
      error_ = payload.value("message", "");
    }
  }
  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::string error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  bool done_ = false;
  std::string error_;
};

Json day(int d, int count) {
  char date[32];
  std::snprintf(date, sizeof date, "2024-06-%02dT00:00:00Z", d);
  return Json{{"timestamp", date}, {"count", count}, {"uniques", 1}};
}

// `n` public repositories, each with a release, workflow runs and two weeks of traffic.
void generate_portfolio(testing::StandInGitHub& github, int n) {
  github.repositories = Json::array();
  for (int k = 0; k < n; ++k) {
    const std::string name = "octo/r" + std::to_string(k);
    github.repositories.push_back(Json{{"nameWithOwner", name},
                                       {"stargazerCount", (k * 37) % 101},
                                       {"updatedAt", "2024-06-01T00:00:00Z"}});
    const std::string base = "/repos/" + name;
    github.add_json(base + "/releases",
                    Json::array({{{"tag_name", "v1." + std::to_string(k)},
                                  {"name", "v1"},
                                  {"published_at", "2024-05-01T00:00:00Z"},
                                  {"draft", false},
                                  {"prerelease", false},
                                  {"html_url", "https://github.test/" + name},
                                  {"assets", Json::array({{{"download_count", k}}})}}}));
    github.add_json(base + "/actions/runs",
                    Json{{"total_count", 0}, {"workflow_runs", Json::array()}});
    Json views = Json::array();
    Json clones = Json::array();
    for (int d = 1; d <= 14; ++d) {
      views.push_back(day(d, k + d));
      if (d % 2 == 0) clones.push_back(day(d, d));
    }
    github.add_json(base + "/traffic/views", Json{{"views", views}});
    github.add_json(base + "/traffic/clones", Json{{"clones", clones}});
    github.add_json(base + "/traffic/popular/referrers",
                    Json::array({{{"referrer", "github.com"}, {"count", 3}, {"uniques", 1}}}));
    github.add_json(base + "/traffic/popular/paths", Json::array());
  }
}

std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) out.push_back(std::atoi(part.c_str()));
  }
  return out;
}

struct Options {
  std::vector<int> sizes = {5, 50, 300};
  std::vector<int> latencies = {0, 150};
  int concurrency = 4;
  int baseline_calls = 20;
  std::vector<bool> direct = {true, false};
};

// One portfolio size at one latency; false when the run did not complete.
bool run_case(const Options& options, int n, int latency_ms, bool direct) {
  testing::StandInGitHub github;
  generate_portfolio(github, n);
  github.start();
  github.point_gh_here();
  github.server().set_latency(std::chrono::milliseconds(latency_ms));

  // What one sequential `gh api` call costs here and now.
  const auto baseline_start = Clock::now();
  for (int i = 0; i < options.baseline_calls; ++i) {
    const auto answer =
        real_gh_runner().run({"api", "repos/octo/r0/traffic/views", "--jq", ".views | length"}, 30);
    if (!answer) {
      std::cerr << "fetch_bench: the baseline call failed: " << answer.message() << "\n";
      return false;
    }
  }
  const double per_call = seconds_since(baseline_start) / options.baseline_calls;

  testing::TempDir dir;
  if (!update_settings(dir.path(), [&](AppSettings& s) {
        s.fetch_concurrency = static_cast<std::uint64_t>(options.concurrency);
      })) {
    std::cerr << "fetch_bench: could not write the settings\n";
    return false;
  }
  std::ostringstream quiet;
  AppRuntime runtime(std::make_shared<Logger>(system_clock(), quiet, quiet));
  EndSink sink;
  CountingGh counting(real_gh_runner());
  AppServices services = real_app_services();
  const FetchEnv env{runtime, sink, nullptr, [&dir] { return dir.path(); },
                     AppServices{counting, services.tools, services.http, services.registries,
                                 services.sleeper, services.clock, direct}};
  const std::size_t before = github.server().requests().size();
  const auto start = Clock::now();
  run_fetch(env, false);
  const double wall = seconds_since(start);
  const std::size_t requests = github.server().requests().size() - before;
  if (!sink.done()) {
    std::cerr << "fetch_bench: the run did not complete: " << sink.error() << "\n";
    return false;
  }
  // Each request as one sequential gh call: what the same work costs one process at a time.
  // The seed design asked 443 requests for 50 repositories (8.86 a repository), one gh
  // process each, one after another.
  const double sequential = per_call * static_cast<double>(requests);
  const double seed = per_call * 8.86 * n;
  std::printf(
      "%-6s %5d repos %4d ms | wall %7.2f s | %5.2f requests/repo | %5u gh processes, %u at"
      " most | ratio to sequential gh %.3f | to the seed design %.3f\n",
      direct ? "direct" : "gh", n, latency_ms, wall, static_cast<double>(requests) / n,
      counting.calls(), counting.peak(), wall / sequential, wall / seed);
  std::fflush(stdout);
  return true;
}

}  // namespace
}  // namespace quillon

int main(int argc, char** argv) {
  quillon::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](const char* name) -> const char* {
      const std::string prefix = std::string(name) + "=";
      return arg.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* sizes = value("--sizes")) {
      options.sizes = quillon::numbers(sizes);
    } else if (const char* latencies = value("--latencies")) {
      options.latencies = quillon::numbers(latencies);
    } else if (const char* concurrency = value("--concurrency")) {
      options.concurrency = std::clamp(std::atoi(concurrency), 1, 8);
    } else if (const char* paths = value("--paths")) {
      options.direct.clear();
      std::stringstream in(paths);
      std::string part;
      while (std::getline(in, part, ',')) {
        if (part != "direct" && part != "gh") {
          std::cerr << "fetch_bench: --paths takes direct and gh\n";
          return 2;
        }
        options.direct.push_back(part == "direct");
      }
    } else if (const char* calls = value("--baseline-calls")) {
      options.baseline_calls = std::clamp(std::atoi(calls), 1, 1000);
    } else {
      std::cerr << "usage: fetch_bench [--sizes=5,50,300] [--latencies=0,150] [--concurrency=N]"
                   " [--baseline-calls=20] [--paths=direct,gh]\n";
      return 2;
    }
  }
  if (!quillon::locate_gh()) {
    std::cerr << "fetch_bench: the GitHub CLI is not installed\n";
    return 77;
  }
  std::printf(
      "fetch concurrency %d; ratios = wall time / as many sequential gh api calls as requests,"
      " and / the seed design's 8.86 sequential calls a repository\n",
      options.concurrency);
  for (const int latency : options.latencies) {
    for (const int n : options.sizes) {
      if (n < 1 || n > 2000 || latency < 0 || latency > 5000) {
        std::cerr << "fetch_bench: sizes run from 1 to 2000, latencies from 0 to 5000 ms\n";
        return 2;
      }
      for (const bool direct : options.direct) {
        if (!quillon::run_case(options, n, latency, direct)) return 1;
      }
    }
  }
  return 0;
}
