#include "quillon/gh_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Runs /bin/sh in place of gh, so each test's child is a small script: args {"-c", script}.
struct ShellRunner {
  GhLocator locator{[] { return GhSearchPlaces{"", "", {"/bin/sh"}}; }};
  CliGhRunner runner{locator, real_process_runner()};
  Result<std::string> run(const std::string& script, unsigned timeout = 20) {
    return runner.run({"-c", script}, timeout);
  }
};

void make_executable(const fs::path& p, const std::string& script = "#!/bin/sh\nexit 0\n") {
  write_text(p, script);
  ::chmod(p.c_str(), 0755);
}

TEST(RunGhTest, TurnsExitStatusAndOutputIntoResult) {
  const struct {
    const char* script;
    bool ok;
    std::string text;  // the output on success, the message on failure
  } cases[] = {
      {"printf 'octo\\n'", true, "octo\n"},  // the trailing line feed stays
      {"printf 'x\\n' >&2; printf 'y'", true, "y"},
      {"printf '  HTTP 404: Not Found  \\n\\n' >&2; exit 1", false, "HTTP 404: Not Found"},
      {"printf ' \\n\\t' >&2; exit 1", false, "gh failed with status exit code: 1"},
      {"exit 3", false, "gh failed with status exit code: 3"},
      {"kill -9 $$", false, "gh failed with status signal: 9"},
      {"printf 'a\\377b'", true,
       "a\xEF\xBF\xBD"
       "b"},
      {"printf 'bad \\377' >&2; exit 1", false, "bad \xEF\xBF\xBD"},
  };
  ShellRunner sh;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Result<std::string> r = sh.run(c.script);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.message());
    EXPECT_EQ(r ? *r : r.message(), c.text);
  }
}

TEST(RunGhTest, DescribesExitStatusesAsTheSystemReportsThem) {
  EXPECT_EQ(describe_exit_status({1, 0}), "exit code: 1");
  EXPECT_EQ(describe_exit_status({0xC0000005u, 0}), "exit code: 0xc0000005");
  EXPECT_EQ(describe_exit_status({0x7FFFFFFFu, 0}), "exit code: 2147483647");
  EXPECT_EQ(describe_exit_status({0, 15}), "signal: 15");
}

TEST(RunGhTest, DrainsLargeOutputOnBothStreams) {
  // Far more than a pipe holds on either stream: a runner that reads one stream to its end
  // before the other would wait for ever.
  ShellRunner sh;
  const auto r =
      sh.run("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero; exit 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.message().size(), 3000000u);

  const auto ok = sh.run("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 2000000u);
}

TEST(RunGhTest, ChildGetsHiddenRunEnvironmentAndNoInput) {
  ScopedEnv no_color("NO_COLOR", "0");
  ScopedEnv kept("QUILLON_TEST_KEPT", "kept");
  ShellRunner sh;
  // `cat` ends at once only when standard input is the null device.
  const auto r = sh.run(
      "cat; printf '%s|%s|%s|%s|%s|%s' \"$NO_COLOR\" \"$FORCE_COLOR\" \"$GIT_TERMINAL_PROMPT\" "
      "\"$GCM_INTERACTIVE\" \"$GH_PROMPT_DISABLED\" \"$QUILLON_TEST_KEPT\"");
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_EQ(*r, "1|0|0|Never|1|kept");
}

// The process ids a script wrote to `file`, one a line, once it holds `count` complete lines.
std::vector<pid_t> wait_for_pids(const fs::path& file, std::size_t count) {
  for (int i = 0; i < 200; ++i) {
    std::vector<pid_t> pids;
    std::istringstream lines(fs::exists(file) ? read_text(file) : "");
    for (std::string line; std::getline(lines, line) && !lines.eof();)
      pids.push_back(std::stoi(line));
    if (pids.size() >= count) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// Whether `pid` is gone; an orphan is reaped by another process, so allow it a moment.
bool ends(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A child that ignores polite signals, and a grandchild of its own: both must go.
std::string stubborn_script(const fs::path& pid_file) {
  return "trap '' TERM INT HUP; sleep 30 & echo $! >> '" + pid_file.string() + "'; echo $$ >> '" +
         pid_file.string() + "'; wait";
}

TEST(RunGhTest, KillsAChildAndItsChildrenAtTheTimeLimit) {
  TempDir dir;
  const fs::path pid_file = dir / "pids";
  const std::string script = stubborn_script(pid_file);
  ShellRunner sh;
  const Result<std::string> r = sh.runner.run({"-c", script, "third", "fourth"}, 1);
  ASSERT_FALSE(r.has_value());
  // Only the first three arguments are named; the fourth is not shown.
  EXPECT_EQ(r.message(), "gh timed out after 1000ms: -c " + script + " third");

  const std::vector<pid_t> pids = wait_for_pids(pid_file, 2);
  ASSERT_EQ(pids.size(), 2u);
  // The child itself was reaped before the runner returned.
  EXPECT_NE(::kill(pids[1], 0), 0);
  EXPECT_TRUE(ends(pids[0])) << "the grandchild " << pids[0] << " still runs";
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

TEST(RunGhTest, AStopEndsTheCallAndItsChild) {
  TempDir dir;
  const fs::path pid_file = dir / "pids";
  ShellRunner sh;
  StopSignal stop;
  std::thread stopper([&] {
    wait_for_pids(pid_file, 2);
    stop.request_stop();
  });
  const Result<std::string> r = sh.runner.run_or_stop({"-c", stubborn_script(pid_file)}, 600, stop);
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.message(), GhRunner::kStoppedMessage);
  const std::vector<pid_t> pids = wait_for_pids(pid_file, 2);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(::kill(pids[1], 0), 0);
  EXPECT_TRUE(ends(pids[0]));
  for (pid_t pid : pids) ::kill(pid, SIGKILL);

  // Once stopped, nothing more starts.
  EXPECT_EQ(
      sh.runner.run_or_stop({"-c", "touch '" + (dir / "ran").string() + "'"}, 5, stop).message(),
      GhRunner::kStoppedMessage);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(RunGhTest, ReportsMissingAndUnstartableProgramsWithTheirOwnMessages) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  // Nothing to find anywhere, and the bare name is not on PATH either.
  ScopedEnv path("PATH", (dir / "empty").string());
  GhLocator nowhere([&] { return GhSearchPlaces{(dir / "empty").string(), "", {dir / "nope"}}; });
  CliGhRunner missing(nowhere, real_process_runner());
  const auto r = missing.run({"api", "user", "-q", ".login"}, 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.message(), "gh not found (gh). Install GitHub CLI or ensure it is on PATH.");

  // A file that exists but cannot be run is not "not found".
  write_text(dir / "gh", "not a program");
  GhLocator unrunnable([&] { return GhSearchPlaces{"", "", {dir / "gh"}}; });
  CliGhRunner denied(unrunnable, real_process_runner());
  const auto d = denied.run({"--version"}, 20);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.message(), "Permission denied (os error 13)");
}

TEST(RunGhTest, ServesConcurrentCallersEachTheirOwnResult) {
  ShellRunner sh;
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const auto r = sh.run("sleep 0.1; echo " + std::to_string(i));
      results[i] = r ? *r : r.message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], std::to_string(i) + "\n");
}

TEST(LocateGhTest, SearchesPathThenCandidatesAndKeepsWhatItFound) {
  TempDir dir;
  const fs::path a = dir / "a", b = dir / "b", c = dir / "c";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(c / "gh");  // a folder named gh is not a program
  write_text(a / "gh", "not executable");
  make_executable(b / "gh");
  make_executable(dir / "installed-gh");

  GhSearchPlaces places{
      "relative:" + a.string() + ":" + b.string(), "", {c / "gh", dir / "installed-gh"}};
  GhLocator locator([&] { return places; });
  EXPECT_EQ(locator.locate(), b / "gh");

  // The path found stays while the file exists, even when PATH no longer leads to it.
  places.path = a.string();
  EXPECT_EQ(locator.locate(), b / "gh");

  // Once it is gone the search starts again and reaches the install places.
  fs::remove(b / "gh");
  EXPECT_EQ(locator.locate(), dir / "installed-gh");

  // Forgetting starts a fresh search too.
  make_executable(a / "gh");
  locator.forget();
  EXPECT_EQ(locator.locate(), a / "gh");

  fs::remove(a / "gh");
  fs::remove(dir / "installed-gh");
  EXPECT_EQ(locator.locate(), std::nullopt);
}

TEST(LocateGhTest, DefaultPlacesFollowTheEnvironment) {
  ScopedEnv path("PATH", "/somewhere:/else");
  ScopedEnv home("HOME", "/home/someone");
  const GhSearchPlaces places = default_gh_search_places();
  EXPECT_EQ(places.path, "/somewhere:/else");
  const std::vector<fs::path> expected = {"/usr/local/bin/gh", "/usr/bin/gh",
                                          "/home/someone/.local/bin/gh"};
  EXPECT_EQ(places.candidates, expected);
}

}  // namespace
}  // namespace quillon
