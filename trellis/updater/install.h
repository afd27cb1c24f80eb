#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/process.h"
#include "quillon/result.h"

namespace quillon {

// The folder of `program` can take a new file beside it (so that the program can be replaced
// by a rename); otherwise an error that says why and what to do instead.
Status check_replaceable(const std::filesystem::path& program);

// Replaces `program` with `content` in one step (a new file in the same folder, renamed over
// it) with the permissions of the file it replaces, so that the running process keeps its
// old file and the next start finds the new one whole. The caller has checked the content.
Status replace_program(const std::filesystem::path& program, std::string_view content);

// Ends this process and runs `program` with `args` in its place; returns only on failure.
Status restart_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// How an installer of `kind` ("msi", "nsis" or empty for a plain installer program) saved at
// `installer` is started in `mode` ("passive", "basicUi" or "quiet").
ProcessRequest installer_command(std::string_view kind, std::string_view mode,
                                 const std::filesystem::path& installer);

}  // namespace quillon
