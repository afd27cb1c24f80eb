/*
 * Reports whether gh is installed and signed in, installs it through winget on Windows, and opens
 * a console for signing in. The functions work on a GhTools bundle of locator, process runner and
 * gh runner. A status check locates gh first, then asks for its version and then for the user, and
 * stops early if there is no gh. An install is judged by a fresh search for gh and not by winget's
 * exit code. Signing in happens in the console, so its success shows only in a later status check.
 */
#include "quillon/gh_setup.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "quillon/text.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

// An absent value becomes null, so the key is still present in the output.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The host is read at each call, so the login goes to the one set last. The protocol and web
// options answer in advance what gh would otherwise ask.
std::vector<std::string> sign_in_args() {
  return {"auth", "login", "-h", gh_host(), "-p", "https", "-w"};
}

const char* const kSignInStarted =
    "Opened a console for gh auth login. Complete sign-in there, then click Refresh status.";

#ifndef _WIN32
// Terminal emulators that run a command given after their marker argument, in the order
// they are tried: the system's configured choice first.
struct Terminal {
  const char* program;
  const char* marker;
};
constexpr Terminal kTerminals[] = {
    {"x-terminal-emulator", "-e"},
    {"gnome-terminal", "--"},
    {"konsole", "-e"},
    {"xterm", "-e"},
};
#endif

}  // namespace

OrderedJson to_json(const GhStatus& s) {
  OrderedJson j = OrderedJson::object();
  j["installed"] = s.installed;
  j["path"] = optional_text(s.path);
  j["version"] = optional_text(s.version);
  j["authenticated"] = s.authenticated;
  j["user"] = optional_text(s.user);
  j["message"] = optional_text(s.message);
  return j;
}

GhTools real_gh_tools() { return GhTools{gh_locator(), real_process_runner(), real_gh_runner()}; }

// authenticated turns true only when the run succeeds and prints a login that isn't blank;
// otherwise message says why. The time is recorded in both cases.
AuthCheck check_signed_in_user(GhRunner& gh, const Clock& clock) {
  const std::int64_t start = clock.now_ms();
  // The -q filter makes gh print the bare login name, not the whole JSON object.
  const Result<std::string> login = gh.run({"api", "user", "-q", ".login"}, 20);
  AuthCheck check;
  // A wall clock set back during the call gives 0, not a huge unsigned figure.
  check.ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, clock.now_ms() - start));
  if (!login) {
    check.message = login.message();
  } else if (const std::string_view user = trim(*login); !user.empty()) {
    check.user = std::string(user);
    check.authenticated = true;
  } else {
    check.message = "gh returned empty user \u2014 run: gh auth login";
  }
  return check;
}

std::optional<std::string> parse_gh_version(std::string_view output) {
  const std::vector<std::string_view> lines = split_lines(output);
  const std::string_view line = lines.empty() ? std::string_view() : trim(lines.front());
  if (line.empty()) return std::nullopt;
  constexpr std::string_view kPrefix = "gh version ";
  // The prefix is 11 characters, so the size test keeps substr in range. "gh version N extra"
  // gives "N". A bare "gh version" has lost its last space to trim, doesn't match, and is returned
  // whole below.
  if (line.size() > 10 && line.substr(0, kPrefix.size()) == kPrefix) {
    std::string_view rest = trim(line.substr(kPrefix.size()));
    return std::string(rest.substr(0, rest.find_first_of(" \t\n\r\f\v")));
  }
  return std::string(line);
}

GhStatus check_gh_status(const GhTools& tools) {
  GhStatus status;
  const std::optional<fs::path> gh = tools.locator.locate();
  if (!gh) {
    status.message = "GitHub CLI (gh) is not installed.";
    return status;
  }
  status.installed = true;
  status.path = path_text(*gh);
  ProcessRequest request{*gh, {"--version"}, gh_child_environment()};
  const auto version =
      run_with_time_limit(tools.processes, std::move(request), tools.version_time_limit);
  // A version check that times out or can't start leaves only the version empty; the sign-in check
  // still runs.
  if (version && !version->start_failure)
    status.version = parse_gh_version(utf8_lossy(version->out));
  const AuthCheck auth = check_signed_in_user(tools.gh);
  status.user = auth.user;
  status.message = auth.message;
  status.authenticated = auth.authenticated;
  return status;
}

Result<std::string> install_gh_with_winget(const GhTools& tools, const fs::path& winget) {
  // -e asks for an exact match of the id, and the two accept options answer the agreement
  // questions in advance so that the run doesn't wait for them.
  ProcessRequest request{winget,
                         {"install", "--id", "GitHub.cli", "-e", "--source", "winget",
                          "--accept-package-agreements", "--accept-source-agreements"},
                         {}};
  const auto outcome =
      run_with_time_limit(tools.processes, std::move(request), tools.install_time_limit);
  // Only a failed start ends here. After a time-out or a non-zero exit gh may still have been
  // installed, so the search below decides.
  if (outcome && outcome->start_failure) {
    return Error{"Failed to start winget: " + describe_start_failure(*outcome->start_failure)};
  }
  // Whatever winget reports, what counts is whether gh can be found now.
  tools.locator.forget();
  if (tools.locator.locate()) return std::string("GitHub CLI installed successfully.");
  if (!outcome) {
    // Whole minutes, rounded down: a limit of 90 s is reported as 1.
    const auto minutes =
        std::chrono::duration_cast<std::chrono::minutes>(tools.install_time_limit).count();
    return Error{"winget did not finish within " + std::to_string(minutes) +
                 " minutes and gh was not found yet. Retry, or install GitHub CLI from " +
                 kGhDownloadPage + "."};
  }
  if (outcome->status.code != 0) {
    const std::string out = utf8_lossy(outcome->out);
    const std::string err = utf8_lossy(outcome->err);
    // The code is shown as a signed 32-bit number, so 0xFFFFFFFF reads as -1.
    return Error{"winget install failed (exit " +
                 std::to_string(static_cast<std::int32_t>(outcome->status.code)) + "). " +
                 std::string(trim(out)) + " " + std::string(trim(err))};
  }
  // A running process keeps the PATH it was started with, so a folder the installer has just added
  // is not searched until a restart.
  return Error{
      "winget finished but gh.exe was not found yet. Restart Quillon or sign out/in, then "
      "retry."};
}

Result<std::string> install_gh(const GhTools& tools) {
  if (tools.locator.locate()) return std::string("GitHub CLI is already installed.");
#ifdef _WIN32
  const std::string path = environment_variable("PATH").value_or("");
  const std::string pathext = environment_variable("PATHEXT").value_or("");
  std::optional<fs::path> winget = find_program_on_path("winget", path, pathext);
  // The bare name may find nothing when PATHEXT is unset, so the full file name is tried as well.
  if (!winget) winget = find_program_on_path("winget.exe", path, pathext);
  if (!winget) {
    // Last resort: the per-user folder for app aliases, for when PATH doesn't lead there.
    if (const auto local = environment_variable("LOCALAPPDATA")) {
      const fs::path candidate = fs::u8path(*local) / "Microsoft" / "WindowsApps" / "winget.exe";
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) winget = candidate;
    }
  }
  if (!winget) {
    return Error{std::string("winget not found. Install GitHub CLI from ") + kGhDownloadPage +
                 " or enable App Installer."};
  }
  return install_gh_with_winget(tools, *winget);
#else
  // Installing system packages needs the administrator's say; the program never asks for
  // privileges on the user's behalf.
  return Error{std::string("GitHub CLI (gh) is not installed. Install it from ") + kGhDownloadPage +
               " or with your distribution's package manager (package \"gh\"), then click "
               "Refresh status."};
#endif
}

Result<std::string> open_sign_in_console(const GhTools& tools) {
  const std::optional<fs::path> gh = tools.locator.locate();
  if (!gh) return Error{"gh is not installed. Install GitHub CLI first."};
#ifdef _WIN32
  const auto failure = tools.processes.launch(ProcessRequest{*gh, sign_in_args(), {}});
#else
  const std::string path = environment_variable("PATH").value_or("");
  std::optional<ProcessRequest> request;
  // The first terminal found on PATH is used. If its launch then fails, that failure is reported
  // and no other terminal is tried.
  for (const Terminal& terminal : kTerminals) {
    if (auto program = find_program_on_path(terminal.program, path)) {
      // For xterm the whole command becomes: xterm -e, the path of gh, then auth login with its
      // options. The full path spares the terminal a search for gh.
      std::vector<std::string> args = {terminal.marker, path_text(*gh)};
      // The temporary vector lives until the loop ends, so its strings can be moved out.
      for (auto& a : sign_in_args()) args.push_back(std::move(a));
      request = ProcessRequest{*program, std::move(args), {}};
      break;
    }
  }
  if (!request) {
    // The user gets the same arguments to type, host included, after a plain gh.
    std::string command = "gh";
    for (const auto& a : sign_in_args()) command += " " + a;
    return Error{
        "No terminal program found (x-terminal-emulator, gnome-terminal, konsole or xterm). "
        "To sign in, run this command in a terminal: " +
        command};
  }
  const auto failure = tools.processes.launch(*request);
#endif
  if (failure) return Error{"Failed to start gh auth login: " + describe_start_failure(*failure)};
  return std::string(kSignInStarted);
}

}  // namespace quillon
