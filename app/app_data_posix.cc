#include "runtime.h"

namespace quillon {

std::optional<std::filesystem::path> user_app_data_dir() { return xdg_app_data_dir(); }

}  // namespace quillon
