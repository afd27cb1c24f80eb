#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quillon/result.h"

namespace quillon {

// Reads a whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `content` so that readers see either the old file or the new one,
// never a part: the bytes go to a temporary file in the same folder, are flushed to disk
// and renamed over the target. On failure the old file is untouched. The temporary file is
// created exclusively, so a link planted in the folder is never written through; on POSIX the
// new file is readable by its owner alone (0600).
Status write_file_atomic(const std::filesystem::path& path, std::string_view content);
// The same, with the new file given exactly `permissions` (a program that replaces another
// keeps being executable).
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::filesystem::perms permissions);

// Creates a folder and its parents; failures are left for the next read or write to report.
// On POSIX the folders created are private to the user (0700); existing ones are left as
// they are.
void ensure_dir(const std::filesystem::path& path);

// ensure_dir for the data folder, which holds traffic, referrers and private repository
// names: on POSIX an existing folder owned by the user (not a link) also loses its group
// and other permissions. Windows: the folder sits in the user's profile, which other users
// cannot read, so it is only created.
void secure_data_dir(const std::filesystem::path& dir);

// Appends `text` to `path`, creating it (0600 on POSIX) when missing, and answers the file's
// size afterwards. Never follows a link at `path`: a link there makes it fail.
Result<std::uint64_t> append_to_file(const std::filesystem::path& path, std::string_view text);

// A path from UTF-8 text, whatever the platform's narrow encoding (Windows reads a narrow
// std::string as the ANSI code page).
inline std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The text of errno, as the operating system words it.
std::string os_error_text(int error_number);

}  // namespace quillon
