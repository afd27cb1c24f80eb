// The Windows process runner and gh lookup, with a real child program under wine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quillon/gh_runner.h"
#include "quillon/gh_setup.h"
#include "quillon/process.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

const fs::path kChild = QUILLON_WIN_CHILD;

// gh is the child program; each test's arguments are its steps.
struct ChildGh {
  GhLocator locator{[] { return GhSearchPlaces{"", "", {kChild}}; }};
  CliGhRunner runner{locator, real_process_runner()};
};

TEST(WinProcessTest, TurnsExitCodesAndOutputIntoResults) {
  const struct {
    std::vector<std::string> steps;
    bool ok;
    std::string text;  // the output on success, the message on failure
  } cases[] = {
      {{"out", "octo\n"}, true, "octo\n"},
      {{"err", "noise", "out", "y"}, true, "y"},
      {{"err", "  HTTP 404: Not Found \r\n\r\n", "exit", "1"}, false, "HTTP 404: Not Found"},
      {{"err", " \r\n\t", "exit", "1"}, false, "gh failed with status exit code: 1"},
      {{"exit", "3"}, false, "gh failed with status exit code: 3"},
      {{"exit", "0xC0000005"}, false, "gh failed with status exit code: 0xc0000005"},
      {{"exit", "0x80000000"}, false, "gh failed with status exit code: 0x80000000"},
      {{"raw", "-"},
       true,
       "a\xEF\xBF\xBD"
       "b"},
      // Arguments reach the child one each, exactly as given.
      {{"out", "two words \"quoted\" back\\slash\\"}, true, "two words \"quoted\" back\\slash\\"},
      {{"out", ""}, true, ""},
      // The hidden-run environment.
      {{"env", "GH_PROMPT_DISABLED", "out", " ", "env", "GCM_INTERACTIVE"}, true, "1 Never"},
  };
  ChildGh gh;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps.back());
    const Result<std::string> r = gh.runner.run(c.steps, 20);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.message());
    EXPECT_EQ(r ? *r : r.message(), c.text);
  }
}

TEST(WinProcessTest, HugeErrorOutputDoesNotStallTheChild) {
  ChildGh gh;
  const Result<std::string> r = gh.runner.run({"big", "4000000", "out", "done"}, 60);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(*r, "done");
}

TEST(WinProcessTest, TimeOutNamesTheFirstThreeArguments) {
  ChildGh gh;
  const Result<std::string> r = gh.runner.run({"sleep", "5000", "exit", "0"}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "gh timed out after 1000ms: sleep 5000 exit");
}

TEST(WinProcessTest, AChildPastItsTimeLimitIsEnded) {
  TempDir dir;
  const fs::path marker = dir / "still-ran";
  ChildGh gh;
  const Result<std::string> r =
      gh.runner.run({"sleep", "2000", "touch", marker.string(), "exit", "0"}, 1);
  ASSERT_FALSE(r);
  // Ended with its job: it never reaches its next step.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(WinProcessTest, MissingGhIsReportedByItsBareName) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  GhLocator nowhere([] { return GhSearchPlaces{}; });
  CliGhRunner runner(nowhere, real_process_runner());
  const Result<std::string> r = runner.run({"api", "user", "-q", ".login"}, 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "gh not found (gh.exe). Install GitHub CLI or ensure it is on PATH.");
}

TEST(WinProcessTest, LaunchInANewConsoleReturnsAtOnce) {
  TempDir dir;
  const fs::path marker = dir / "started";
  const auto failure =
      real_process_runner().launch({kChild, {"sleep", "300", "touch", marker.string()}, {}});
  ASSERT_FALSE(failure) << failure->message;
  EXPECT_FALSE(fs::exists(marker));  // not waited for
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(marker));

  const auto missing = real_process_runner().launch({dir / "nothing.exe", {}, {}});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->not_found);
}

TEST(WinPathSearchTest, HonoursPathextOrderAndSkipsRelativeFolders) {
  TempDir dir;
  write_text(dir / "a" / "gh.CMD", "@echo off\r\n");
  write_text(dir / "b" / "gh.exe", "");
  write_text(dir / "c" / "gh.exe", "");
  const std::string path = "relative;" + (dir / "a").string() + ";" + (dir / "b").string();
  const struct {
    const char* pathext;
    fs::path expected;
  } cases[] = {
      {".COM;.EXE;.BAT;.CMD", dir / "a" / "gh.CMD"},  // first folder wins over extension order
      {".COM;.EXE", dir / "b" / "gh.exe"},
      {".exe", dir / "b" / "gh.exe"},  // extensions compare without regard to case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pathext);
    const auto found = find_program_on_path("gh", path, c.pathext);
    ASSERT_TRUE(found);
    EXPECT_TRUE(fs::equivalent(*found, c.expected));
  }
  EXPECT_FALSE(find_program_on_path("gh", "relative", ".EXE"));
  EXPECT_FALSE(find_program_on_path("gh", path, ".COM"));
}

TEST(WinPathSearchTest, CandidatesAfterPathMustBeFiles) {
  TempDir dir;
  fs::create_directories(dir / "Programs" / "GitHub CLI" / "gh.exe");  // a folder, not a file
  write_text(dir / "other" / "gh.exe", "");
  GhLocator locator([&] {
    return GhSearchPlaces{
        "", ".EXE", {dir / "Programs" / "GitHub CLI" / "gh.exe", dir / "other" / "gh.exe"}};
  });
  const auto found = locator.locate();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "other" / "gh.exe");
}

TEST(WinPathSearchTest, DefaultPlacesAreProgramFilesThenLocalAppData) {
  ScopedEnv local("LOCALAPPDATA", "C:\\Users\\Zo\xc3\xab\\AppData\\Local");
  const GhSearchPlaces places = default_gh_search_places();
  ASSERT_EQ(places.candidates.size(), 2u);
  EXPECT_EQ(path_text(places.candidates[0]), "C:\\Program Files\\GitHub CLI\\gh.exe");
  EXPECT_EQ(path_text(places.candidates[1]),
            "C:\\Users\\Zo\xc3\xab\\AppData\\Local\\Programs\\GitHub CLI\\gh.exe");
}

TEST(WinGhSetupTest, WingetAndSignInConsole) {
  TempDir dir;
  ScopedEnv path("PATH", (dir / "bin").string());
  ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
  GhLocator nowhere([] { return GhSearchPlaces{}; });
  GhTools tools{nowhere, real_process_runner(), real_gh_runner()};

  const auto no_winget = install_gh(tools);
  ASSERT_FALSE(no_winget);
  EXPECT_EQ(no_winget.message(),
            "winget not found. Install GitHub CLI from https://cli.github.com/ or enable App "
            "Installer.");

  // A winget (the child program) that ends well without leaving gh anywhere.
  fs::create_directories(dir / "local" / "Microsoft" / "WindowsApps");
  fs::copy_file(kChild, dir / "local" / "Microsoft" / "WindowsApps" / "winget.exe");
  const auto finished = install_gh(tools);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.message(),
            "winget finished but gh.exe was not found yet. Restart Quillon or sign out/in, then "
            "retry.");

  EXPECT_EQ(open_sign_in_console(tools).message(),
            "gh is not installed. Install GitHub CLI first.");
  ChildGh gh;
  const auto opened = open_sign_in_console(GhTools{gh.locator, real_process_runner(), gh.runner});
  ASSERT_TRUE(opened) << opened.message();
  EXPECT_EQ(*opened,
            "Opened a console for gh auth login. Complete sign-in there, then click Refresh "
            "status.");
}

}  // namespace
}  // namespace quillon
