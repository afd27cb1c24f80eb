// Files on Windows: wide-character paths, and the replacing rename of MoveFileExW.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "quillon/files.h"
#include "quillon/process.h"
#include "quillon/win_text.h"

namespace quillon {

namespace fs = std::filesystem;

std::string os_error_text(int error_number) { return std::strerror(error_number); }

Result<std::string> read_file(const fs::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Error{"could not open " + path_text(path) + ": " + system_message(GetLastError())};
  }
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      const DWORD err = GetLastError();
      CloseHandle(file);
      return Error{"could not read " + path_text(path) + ": " + system_message(err)};
    }
    if (n == 0) break;
    content.append(buffer, n);
  }
  CloseHandle(file);
  return content;
}

namespace {

// Windows has no permission bits beyond read-only; `permissions` only keeps a file writable
// or read-only as asked.
Status write_atomically(const fs::path& path, std::string_view content,
                        std::optional<fs::perms> permissions) {
  // CREATE_NEW fails on any existing name, a planted link included, so nothing already in the
  // folder is ever opened or written through; a name that is taken is passed over for the next.
  static std::atomic<unsigned> sequence{0};
  fs::path temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = path;
    temp += ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(sequence.fetch_add(1)) + "-" + std::to_string(GetTickCount64());
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  const std::string failed = "could not write " + path_text(path) + ": ";
  if (file == INVALID_HANDLE_VALUE) return Error{failed + system_message(GetLastError())};
  auto fail = [&](DWORD err) -> Status {
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    return Error{failed + system_message(err)};
  };
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file, data, chunk, &n, nullptr)) return fail(GetLastError());
    data += n;
    left -= n;
  }
  if (!FlushFileBuffers(file)) return fail(GetLastError());
  CloseHandle(file);
  if (permissions && (*permissions & fs::perms::owner_write) == fs::perms::none) {
    SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_READONLY);
  }
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(temp.c_str());
    return Error{"could not replace " + path_text(path) + ": " + system_message(err)};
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

// The data folder lies in the user's profile (roaming application data), whose access list
// already keeps other users out; nothing to tighten here.
void secure_data_dir(const fs::path& dir) { ensure_dir(dir); }

Result<std::uint64_t> append_to_file(const fs::path& path, std::string_view text) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target; a link is then
  // refused below instead of being appended through.
  HANDLE file = CreateFileW(
      path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Error{"could not open " + path_text(path) + ": " + system_message(GetLastError())};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(file);
    return Error{"could not open " + path_text(path) + ": it is a link"};
  }
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file, data, chunk, &n, nullptr)) {
      const DWORD err = GetLastError();
      CloseHandle(file);
      return Error{"could not write " + path_text(path) + ": " + system_message(err)};
    }
    data += n;
    left -= n;
  }
  LARGE_INTEGER size{};
  const bool sized = GetFileSizeEx(file, &size) != 0;
  CloseHandle(file);
  return sized ? static_cast<std::uint64_t>(size.QuadPart) : std::uint64_t{0};
}

}  // namespace quillon
