#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "fetch.h"

namespace quillon {

// The exit status of a fetch that found another process fetching the same data folder.
inline constexpr int kFetchBusyStatus = 75;

// `quillon fetch [--star-history]`: one fetch run in the terminal. On a terminal (`terminal`
// true) a progress bar with the step's message and the elapsed time, otherwise one line per
// step. Returns 0 after the run completed, 1 after it failed (its message on `err`), 2 on a
// usage error, kFetchBusyStatus when another process holds the data folder's fetch lock (its
// process id on `err`). The log goes to the data directory's log file only.
int fetch_verb(const std::filesystem::path& dir, const std::vector<std::string>& args,
               std::ostream& out, std::ostream& err, bool terminal, AppServices services);

}  // namespace quillon
