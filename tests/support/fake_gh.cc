/*
 * Prepares a fake gh program for one test and reads back how it was called. Answers go out through
 * a JSON file that is rewritten whole at every addition; calls and hosts come back from files with
 * one record a line, read anew on each request. Environment variables tell the program where these
 * files are.
 */
#include "support/fake_gh.h"

#include <gtest/gtest.h>

namespace quillon::testing {

// The folder member is declared before the environment members, whose paths need it, and the
// locator before the runner that uses it. The answers file starts as an empty list, so it exists
// even if no answer is added.
FakeGh::FakeGh()
    : answers_env_("FAKE_GH_ANSWERS", (dir_ / "answers.json").string()),
      calls_env_("FAKE_GH_CALLS", (dir_ / "calls.jsonl").string()),
      hosts_env_("FAKE_GH_HOSTS", (dir_ / "hosts.txt").string()),
      locator_([] {
        return GhSearchPlaces{"", "", {program()}};
      }),
      runner_(locator_, real_process_runner()) {
  write_text(dir_ / "answers.json", "[]");
}

void FakeGh::answer(std::vector<std::string> args, std::string out, int exit_code, std::string err,
                    int sleep_ms) {
  answers_.push_back(Json{{"args", std::move(args)},
                          {"stdout", std::move(out)},
                          {"stderr", std::move(err)},
                          {"exit", exit_code},
                          {"sleep_ms", sleep_ms}});
  write_text(dir_ / "answers.json", answers_.dump());
}

std::vector<std::vector<std::string>> FakeGh::calls() const {
  std::vector<std::vector<std::string>> out;
  // The file does not exist until something has been recorded.
  if (!std::filesystem::exists(dir_ / "calls.jsonl")) return out;
  const std::string text = read_text(dir_ / "calls.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a closing newline, end is npos and substr simply takes the rest of the text.
    out.push_back(Json::parse(text.substr(start, end - start)).get<std::vector<std::string>>());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> FakeGh::hosts() const {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir_ / "hosts.txt")) return out;
  const std::string text = read_text(dir_ / "hosts.txt");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::filesystem::path FakeGh::program() { return QUILLON_FAKE_GH; }

}  // namespace quillon::testing
