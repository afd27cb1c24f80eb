#include <cstdlib>

#include "shell/host.h"

namespace quillon {

std::optional<std::filesystem::path> platform_app_data_dir(std::string_view identifier) {
  // The XDG base-directory rule: $XDG_DATA_HOME when it is an absolute path, else
  // $HOME/.local/share.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / identifier;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0' && std::filesystem::path(home).is_absolute()) {
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  }
  return std::nullopt;
}

}  // namespace quillon
