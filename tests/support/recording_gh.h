#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/gh_runner.h"

namespace quillon::testing {

// Failure texts exactly as gh 2.23 words them (captured from its standard error).
inline constexpr const char* kGhNoPushAccess = "gh: Must have push access to repository (HTTP 403)";
inline constexpr const char* kGhPaginationLimited =
    "gh: In order to keep the API fast for everyone, pagination is limited for this resource. "
    "Check the rel=last link relation in the Link response header to see how far back you can "
    "traverse. (HTTP 422)";

// A GhRunner that answers from a table instead of running gh, and records every call.
// An answer is chosen by the longest registered argument prefix that the call starts with
// (the latest registration among equals). Several answers for one prefix are handed out in
// turn, the last one for every call after. A call that matches nothing fails with a message
// naming its arguments. Safe to call from any thread.
class RecordingGhRunner final : public GhRunner {
 public:
  struct Call {
    std::vector<std::string> args;
    unsigned timeout_secs = 0;
  };

  // Registers the answers, in order, for calls starting with `prefix`.
  void on(std::vector<std::string> prefix, std::vector<Result<std::string>> answers);
  void on_output(std::vector<std::string> prefix, std::string output);
  void on_failure(std::vector<std::string> prefix, std::string message);

  Result<std::string> run(const std::vector<std::string>& args, unsigned timeout_secs) override;

  std::vector<Call> calls() const;
  // The second argument of every call (the endpoint of an "api" call), in call order.
  std::vector<std::string> endpoints() const;

 private:
  struct Rule {
    std::vector<std::string> prefix;
    std::deque<Result<std::string>> answers;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<Call> calls_;
};

}  // namespace quillon::testing
