// What the notifier reads after a fetch, over a generated data directory:
//
//   notifier_bench [--size=small|large|huge] [--dir=DIR] [--seed=N] [benchmark flags]
//
// "everything" reads every snapshot and the whole traffic archive; "compared" reads what the
// comparison looks at (the two newest snapshot days, and of each repository's traffic the
// days from the newest one the previous fetch saw, less the spike window). Both run in one
// process, so only their ratio means anything. The data directory (default
// /tmp/quillon-bench-<size>) is generated on first use and only read afterwards.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "portfolio.h"
#include "quillon/dates.h"
#include "quillon/notices.h"
#include "quillon/store.h"
#include "quillon/traffic.h"

namespace quillon::bench {
namespace {

namespace fs = std::filesystem;

struct Setup {
  fs::path dir;
  Baseline previous;  // what a fetch the day before saw
};
Setup g;

void count(benchmark::State& state, std::size_t snapshots, std::size_t traffic) {
  state.counters["snapshots"] = static_cast<double>(snapshots);
  state.counters["traffic_days"] = static_cast<double>(traffic);
}

void everything(benchmark::State& state) {
  std::size_t snapshots = 0, traffic = 0;
  for (auto _ : state) {
    snapshots = load_snapshots(g.dir).size();
    traffic = load_traffic(g.dir).size();
  }
  count(state, snapshots, traffic);
}

void compared(benchmark::State& state) {
  std::size_t snapshots = 0, traffic = 0;
  for (auto _ : state) {
    const std::vector<Snapshot> recent = load_recent_snapshots(g.dir, 2);
    snapshots = recent.size();
    traffic = load_recent_traffic(g.dir, traffic_days_compared(g.previous, recent.back())).size();
  }
  count(state, snapshots, traffic);
}

}  // namespace
}  // namespace quillon::bench

int main(int argc, char** argv) {
  using namespace quillon;
  using namespace quillon::bench;
  const std::int64_t last_day = *parse_day("2024-06-30") * kMsPerDay;
  BenchPortfolio portfolio;
  if (int status = open_bench_portfolio("notifier_bench", argc, argv, last_day, portfolio)) {
    return status;
  }
  g.dir = portfolio.dir;
  // The previous fetch saw every repository's traffic up to the day before the last.
  const std::optional<Snapshot> newest = load_latest_snapshot(g.dir);
  if (!newest) {
    std::cerr << "notifier_bench: no snapshot in " << g.dir << "\n";
    return 1;
  }
  for (const RepoTotals& repo : newest->repos) {
    g.previous.repos[repo.name].traffic_day = day_text(*parse_day("2024-06-29"));
  }

  const bool slow = portfolio.size != "small";
  benchmark::RegisterBenchmark("everything", everything)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(slow ? 3 : 20);
  benchmark::RegisterBenchmark("compared", compared)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(slow ? 3 : 20);
  int rest_argc = static_cast<int>(portfolio.rest.size());
  benchmark::Initialize(&rest_argc, portfolio.rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
