#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillon/result.h"

namespace quillon {

// Runs one GitHub CLI invocation: the argument list (passed as given, no shell) and a time
// limit in whole seconds in; standard output or a human-readable message out. Collection
// code takes a GhRunner so that tests can stand in for the real CLI.
class GhRunner {
 public:
  virtual ~GhRunner() = default;
  virtual Result<std::string> run(const std::vector<std::string>& args, unsigned timeout_secs) = 0;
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

}  // namespace quillon
