// Benchmarks of the dashboard request over a generated data directory.
//
//   dashboard_bench [--size=small|large|busy|huge] [--dir=DIR] [--seed=N] [benchmark flags]
//
// The data directory (default /tmp/quillon-bench-<size>) is generated on first use and
// reused afterwards. Every case runs in the same process, so the read floor (opening and
// reading every file of the directory) and the dashboard figures can be compared as
// ratios. Peak memory ("maxrss_MB") is the process's high-water mark: run the indexed
// cases alone (--benchmark_filter='cold|warm|after_fetch') to see what the index needs.
// read_floor_threads reads with as many threads as the index's first load does.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "dashboard_oracle.h"
#include "fetch.h"
#include "portfolio.h"
#include "quillon/analytics.h"
#include "quillon/archive.h"
#include "quillon/clock.h"
#include "quillon/dates.h"
#include "quillon/files.h"
#include "quillon/heap.h"
#include "quillon/store.h"

namespace quillon::bench {
namespace {

namespace fs = std::filesystem;

struct Setup {
  fs::path dir;
  std::int64_t now_ms = 0;
  std::vector<std::string> repos;
  std::uint64_t fetch_round = 0;
};
Setup g;

const char* const kRanges[] = {"7", "30", "90", "all"};

Json range_value(const std::string& name) {
  return name == "all" ? Json("all") : Json(std::stoi(name));
}

double max_rss_mb() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The process's anonymous resident memory now, from /proc/self/status; 0 where it is not told.
double anon_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) / 1024.0;
  }
  return 0;
}

void finish(benchmark::State& state, std::size_t bytes) {
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["maxrss_MB"] = max_rss_mb();
}

// What merely getting every file's bytes costs: list, open, read, close.
void read_floor(benchmark::State& state) {
  std::size_t files = 0, bytes = 0;
  for (auto _ : state) {
    files = bytes = 0;
    for (const char* folder : {kSnapshotsDir, kStarHistoryDir, kTrafficDir}) {
      for (const auto& entry : fs::directory_iterator(g.dir / folder)) {
        auto text = read_file(entry.path());
        if (text) bytes += text->size();
        ++files;
      }
    }
    auto health = read_file(g.dir / kHealthFile);
    if (health) bytes += health->size();
    ++files;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["data_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["maxrss_MB"] = max_rss_mb();
}

// The same with as many threads as the index reads with, sharing the files out.
void read_floor_threads(benchmark::State& state) {
  std::vector<fs::path> files;
  for (const char* folder : {kSnapshotsDir, kStarHistoryDir, kTrafficDir}) {
    for (const auto& entry : fs::directory_iterator(g.dir / folder)) files.push_back(entry.path());
  }
  files.push_back(g.dir / kHealthFile);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (auto _ : state) {
    std::atomic<std::size_t> next{0}, bytes{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        auto text = read_file(files[i]);
        if (text) bytes += text->size();
      }
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
    work();
    for (auto& t : helpers) t.join();
    benchmark::DoNotOptimize(bytes.load());
  }
  state.counters["threads"] = threads;
}

// The first request of a process: nothing is in memory yet.
void cold(benchmark::State& state, std::string range) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drop_store_indexes();
    state.ResumeTiming();
    bytes = dashboard_text(g.dir, range_value(range), g.now_ms).size();
  }
  finish(state, bytes);
}

// The same request again with nothing changed on disk.
void warm(benchmark::State& state, std::string range) {
  std::size_t bytes = dashboard_text(g.dir, range_value(range), g.now_ms).size();
  for (auto _ : state) bytes = dashboard_text(g.dir, range_value(range), g.now_ms).size();
  finish(state, bytes);
}

// The request right after a fetch rewrote the newest day's files through the store.
void after_fetch(benchmark::State& state, std::string range) {
  std::size_t bytes = dashboard_text(g.dir, range_value(range), g.now_ms).size();
  for (auto _ : state) {
    state.PauseTiming();
    if (auto saved = simulate_fetch(g.dir, g.repos, g.now_ms, ++g.fetch_round); !saved) {
      state.SkipWithError(saved.message().c_str());
      break;
    }
    state.ResumeTiming();
    bytes = dashboard_text(g.dir, range_value(range), g.now_ms).size();
  }
  finish(state, bytes);
}

// The command as the page calls it: the document with the page's flags, carried as the text
// it was written as (what the command answers), written out as the hosts send it.
void dashboard_get(benchmark::State& state, std::string range) {
  const ManualClock clock(g.now_ms);
  auto answer = [&] {
    return to_compact(json_text_value(dashboard_document_text(g.dir, range_value(range), clock)));
  };
  std::size_t bytes = answer().size();
  for (auto _ : state) bytes = answer().size();
  finish(state, bytes);
}

// The tray's hourly check of the archive with the index in memory, as it runs while the
// window is hidden, and the anonymous memory the process then holds once the heap is trimmed:
// with the kept document (anon_MB) and once the page is gone (tray_anon_MB).
void archive_check(benchmark::State& state) {
  dashboard_text(g.dir, "all", g.now_ms);  // the index as the page's request leaves it
  std::size_t entries = 0;
  for (auto _ : state) entries = load_archive_status(g.dir, g.now_ms).size();
  release_free_heap();
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["anon_MB"] = anon_mb();
  release_kept_memory();
  state.counters["tray_anon_MB"] = anon_mb();
}

// A request where no index is kept (builds without change notification): the files the
// document needs read once for it, and let go of after.
void once(benchmark::State& state, std::string range) {
  keep_store_indexes(false);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = dashboard_text(g.dir, range_value(range), g.now_ms).size();
  keep_store_indexes(true);
  finish(state, bytes);
}

// The plain computation the tests hold the document against, as requests without an index
// were once served: every file read and decoded by the store's loaders again.
void uncached(benchmark::State& state, std::string range) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes =
        to_compact(compute_dashboard(load_dashboard_inputs(g.dir), range_value(range), g.now_ms))
            .size();
  }
  finish(state, bytes);
}

}  // namespace
}  // namespace quillon::bench

int main(int argc, char** argv) {
  using namespace quillon;
  using namespace quillon::bench;
  // A fixed last day keeps the data set the same from run to run; requests come that
  // evening, after the day's fetch.
  const std::int64_t last_day = *parse_day("2024-06-30") * kMsPerDay;
  g.now_ms = last_day + 20 * 3600 * 1000LL;
  BenchPortfolio portfolio;
  if (int status = open_bench_portfolio("dashboard_bench", argc, argv, last_day, portfolio)) {
    return status;
  }
  g.dir = portfolio.dir;
  g.repos = portfolio_repos(g.dir);

  const bool slow = portfolio.size != "small";
  benchmark::RegisterBenchmark("read_floor", read_floor)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(slow ? 3 : 20);
  benchmark::RegisterBenchmark("read_floor_threads", read_floor_threads)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(slow ? 3 : 20);
  for (const char* range : kRanges) {
    benchmark::RegisterBenchmark((std::string("cold/") + range).c_str(), cold, range)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(slow ? 3 : 20);
  }
  for (const char* range : kRanges) {
    benchmark::RegisterBenchmark((std::string("warm/") + range).c_str(), warm, range)
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* range : kRanges) {
    benchmark::RegisterBenchmark((std::string("after_fetch/") + range).c_str(), after_fetch, range)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(slow ? 5 : 20);
  }
  for (const char* range : kRanges) {
    benchmark::RegisterBenchmark((std::string("dashboard_get/") + range).c_str(), dashboard_get,
                                 range)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("archive_check", archive_check)->Unit(benchmark::kMillisecond);
  for (const char* range : kRanges) {
    benchmark::RegisterBenchmark((std::string("once/") + range).c_str(), once, range)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(slow ? 3 : 20);
  }
  for (const char* range : kRanges) {
    benchmark::RegisterBenchmark((std::string("uncached/") + range).c_str(), uncached, range)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(slow ? 1 : 10);
  }
  int bench_argc = static_cast<int>(portfolio.rest.size());
  benchmark::Initialize(&bench_argc, portfolio.rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
