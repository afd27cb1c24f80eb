// Replacing and restarting the running program on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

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

Result<fs::path> stage_program(const fs::path& program, std::string_view content) {
  // The name is taken exclusively first; the content then arrives through the atomic writer,
  // which renames a file of its own (also made exclusively) over that name.
  std::string name = program.string() + ".update-XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return Error{"could not write the new program beside " + path_text(program) + ": " +
                 os_error_text(errno)};
  }
  ::close(fd);
  if (Status written = write_file_atomic(name, content, fs::perms(0700)); !written) {
    ::unlink(name.c_str());
    return written.error();
  }
  return fs::path(name);
}

Status put_staged_program(const fs::path& staged, const fs::path& program) {
  struct stat info {};
  int err = 0;
  if (::stat(program.c_str(), &info) != 0 || ::chmod(staged.c_str(), info.st_mode & 07777) != 0 ||
      ::rename(staged.c_str(), program.c_str()) != 0) {
    err = errno;
  }
  if (err == 0) return {};
  ::unlink(staged.c_str());
  return Error{"cannot replace " + path_text(program) + ": " + os_error_text(err)};
}

std::int64_t current_process_id() { return ::getpid(); }

bool process_running(std::int64_t pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

Status restart_process(const fs::path& program, const std::vector<std::string>& args) {
  // The new program must not inherit this one's sockets and locks (a listening port, the
  // single-instance guard), or it would find them taken by itself.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    const auto [end, parse_error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (parse_error == std::errc() && fd > 2) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  std::vector<std::string> argv_text{path_text(program)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return Error{"could not start " + path_text(program) + ": " + os_error_text(errno)};
}

}  // namespace quillon
