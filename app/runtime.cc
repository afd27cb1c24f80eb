#include "runtime.h"

#include "identity.h"
#include "quillon/process.h"
#include "quillon/store.h"

namespace quillon {

namespace fs = std::filesystem;

std::optional<fs::path> xdg_app_data_dir() {
  if (auto data_home = absolute_env_path("XDG_DATA_HOME")) return *data_home / kAppIdentifier;
  if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share" / kAppIdentifier;
  return std::nullopt;
}

fs::path resolve_data_dir(std::optional<fs::path> shell_app_data_dir) {
  if (shell_app_data_dir && !shell_app_data_dir->empty()) return std::move(*shell_app_data_dir);
  return core_data_dir();
}

}  // namespace quillon
