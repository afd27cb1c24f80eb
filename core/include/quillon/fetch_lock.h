#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillon {

// One fetch at a time per data folder, across processes: a fetch holds an exclusive lock on
// "fetch.lock" in the data folder for its whole run. The operating system lets go of it when
// the holder ends, however it ends, so a crash or a kill never leaves a stale lock. The file
// names the holder's process id, for the message of whoever finds it held.

inline constexpr const char* kFetchLockFile = "fetch.lock";

// A held lock; moving it hands it on, destroying it releases it.
class FetchLock {
 public:
  FetchLock() = default;
  // Takes over a locked descriptor (POSIX) or handle (Windows); for try_lock_fetch.
  explicit FetchLock(std::intptr_t handle) : handle_(handle) {}
  ~FetchLock() { release(); }
  FetchLock(FetchLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FetchLock& operator=(FetchLock&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = other.handle_;
      other.handle_ = kNone;
    }
    return *this;
  }
  FetchLock(const FetchLock&) = delete;
  FetchLock& operator=(const FetchLock&) = delete;

  bool held() const { return handle_ != kNone; }
  void release();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // a file descriptor, or a Windows file handle
};

struct FetchLockAttempt {
  enum class Outcome { kAcquired, kHeld, kFailed };
  Outcome outcome = Outcome::kFailed;
  FetchLock lock;                      // held when kAcquired
  std::optional<std::int64_t> holder;  // kHeld: the holder's process id, when it could be read
  std::string message;                 // kFailed: why the lock file could not be used
};

// Tries once, without waiting; creates the data folder and the lock file when missing. The
// lock file is opened without following a link planted in its place.
FetchLockAttempt try_lock_fetch(const std::filesystem::path& dir);

}  // namespace quillon
