/*
 * Answers gh calls from a table of argument prefixes and keeps a list of the calls. Registration,
 * lookup and reading share one mutex, and a call is recorded before its answer is chosen, so
 * unmatched calls show up too.
 */
#include "support/recording_gh.h"

#include <algorithm>

namespace quillon::testing {

void RecordingGhRunner::on(std::vector<std::string> prefix,
                           std::vector<Result<std::string>> answers) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{std::move(prefix), {answers.begin(), answers.end()}});
}

void RecordingGhRunner::on_output(std::vector<std::string> prefix, std::string output) {
  // The lock is left to on(); taking the plain mutex here as well would deadlock.
  on(std::move(prefix), {Result<std::string>(std::move(output))});
}

void RecordingGhRunner::on_failure(std::vector<std::string> prefix, std::string message) {
  on(std::move(prefix), {Result<std::string>(Error{std::move(message)})});
}

Result<std::string> RecordingGhRunner::run(const std::vector<std::string>& args,
                                           unsigned timeout_secs) {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{args, timeout_secs});
  Rule* best = nullptr;
  for (Rule& rule : rules_) {
    // The length test must come first, since std::equal reads as many arguments as the prefix has.
    // Rules without answers are skipped so that front() below has an element.
    if (rule.prefix.size() > args.size() || rule.answers.empty()) continue;
    if (!std::equal(rule.prefix.begin(), rule.prefix.end(), args.begin())) continue;
    // Using >= rather than > lets a later rule of equal length win.
    if (best == nullptr || rule.prefix.size() >= best->prefix.size()) best = &rule;
  }
  if (best == nullptr) {
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    return Error{"no canned answer for: " + joined};
  }
  Result<std::string> answer = best->answers.front();
  // The last answer is never removed: answers A and B give A, B, B and so on.
  if (best->answers.size() > 1) best->answers.pop_front();
  return answer;
}

std::vector<RecordingGhRunner::Call> RecordingGhRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingGhRunner::endpoints() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Call& call : calls_) out.push_back(call.args.size() > 1 ? call.args[1] : "");
  return out;
}

}  // namespace quillon::testing
