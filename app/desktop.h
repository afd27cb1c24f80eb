#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

// Whether a command line asks for the desktop window: nothing but "--data-dir DIR",
// "--page-dir DIR" and "--start-minimised" in it.
bool is_desktop_launch(const std::vector<std::string>& args);

// Runs the program with the desktop host (window, tray icon) until it quits. A launch while
// another one runs shows that one's window and returns 0. Returns the exit status.
int run_desktop(const std::vector<std::string>& args, std::ostream& err);

}  // namespace quillon
