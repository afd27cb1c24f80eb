#include "quillon/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace quillon {

namespace fs = std::filesystem;

std::string os_error_text(int error_number) { return std::strerror(error_number); }

Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"could not open " + path.string() + ": " + os_error_text(errno)};
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error{"could not read " + path.string() + ": " + os_error_text(err)};
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

namespace {

// `permissions` nullopt: the usual 0644, narrowed by the process's file-creation mask.
Status write_atomically(const fs::path& path, std::string_view content,
                        std::optional<fs::perms> permissions) {
  // A name unique to this process and call, so that two writers of the same file never
  // share a temporary file; the last rename wins.
  static std::atomic<unsigned> sequence{0};
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(sequence.fetch_add(1));

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error{"could not write " + path.string() + ": " + os_error_text(errno)};
  auto fail = [&](int err) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return Error{"could not write " + path.string() + ": " + os_error_text(err)};
  };
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (permissions && ::fchmod(fd, static_cast<mode_t>(*permissions)) != 0) return fail(errno);
  if (::fdatasync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error{"could not write " + path.string() + ": " + os_error_text(err)};
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error{"could not replace " + path.string() + ": " + os_error_text(err)};
  }
  return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view content) {
  return write_atomically(path, content, std::nullopt);
}

Status write_file_atomic(const fs::path& path, std::string_view content, fs::perms permissions) {
  return write_atomically(path, content, permissions);
}

void ensure_dir(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
}

}  // namespace quillon
