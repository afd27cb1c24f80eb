#include "quillon/gh_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "cli.h"
#include "support/fake_gh.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::FakeGh;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

void make_script(const fs::path& p, const std::string& body) {
  write_text(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

TEST(CheckSignedInUserTest, TrimsTheLoginOrExplainsWhyThereIsNone) {
  const struct {
    const char* out;
    int exit_code;
    const char* err;
    std::optional<std::string> user;
    std::optional<std::string> message;
  } cases[] = {
      {"octo\n", 0, "", "octo", std::nullopt},
      {"\n", 0, "", std::nullopt, "gh returned empty user \u2014 run: gh auth login"},
      {"", 1, "  You are not logged into any GitHub hosts. Run gh auth login to authenticate.\n",
       std::nullopt,
       "You are not logged into any GitHub hosts. Run gh auth login to authenticate."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    FakeGh gh;
    gh.answer({"api", "user"}, c.out, c.exit_code, c.err);
    const AuthCheck check = check_signed_in_user(gh.runner());
    EXPECT_EQ(check.user, c.user);
    EXPECT_EQ(check.message, c.message);
    EXPECT_EQ(check.authenticated, c.user.has_value());
    EXPECT_EQ(gh.calls(), (std::vector<std::vector<std::string>>{{"api", "user", "-q", ".login"}}));
  }
}

TEST(ParseGhVersionTest, TakesTheWordAfterThePrefix) {
  const struct {
    const char* out;
    std::optional<std::string> version;
  } cases[] = {
      {"gh version 2.23.0 (2023-02-27 Debian 2.23.0+dfsg1-1)\nhttps://github.com/cli/cli\n",
       "2.23.0"},
      {"gh version 2.40.1\r\n", "2.40.1"},
      {"  gh version\n", "gh version"},  // 10 bytes: taken whole
      {"GitHub CLI 3\n", "GitHub CLI 3"},
      {"\nsecond line\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(parse_gh_version(c.out), c.version);
  }
}

TEST(CheckGhStatusTest, ReportsPathVersionAndUser) {
  FakeGh gh;
  gh.answer({"--version"}, "gh version 2.23.0 (2023-02-27 Debian 2.23.0+dfsg1-1)\n");
  gh.answer({"api", "user"}, "octo\n");
  const GhStatus status = check_gh_status(gh.tools());
  EXPECT_EQ(to_pretty(to_json(status)), to_pretty(OrderedJson{
                                            {"installed", true},
                                            {"path", FakeGh::program().string()},
                                            {"version", "2.23.0"},
                                            {"authenticated", true},
                                            {"user", "octo"},
                                            {"message", nullptr},
                                        }));
}

TEST(CheckGhStatusTest, StartsNothingWhenGhIsMissing) {
  FakeGh gh;
  GhLocator nowhere([] { return GhSearchPlaces{}; });
  const GhStatus status = check_gh_status(GhTools{nowhere, real_process_runner(), gh.runner()});
  EXPECT_EQ(status, (GhStatus{false, std::nullopt, std::nullopt, false, std::nullopt,
                              "GitHub CLI (gh) is not installed."}));
  EXPECT_TRUE(gh.calls().empty());
}

TEST(CheckGhStatusTest, AHungVersionQueryOnlyLosesTheVersion) {
  FakeGh gh;
  gh.answer({"--version"}, "gh version 9.9.9\n", 0, "", 3000);
  gh.answer({"api", "user"}, "", 1, "HTTP 401: Bad credentials");
  GhTools tools = gh.tools();
  tools.version_time_limit = std::chrono::milliseconds(200);
  const GhStatus status = check_gh_status(tools);
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.version, std::nullopt);
  EXPECT_FALSE(status.authenticated);
  EXPECT_EQ(status.message, "HTTP 401: Bad credentials");
}

TEST(InstallGhTest, NeverInstallsOnItsOwnHere) {
  FakeGh gh;
  const auto present = install_gh(gh.tools());
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, "GitHub CLI is already installed.");
  EXPECT_TRUE(gh.calls().empty());

  GhLocator nowhere([] { return GhSearchPlaces{}; });
  const auto missing = install_gh(GhTools{nowhere, real_process_runner(), gh.runner()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.message().find(kGhDownloadPage), std::string::npos) << missing.message();
  EXPECT_NE(missing.message().find("package \"gh\""), std::string::npos) << missing.message();
}

TEST(InstallGhTest, WingetOutcomeDependsOnWhetherGhCanBeFoundAfterwards) {
  const struct {
    const char* script;
    bool leaves_gh;
    bool ok;
    std::string message;
  } cases[] = {
      {"exit 1", true, true, "GitHub CLI installed successfully."},
      {"echo ' partly '; echo ' broken ' >&2; exit 2", false, false,
       "winget install failed (exit 2). partly broken"},
      {"exit 0", false, false,
       "winget finished but gh.exe was not found yet. Restart Quillon or sign out/in, then "
       "retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir dir;
    const fs::path gh_place = dir / "gh";
    GhLocator locator([&] { return GhSearchPlaces{"", "", {gh_place}}; });
    FakeGh gh;
    const std::string install = c.leaves_gh ? "printf x > '" + gh_place.string() + "'\n" : "";
    make_script(dir / "winget", "printf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\n" +
                                    install + c.script + "\n");
    const auto outcome = install_gh_with_winget(
        GhTools{locator, real_process_runner(), gh.runner()}, dir / "winget");
    ASSERT_EQ(outcome.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *outcome : outcome.message(), c.message);
    EXPECT_EQ(read_text(dir / "args"),
              "install\n--id\nGitHub.cli\n-e\n--source\nwinget\n--accept-package-agreements\n"
              "--accept-source-agreements\n");
  }

  TempDir dir;
  GhLocator nowhere([] { return GhSearchPlaces{}; });
  FakeGh gh;
  const auto unstartable =
      install_gh_with_winget(GhTools{nowhere, real_process_runner(), gh.runner()}, dir / "winget");
  ASSERT_FALSE(unstartable.has_value());
  EXPECT_EQ(unstartable.message(),
            "Failed to start winget: No such file or directory (os error 2)");
}

TEST(OpenSignInConsoleTest, RunsGhAuthLoginInATerminalFoundOnPath) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  ScopedEnv path("PATH", (dir / "bin").string());
  FakeGh gh;

  // No terminal: the user is told what to run.
  const auto none = open_sign_in_console(gh.tools());
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.message().find("run this command in a terminal: gh auth login -h github.com -p "
                                "https -w"),
            std::string::npos)
      << none.message();

  // gnome-terminal takes the command after "--", the others after "-e"; the first one found
  // in the list's order is used.
  for (const auto& [terminal, marker] :
       {std::pair{"xterm", "-e"}, std::pair{"gnome-terminal", "--"}}) {
    SCOPED_TRACE(terminal);
    // Only shell built-ins: PATH holds nothing but the terminal.
    make_script(dir / "bin" / terminal,
                "printf '%s\\n' \"$@\" > '" + (dir / terminal).string() + "'\n");
    const auto opened = open_sign_in_console(gh.tools());
    ASSERT_TRUE(opened.has_value()) << opened.message();
    EXPECT_EQ(*opened,
              "Opened a console for gh auth login. Complete sign-in there, then click Refresh "
              "status.");
    // The call does not wait for the terminal; wait here (bounded) for what it was given.
    const std::string expected = std::string(marker) + "\n" + FakeGh::program().string() +
                                 "\nauth\nlogin\n-h\ngithub.com\n-p\nhttps\n-w\n";
    std::string given;
    for (int i = 0; i < 100 && given != expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (fs::exists(dir / terminal)) given = read_text(dir / terminal);
    }
    EXPECT_EQ(given, expected);
  }

  GhLocator nowhere([] { return GhSearchPlaces{}; });
  const auto missing = open_sign_in_console(GhTools{nowhere, real_process_runner(), gh.runner()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.message(), "gh is not installed. Install GitHub CLI first.");
}

TEST(GhStatusCommandTest, PrintsTheStatusOfTheGhOnPath) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_symlink(FakeGh::program(), dir / "bin" / "gh");
  ScopedEnv path("PATH", (dir / "bin").string());
  FakeGh gh;
  gh.answer({"--version"}, "gh version 2.23.0 (2023-02-27)\n");
  gh.answer({"api", "user"}, "", 1, "gh: Bad credentials (HTTP 401)\n");

  std::ostringstream out, err;
  EXPECT_EQ(run_cli({"gh-status"}, out, err), 0) << err.str();
  EXPECT_EQ(out.str(), to_pretty(OrderedJson{
                           {"installed", true},
                           {"path", (dir / "bin" / "gh").string()},
                           {"version", "2.23.0"},
                           {"authenticated", false},
                           {"user", nullptr},
                           {"message", "gh: Bad credentials (HTTP 401)"},
                       }) + "\n");
}

// Puts gh back on its default host when a test that moved it ends.
struct DefaultHostAfter {
  ~DefaultHostAfter() { set_gh_host(kDefaultGhHost); }
};

TEST(GhHostTest, TheSettingReachesEveryGhChildAndTheSignIn) {
  DefaultHostAfter restore;
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_symlink(FakeGh::program(), dir / "bin" / "gh");
  ScopedEnv path("PATH", (dir / "bin").string());
  ScopedEnv inherited("GH_HOST", std::nullopt);
  FakeGh gh;
  gh.answer({"--version"}, "gh version 2.23.0 (2023-02-27)\n");
  gh.answer({"api", "user"}, "octo\n");
  write_text(dir / "data" / "quillon-settings.json", R"({"githubHost": "ghe.example.test:8443"})");

  std::ostringstream out, err;
  ASSERT_EQ(run_cli({"--data-dir", (dir / "data").string(), "gh-status"}, out, err), 0)
      << err.str();
  EXPECT_EQ(gh.calls(), (std::vector<std::vector<std::string>>{{"--version"},
                                                               {"api", "user", "-q", ".login"}}));
  EXPECT_EQ(gh.hosts(),
            (std::vector<std::string>{"ghe.example.test:8443", "ghe.example.test:8443"}));

  make_script(dir / "bin" / "xterm",
              "printf '%s\\n' \"$@\" > '" + (dir / "xterm").string() + "'\n");
  ASSERT_TRUE(open_sign_in_console(gh.tools()).has_value());
  const std::string expected = "-e\n" + FakeGh::program().string() +
                               "\nauth\nlogin\n-h\nghe.example.test:8443\n-p\nhttps\n-w\n";
  std::string given;
  for (int i = 0; i < 100 && given != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(dir / "xterm")) given = read_text(dir / "xterm");
  }
  EXPECT_EQ(given, expected);

  // Back on github.com the children keep the environment's own choice.
  set_gh_host(kDefaultGhHost);
  (void)check_signed_in_user(gh.runner());
  EXPECT_EQ(gh.hosts().back(), "");
}

TEST(GhHostTest, AHostThatCouldChangeWhatGhDoesIsRefusedBeforeAnyCall) {
  DefaultHostAfter restore;
  TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_symlink(FakeGh::program(), dir / "bin" / "gh");
  ScopedEnv path("PATH", (dir / "bin").string());
  FakeGh gh;
  for (const char* host : {"--hostname=evil.test", "ghe.test/api", "ghe test", "ghe.test:0", ""}) {
    SCOPED_TRACE(host);
    write_text(dir / "data" / "quillon-settings.json", Json{{"githubHost", host}}.dump());
    std::ostringstream out, err;
    EXPECT_EQ(run_cli({"--data-dir", (dir / "data").string(), "gh-status"}, out, err), 1);
    EXPECT_NE(err.str().find("is not a host name"), std::string::npos) << err.str();
  }
  EXPECT_TRUE(gh.calls().empty());
  EXPECT_EQ(gh_host(), kDefaultGhHost);
}

}  // namespace
}  // namespace quillon
