#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quillon/result.h"

namespace quillon {

// Reads a whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `content` so that readers see either the old file or the new one,
// never a part: the bytes go to a temporary file in the same folder, are flushed to disk
// and renamed over the target. On failure the old file is untouched.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content);
// The same, with the new file given exactly `permissions` (a program that replaces another
// keeps being executable).
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::filesystem::perms permissions);

// Creates a folder and its parents; failures are left for the next read or write to report.
void ensure_dir(const std::filesystem::path& path);

// The text of errno, as the operating system words it.
std::string os_error_text(int error_number);

}  // namespace quillon
