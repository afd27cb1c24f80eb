#include "quillon/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// `permissions` nullopt: 0600, the file readable by its owner alone.
Status write_atomically(const fs::path& path, std::string_view content,
                        std::optional<fs::perms> permissions) {
  // Created exclusively under a random name (mkostemp: O_CREAT | O_EXCL, so a link planted in
  // the folder is never followed and never written through); the rename then replaces the
  // target's name itself, not what a link there points to.
  std::string temp = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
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
  if (path.empty()) return;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  if (path.has_parent_path() && path.parent_path() != path) ensure_dir(path.parent_path());
  ::mkdir(path.c_str(), 0700);
}

void secure_data_dir(const fs::path& dir) {
  ensure_dir(dir);
  // Only a folder of our own, and never through a link: a data folder shared on purpose
  // (another owner, or a link to one) is left as it was set up.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) return;
  (void)::chmod(dir.c_str(), info.st_mode & 0700);
}

Result<std::uint64_t> append_to_file(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"could not open " + path.string() + ": " + os_error_text(errno)};
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error{"could not write " + path.string() + ": " + os_error_text(err)};
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  struct stat info {};
  const int stat_result = ::fstat(fd, &info);
  ::close(fd);
  if (stat_result != 0) return std::uint64_t{0};
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace quillon
