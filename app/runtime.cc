#include "runtime.h"

#include <cstdlib>
#include <string_view>

#include "identity.h"
#include "quillon/store.h"

namespace quillon {

namespace fs = std::filesystem;

static_assert(std::string_view(kAppVersion) == QUILLON_PROJECT_VERSION,
              "the version text and the project version in CMake differ");

namespace {

// An environment variable as an absolute path; nullopt when unset, empty or relative.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<fs::path> xdg_app_data_dir() {
  if (auto data_home = absolute_env("XDG_DATA_HOME")) return *data_home / kAppIdentifier;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share" / kAppIdentifier;
  return std::nullopt;
}

fs::path resolve_data_dir(std::optional<fs::path> shell_app_data_dir) {
  if (shell_app_data_dir && !shell_app_data_dir->empty()) return std::move(*shell_app_data_dir);
  return core_data_dir();
}

}  // namespace quillon
