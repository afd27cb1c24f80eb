#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/result.h"

namespace quillon {

// The pieces of the desktop host that need no window system: which addresses the view may
// show or hand on, and the launch-at-login entry.

// Whether `uri` is one of the program's own pages: scheme `scheme` (case-insensitive) and
// host `host`, e.g. "quillon://app/index.html".
bool is_app_uri(std::string_view uri, std::string_view scheme, std::string_view host);

// Whether `uri` may go to the user's browser: a web (http, https), mail or telephone address.
bool is_external_link(std::string_view uri);

// The file's path written as one argument of a desktop entry's Exec key: quoted when it holds
// a character that needs it, with the escapes that key asks for ("%" doubled).
std::string desktop_exec_argument(std::string_view path);

// What a desktop entry names the program by.
struct DesktopEntry {
  std::string name;
  std::string comment;
  std::filesystem::path exec;  // the program, started without arguments
  std::string icon;            // an icon name or an absolute path; may be empty
};

// The text of the entry that starts the program with the user's session.
std::string autostart_entry_text(const DesktopEntry& entry);

// The user's autostart folder: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart; nullopt
// when neither variable names an absolute folder.
std::optional<std::filesystem::path> autostart_dir();

// Writes (enabled) or removes (not enabled) "<id>.desktop" in `dir`. Removing an entry that
// is not there succeeds.
Status set_autostart_entry(const std::filesystem::path& dir, std::string_view id,
                           const DesktopEntry& entry, bool enabled);

}  // namespace quillon
