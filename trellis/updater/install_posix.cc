// Replacing and restarting the running program on POSIX systems.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quillon/files.h"
#include "trellis/updater/install.h"

namespace quillon {

namespace fs = std::filesystem;

Status check_replaceable(const fs::path& program) {
  const fs::path folder = program.parent_path();
  if (::access(folder.c_str(), W_OK) != 0) {
    return Error{"cannot replace " + path_text(program) + ": its folder " + path_text(folder) +
                 " is not writable (" + os_error_text(errno) +
                 "); install the new version the way this one was installed"};
  }
  return {};
}

Status replace_program(const fs::path& program, std::string_view content) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) {
    return Error{"cannot replace " + path_text(program) + ": " + os_error_text(errno)};
  }
  const auto permissions = static_cast<fs::perms>(info.st_mode & 07777) & fs::perms::mask;
  return write_file_atomic(program, content, permissions);
}

Status restart_process(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text{path_text(program)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return Error{"could not start " + path_text(program) + ": " + os_error_text(errno)};
}

}  // namespace quillon
