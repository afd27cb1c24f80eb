#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/clock.h"
#include "quillon/gh_runner.h"
#include "quillon/json_text.h"
#include "quillon/process.h"
#include "quillon/result.h"

namespace quillon {

// The host that `gh auth login` signs in to, and where people get the CLI.
inline constexpr const char* kGitHubWebHost = "github.com";
inline constexpr const char* kGhDownloadPage = "https://cli.github.com/";

// Is gh there, where, which version, and who is signed in.
struct GhStatus {
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  bool authenticated = false;
  std::optional<std::string> user;
  std::optional<std::string> message;  // why no user is available; absent when signed in
  bool operator==(const GhStatus&) const = default;
};

// Keys installed, path, version, authenticated, user, message in that order; absent
// values as null.
OrderedJson to_json(const GhStatus& status);

// The signed-in user check. Exactly one of `user` and `message` is set.
struct AuthCheck {
  std::optional<std::string> user;
  std::optional<std::string> message;
  bool authenticated = false;
  std::uint64_t ms = 0;  // how long the gh call took
};

// What the setup operations reach: where gh is, how children start, how gh runs. All
// three must outlive the calls (the real ones live for the whole process).
struct GhTools {
  GhLocator& locator;
  ProcessRunner& processes;
  GhRunner& gh;
  // A `gh --version` that hangs must not hold the status report.
  std::chrono::milliseconds version_time_limit{10'000};
  // An installation may legitimately take minutes.
  std::chrono::milliseconds install_time_limit{15 * 60'000};
};

// The process-wide locator, process runner and gh runner.
GhTools real_gh_tools();

// Asks gh for the signed-in login ("api user -q .login", 20 s), timing the call on `clock`.
// Blocks; call it from a worker thread.
AuthCheck check_signed_in_user(GhRunner& gh = real_gh_runner(),
                               const Clock& clock = system_clock());

// Locates gh; when found, reads its version (never failing the report) and checks the
// signed-in user. Starts no process when gh is not found. Blocks.
GhStatus check_gh_status(const GhTools& tools = real_gh_tools());

// The version in the output of `gh --version`: from a first line "gh version X (…)" the
// word X; any other first line whole; nullopt when that line is empty.
std::optional<std::string> parse_gh_version(std::string_view output);

// Installs the GitHub CLI where the platform allows it without asking for privileges:
// through winget on Windows. Elsewhere it only tells the user how to install it. Success
// and failure both carry the message for the user. Blocks.
Result<std::string> install_gh(const GhTools& tools = real_gh_tools());

// The winget installation proper, with `winget` the located winget program.
Result<std::string> install_gh_with_winget(const GhTools& tools,
                                           const std::filesystem::path& winget);

// Starts `gh auth login` where the user can answer it: in a console of its own on Windows,
// in a terminal emulator found on PATH elsewhere. Returns once the process has started.
Result<std::string> open_sign_in_console(const GhTools& tools = real_gh_tools());

}  // namespace quillon
