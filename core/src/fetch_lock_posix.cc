#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "quillon/fetch_lock.h"
#include "quillon/files.h"

namespace quillon {

namespace {

std::optional<std::int64_t> read_pid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  std::int64_t pid = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

void FetchLock::release() {
  if (handle_ == kNone) return;
  // Closing the only descriptor of the open file lets go of its flock.
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

FetchLockAttempt try_lock_fetch(const std::filesystem::path& dir) {
  FetchLockAttempt attempt;
  ensure_dir(dir);
  const std::filesystem::path path = dir / kFetchLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    attempt.message = "could not open " + path.string() + ": " + os_error_text(errno);
    return attempt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) {
      attempt.outcome = FetchLockAttempt::Outcome::kHeld;
      attempt.holder = read_pid(fd);
    } else {
      attempt.message = "could not lock " + path.string() + ": " + os_error_text(error);
    }
    ::close(fd);
    return attempt;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The process id is only a courtesy for the message of whoever finds the lock held.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  attempt.outcome = FetchLockAttempt::Outcome::kAcquired;
  attempt.lock = FetchLock(fd);
  return attempt;
}

}  // namespace quillon
