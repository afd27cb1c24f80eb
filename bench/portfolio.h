#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/result.h"

namespace quillon::bench {

// How big a synthetic portfolio is.
struct PortfolioShape {
  int repos = 20;
  int days = 90;               // days of fetches, the last one included
  double traffic_share = 0.6;  // share of repository-days that have a traffic file
  // Stars and downloads every repository gets on a day on top of its popularity's share (a
  // mean): with 0 most days of most repositories are quiet, with 0.6 about half change.
  double activity = 0;
  int owners = 1;  // accounts the repositories belong to (at most 5)
};

inline constexpr PortfolioShape kSmallPortfolio{20, 90, 0.6};
inline constexpr PortfolioShape kLargePortfolio{300, 1095, 0.6};
inline constexpr PortfolioShape kHugePortfolio{1000, 1825, 0.6};
// The large one where most repositories change on most days: every day's chart point
// carries contributions of a hundred repositories or more.
inline constexpr PortfolioShape kBusyPortfolio{300, 1095, 0.6, 0.6};

// The shape named "small", "large", "busy" or "huge"; nullopt for any other name.
inline std::optional<PortfolioShape> portfolio_shape(std::string_view name) {
  if (name == "small") return kSmallPortfolio;
  if (name == "large") return kLargePortfolio;
  if (name == "huge") return kHugePortfolio;
  if (name == "busy") return kBusyPortfolio;
  return std::nullopt;
}

// The file in a generated data directory that describes it (the store ignores it).
inline constexpr const char* kPortfolioFile = "bench-portfolio.json";

// Writes a synthetic data directory as years of daily fetches would have left it: one
// snapshot per fetch day (with a few gaps), star histories, a traffic file per repository
// and day with traffic (lists only where a fetch's newest day was never rewritten), and
// the health file. Repositories appear over time, popularity is skewed, stars come in
// bursts. The same shape, seed and last day give the same files. The files are written
// plainly (no flush to disk): this is test data.
Status generate_portfolio(const std::filesystem::path& dir, const PortfolioShape& shape,
                          std::uint64_t seed, std::int64_t last_day_ms);

// The repository names of a generated portfolio (from its description file).
std::vector<std::string> portfolio_repos(const std::filesystem::path& dir);

// Writes through the store what one more fetch at `now_ms` writes for its newest day: the
// day's snapshot, that day's traffic of the repositories with traffic, and the health
// file. `round` varies the figures so that every call changes something.
Status simulate_fetch(const std::filesystem::path& dir, const std::vector<std::string>& repos,
                      std::int64_t now_ms, std::uint64_t round);

// What a benchmark over a generated portfolio was asked for: `--size=` (small, large, busy,
// huge), `--dir=` (the folder; a temporary one named after the size by default) and `--seed=`.
struct BenchPortfolio {
  std::string size = "small";
  std::filesystem::path dir;
  std::vector<char*> rest;  // argv[0] and every other argument, for Google Benchmark
};

// Reads those options and generates the portfolio ending on `last_day_ms` when `dir` holds none
// yet. Answers 0, or the exit status after saying on stderr what went wrong (2 for a bad size,
// 1 for a failed generation); `program` names the benchmark in those messages.
int open_bench_portfolio(const char* program, int argc, char** argv, std::int64_t last_day_ms,
                         BenchPortfolio& out);

}  // namespace quillon::bench
