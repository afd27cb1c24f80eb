/*
 * Decides from an address's text alone whether it is a page of the program or a link for another
 * application, and keeps the launch-at-login entry. Both address checks start from scheme_of,
 * which answers an empty string for anything without a well-formed scheme. For the entry, the
 * program's path is escaped, placed in the entry text and written to a file named after the id;
 * failures come back as a Status.
 */
#include "shell/gtk/desktop_support.h"

#include <cctype>
#include <system_error>

#include "quillon/files.h"
#include "quillon/process.h"
#include "quillon/text.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

// The scheme of an absolute URI, lower-cased; empty when there is none.
std::string scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view scheme = uri.substr(0, colon);
  // The colon is not first, so front() exists. The cast matters because isalpha is undefined for
  // negative char values.
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return {};
  for (const char c : scheme) {
    // Stops a relative path with a colon from passing as a scheme: "docs/a:b" fails at the slash.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return {};
    }
  }
  return ascii_lower(scheme);
}

// Removes characters that would end the entry's line or open a new key.
std::string one_line(std::string_view text) {
  std::string out;
  for (const char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

bool is_app_uri(std::string_view uri, std::string_view scheme, std::string_view host) {
  if (scheme_of(uri) != ascii_lower(scheme)) return false;
  std::string_view rest = uri.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#");
  // With no delimiter, end is npos and the whole rest is the host. A port stays part of it, so
  // "app:80" does not equal "app".
  return ascii_lower(rest.substr(0, end)) == ascii_lower(host);
}

bool is_external_link(std::string_view uri) {
  // Already lower-cased, so "HTTPS:" matches too; an address without a scheme gives an empty
  // string and is refused.
  const std::string scheme = scheme_of(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::string desktop_exec_argument(std::string_view path) {
  // Inside double quotes, the Exec key wants '"', '`', '$' and '\' escaped with a backslash;
  // the key's value is itself a string whose backslashes are doubled. '%' starts a field code.
  static constexpr std::string_view kNeedsQuotes = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg;
  bool quote = false;
  for (const char c : path) {
    // Every character escaped with backslashes below is in this set, so those escapes only appear
    // inside quotes. A percent sign alone needs none: 50% becomes 50%%.
    if (kNeedsQuotes.find(c) != std::string_view::npos) quote = true;
    if (c == '%') {
      arg += "%%";
    } else if (c == '"' || c == '`' || c == '$') {
      // Two backslashes reach the file: a$b is written as "a\\$b", read as "a\$b" once the string
      // value is unescaped, and as a$b once the quoting is undone.
      arg += "\\\\";
      arg += c;
    } else if (c == '\\') {
      // Four reach the file for one in the path, halved by each of the two readings.
      arg += "\\\\\\\\";
    } else {
      arg += c;
    }
  }
  return quote ? "\"" + arg + "\"" : arg;
}

std::string autostart_entry_text(const DesktopEntry& entry) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      one_line(entry.name) + "\n";
  if (!entry.comment.empty()) text += "Comment=" + one_line(entry.comment) + "\n";
  text += "Exec=" + one_line(desktop_exec_argument(entry.exec.string())) + "\n";
  if (!entry.icon.empty()) text += "Icon=" + one_line(entry.icon) + "\n";
  text +=
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return text;
}

std::optional<fs::path> autostart_dir() {
  if (auto config = absolute_env_path("XDG_CONFIG_HOME")) return *config / "autostart";
  if (auto home = absolute_env_path("HOME")) return *home / ".config" / "autostart";
  return std::nullopt;
}

Status set_autostart_entry(const fs::path& dir, std::string_view id, const DesktopEntry& entry,
                           bool enabled) {
  const fs::path file = dir / (std::string(id) + ".desktop");
  if (!enabled) {
    std::error_code ec;
    // A missing file leaves ec clear, so switching off twice succeeds. The entry is not looked at
    // on this path.
    fs::remove(file, ec);
    if (ec) return Error{"could not remove " + file.string() + ": " + ec.message()};
    return {};
  }
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(dir, ec);
  if (ec) return Error{"could not create " + dir.string() + ": " + ec.message()};
  return write_file_atomic(file, autostart_entry_text(entry));
}

}  // namespace quillon
