#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "quillon/clock.h"

namespace quillon {

// How long the verbs wait for a fetch of another process to let go of the data folder before
// giving up with kFetchBusyStatus: attempts, and the pause between two of them.
inline constexpr int kBackupLockAttempts = 10;
inline constexpr std::int64_t kBackupLockPauseMs = 500;

// `quillon backup FILE`: the data folder's records into one .tar.gz, read under the folder's
// fetch lock so that no fetch writes meanwhile. Files that are not records are named on `err`
// and left out. 0 written, 1 failed (nothing written to FILE), 2 usage, kFetchBusyStatus when
// a fetch held the folder throughout the wait.
int backup_verb(const std::filesystem::path& dir, const std::vector<std::string>& args,
                std::ostream& out, std::ostream& err, Sleeper& sleeper, const Clock& clock);

// `quillon restore FILE [--merge]`: the backup checked whole, then written under the fetch
// lock; conflicts of a merge are listed on `out`. Statuses as for backup_verb; a refused
// backup or a used folder without --merge changes nothing.
int restore_verb(const std::filesystem::path& dir, const std::vector<std::string>& args,
                 std::ostream& out, std::ostream& err, Sleeper& sleeper);

}  // namespace quillon
