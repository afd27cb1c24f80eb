#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

// The desktop launch's command line.
struct DesktopArgs {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> page_dir;
  // "--quit": the running instance is asked to quit; nothing starts.
  bool quit = false;
  bool ok = true;  // nothing else was on it
};
DesktopArgs parse_desktop_args(const std::vector<std::string>& args);

// Whether a command line is for the desktop program: nothing but "--data-dir DIR",
// "--page-dir DIR", "--start-minimised" and "--quit" in it.
bool is_desktop_launch(const std::vector<std::string>& args);

// Runs the program with the desktop host (window, tray icon) until it quits. A launch while
// another one runs shows that one's window and returns 0. Returns the exit status.
// With "--quit" (Windows only, for the installer) it asks the instance running from this same
// executable to quit, waits for it and ends it when it does not quit in time; 0 when none of
// it runs any more.
int run_desktop(const std::vector<std::string>& args, std::ostream& err);

// A Windows program of the window subsystem starts without a console; the command-line verbs
// then write to the console of the command line that started them, when there is one, with
// "\n" line ends (standard output and error in binary mode). Does nothing elsewhere.
void attach_parent_console();

}  // namespace quillon
