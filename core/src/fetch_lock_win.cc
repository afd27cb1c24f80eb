#include <windows.h>

#include <charconv>
#include <string>

#include "quillon/fetch_lock.h"
#include "quillon/files.h"

namespace quillon {

namespace {

// The lock covers one byte far past the file's end, so that the process id at its start
// stays readable to whoever finds the lock held.
constexpr DWORD kLockedOffsetHigh = 1;

std::optional<std::int64_t> read_pid(HANDLE file) {
  char text[32] = {};
  DWORD n = 0;
  OVERLAPPED at{};
  if (!ReadFile(file, text, sizeof text - 1, &n, &at) || n == 0) return std::nullopt;
  std::int64_t pid = 0;
  const auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

std::string last_error_text(const char* what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.filename().string() + " (error " +
         std::to_string(GetLastError()) + ")";
}

}  // namespace

void FetchLock::release() {
  if (handle_ == kNone) return;
  // Closing the handle lets go of its lock.
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

FetchLockAttempt try_lock_fetch(const std::filesystem::path& dir) {
  FetchLockAttempt attempt;
  ensure_dir(dir);
  const std::filesystem::path path = dir / kFetchLockFile;
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted under the lock's name is opened itself,
  // not followed.
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    attempt.message = last_error_text("could not open", path);
    return attempt;
  }
  OVERLAPPED region{};
  region.OffsetHigh = kLockedOffsetHigh;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &region)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) {
      attempt.outcome = FetchLockAttempt::Outcome::kHeld;
      attempt.holder = read_pid(file);
    } else {
      attempt.message = last_error_text("could not lock", path);
    }
    CloseHandle(file);
    return attempt;
  }
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  if (SetEndOfFile(file)) {
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  }
  attempt.outcome = FetchLockAttempt::Outcome::kAcquired;
  attempt.lock = FetchLock(reinterpret_cast<std::intptr_t>(file));
  return attempt;
}

}  // namespace quillon
