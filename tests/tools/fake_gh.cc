// A stand-in for the GitHub CLI. It appends its arguments, as one JSON array per line, to
// the file named by FAKE_GH_CALLS (and the GH_HOST it was given, "" when none, as one line
// to the file named by FAKE_GH_HOSTS), and answers from the JSON file named by FAKE_GH_ANSWERS:
// a list of {"args": [...], "stdout": "...", "stderr": "...", "exit": n, "sleep_ms": n}
// where the first entry whose "args" begin the actual arguments is used. Without a match it
// fails as gh does for a missing resource.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* calls = std::getenv("FAKE_GH_CALLS")) {
    std::ofstream(calls, std::ios::app) << nlohmann::json(args).dump() << "\n";
  }
  if (const char* hosts = std::getenv("FAKE_GH_HOSTS")) {
    const char* host = std::getenv("GH_HOST");
    std::ofstream(hosts, std::ios::app) << (host != nullptr ? host : "") << "\n";
  }
  nlohmann::json answers = nlohmann::json::array();
  if (const char* path = std::getenv("FAKE_GH_ANSWERS")) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    answers = nlohmann::json::parse(text.str(), nullptr, false);
  }
  if (answers.is_array()) {
    for (const auto& answer : answers) {
      const auto prefix = answer.value("args", std::vector<std::string>{});
      if (prefix.size() > args.size() || !std::equal(prefix.begin(), prefix.end(), args.begin())) {
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(answer.value("sleep_ms", 0)));
      std::cout << answer.value("stdout", "") << std::flush;
      std::cerr << answer.value("stderr", "") << std::flush;
      return answer.value("exit", 0);
    }
  }
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  std::cerr << "gh: Not Found (HTTP 404) [fake gh has no answer for:" << joined << "]\n";
  return 1;
}
