#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "quillon/gh_runner.h"
#include "quillon/gh_setup.h"
#include "quillon/json_text.h"
#include "support/test_support.h"

namespace quillon::testing {

// The fake gh program (tests/tools/fake_gh.cc) set up with answers for one test. It points
// this process's environment at its answer and call files, which the children inherit;
// only one FakeGh may exist at a time.
class FakeGh {
 public:
  FakeGh();
  FakeGh(const FakeGh&) = delete;
  FakeGh& operator=(const FakeGh&) = delete;

  // Calls whose arguments begin with `args` print `out` and `err` and exit with `exit_code`
  // after `sleep_ms`. Earlier answers win.
  void answer(std::vector<std::string> args, std::string out, int exit_code = 0,
              std::string err = {}, int sleep_ms = 0);
  // The argument lists of every call so far, in order.
  std::vector<std::vector<std::string>> calls() const;
  // The GH_HOST each call was given ("" when none), in call order.
  std::vector<std::string> hosts() const;

  // The fake executable.
  static std::filesystem::path program();
  // A locator that finds only the fake, and a runner and tools that use it.
  GhLocator& locator() { return locator_; }
  GhRunner& runner() { return runner_; }
  GhTools tools() { return GhTools{locator_, real_process_runner(), runner_}; }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv answers_env_;
  ScopedEnv calls_env_;
  ScopedEnv hosts_env_;
  Json answers_ = Json::array();
  GhLocator locator_;
  CliGhRunner runner_;
};

}  // namespace quillon::testing
