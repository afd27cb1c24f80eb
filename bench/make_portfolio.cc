// Writes a synthetic data directory, e.g. to look at the page with a large portfolio:
//   make_portfolio DIR [--size=small|large|busy|huge] [--seed=N] [--last-day=YYYY-MM-DD]
//                  [--owners=N]

#include <filesystem>
#include <iostream>
#include <string>

#include "portfolio.h"
#include "quillon/dates.h"
#include "quillon/store.h"

// Arguments are read in one pass, and the directory, day, size and owner count are checked
// together afterwards. Exit status 2 means a usage error, 1 a refused directory or a failed
// generation, and 0 a complete data set.
int main(int argc, char** argv) {
  using namespace quillon;
  using namespace quillon::bench;
  std::string dir, size = "small", last_day = "2024-06-30";
  std::uint64_t seed = 1;
  int owners = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--size=", 0) == 0) {
      size = arg.substr(7);
    } else if (arg.rfind("--seed=", 0) == 0) {
      seed = std::stoull(arg.substr(7));
    } else if (arg.rfind("--last-day=", 0) == 0) {
      last_day = arg.substr(11);
    } else if (arg.rfind("--owners=", 0) == 0) {
      owners = std::stoi(arg.substr(9));
    } else if (dir.empty() && arg.rfind("--", 0) != 0) {
      dir = arg;
    } else {
      // A second directory or an unknown option lands here; clearing dir makes the check after the
      // loop print the usage text.
      dir.clear();
      break;
    }
  }
  const auto day = parse_day(last_day);
  std::optional<PortfolioShape> shape = portfolio_shape(size);
  if (shape) shape->owners = owners;
  if (dir.empty() || !day || !shape || owners < 1 || owners > 5) {
    std::cerr << "usage: make_portfolio DIR [--size=small|large|busy|huge] [--seed=N] "
                 "[--last-day=YYYY-MM-DD] [--owners=1..5]\n";
    return 2;
  }
  // Only the snapshots folder is looked for, so an existing directory without one is accepted and
  // filled.
  if (std::filesystem::exists(std::filesystem::path(dir) / kSnapshotsDir)) {
    std::cerr << "make_portfolio: " << dir << " already holds a data directory\n";
    return 1;
  }
  // parse_day gives a day number, while the generator takes milliseconds.
  if (auto made = generate_portfolio(dir, *shape, seed, *day * kMsPerDay); !made) {
    std::cerr << "make_portfolio: " << made.message() << "\n";
    return 1;
  }
  return 0;
}
