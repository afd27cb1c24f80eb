// On Windows the installer replaces the program and starts it again; the program never
// replaces its own executable there.
#include <cstdlib>

#include "trellis/updater/install.h"

namespace quillon {

namespace fs = std::filesystem;

Status check_replaceable(const fs::path& program) {
  return Error{"cannot replace " + path_text(program) + " while it runs; use the installer"};
}

Status replace_program(const fs::path& program, std::string_view) {
  return check_replaceable(program);
}

Status restart_process(const fs::path& program, const std::vector<std::string>& args) {
  if (const auto failure = real_process_runner().launch({program, args, {}})) {
    return Error{"could not start " + path_text(program) + ": " + describe_start_failure(*failure)};
  }
  std::_Exit(0);
}

}  // namespace quillon
