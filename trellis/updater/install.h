#pragma once

#include <cstdint>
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

// Writes `content` to a new file beside `program`, created exclusively under a random name and
// executable by its owner alone (0700), so that it can be tried before it replaces the program.
// The caller renames it into place (put_staged_program) or removes it.
Result<std::filesystem::path> stage_program(const std::filesystem::path& program,
                                            std::string_view content);

// Renames `staged` over `program` in one step, with the permissions of the file it replaces, so
// that the running process keeps its old file and the next start finds the new one whole. On
// failure `staged` is removed and `program` is untouched.
Status put_staged_program(const std::filesystem::path& staged,
                          const std::filesystem::path& program);

// This process's id, and whether the process with that id still runs.
std::int64_t current_process_id();
bool process_running(std::int64_t pid);

// Ends this process and runs `program` with `args` in its place; returns only on failure.
Status restart_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// How an installer of `kind` ("msi", "nsis" or empty for a plain installer program) saved at
// `installer` is started in `mode` ("passive", "basicUi" or "quiet").
ProcessRequest installer_command(std::string_view kind, std::string_view mode,
                                 const std::filesystem::path& installer);

}  // namespace quillon
