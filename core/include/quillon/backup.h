#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/clock.h"
#include "quillon/result.h"

namespace quillon {

// A backup is one .tar.gz holding the data folder's records under their own relative names:
//   quillon-backup.json          first: {"format": 1, "createdAt": ms, "files": N}
//   quillon-settings.json        the settings, less the keys that belong to one machine
//   health-latest.json
//   snapshots/{day}.json
//   star-history/{name}.json
//   traffic/{name}.json
//   traffic/coverage/{name}.json
// Nothing else is written, and a restore takes nothing else: every member must be a plain
// file under one of those names whose content decodes as its record, or the whole backup is
// refused before anything is written. The log, the fetch lock and files that are not records
// stay behind.
//
// Neither operation takes the data folder's fetch lock: the caller holds it, so that no fetch
// writes while a backup reads or a restore writes.

inline constexpr const char* kBackupManifest = "quillon-backup.json";
inline constexpr int kBackupFormat = 1;

// Settings keys that describe one machine rather than the archive: where the window stood,
// whether the program starts at login (registered with that machine's session) and the day
// that machine last warned about traffic at risk. A backup leaves them out; a restore keeps
// the target's own.
inline constexpr std::array<std::string_view, 3> kMachineSettingsKeys = {
    "windowBounds", "startMinimised", "archiveWarnedOn"};

// What a restore accepts, so that a hostile or broken file cannot fill the disk or memory.
inline constexpr std::uint64_t kBackupMaxMemberBytes = 64ull << 20;
inline constexpr std::uint64_t kBackupMaxTotalBytes = 2ull << 30;
inline constexpr std::size_t kBackupMaxMembers = 4'000'000;

struct BackupSummary {
  std::size_t files = 0;              // records in the backup
  std::uint64_t bytes = 0;            // size of the written file
  std::vector<std::string> left_out;  // "snapshots/x.json: why", files that are not records
};

// Reads each record of `dir` once, whole, and writes them all to `file` atomically (the old
// file, if any, stays until the new one is complete; readable by the owner alone). Fails
// when the data folder cannot be listed or `file` cannot be written.
Result<BackupSummary> write_backup(const std::filesystem::path& dir,
                                   const std::filesystem::path& file,
                                   const Clock& clock = system_clock());

struct RestoreReport {
  std::size_t written = 0;    // files created (or, for coverage, widened)
  std::size_t unchanged = 0;  // already there with the same content
  // Records already in the folder with other content, kept as they are: "snapshots/{day}.json".
  std::vector<std::string> conflicts;
  std::size_t settings_keys = 0;  // settings keys taken from the backup
};

// Whether the data folder holds any record (a snapshot, star history, traffic day, coverage
// record or health file); a settings file, logs and empty folders alone do not count.
bool data_folder_has_records(const std::filesystem::path& dir);

// Brings the backup `file` into `dir`. The whole file is read and checked first; a corrupt
// or foreign file changes nothing. Without `merge`, a folder that holds records is refused.
// With `merge`, no record of the folder is replaced: a member whose file exists with other
// content is listed as a conflict and left out, coverage records are widened to take in the
// backup's covered days, and settings keys the folder lacks are added. The settings of a
// restore into an empty folder replace the file's keys, except the machine's own keys.
// `before_writing` runs once the backup has passed its checks and before the folder is
// looked at or touched (the caller takes the fetch lock there); its error ends the restore.
Result<RestoreReport> restore_backup(const std::filesystem::path& dir,
                                     const std::filesystem::path& file, bool merge,
                                     const std::function<Status()>& before_writing = {});

}  // namespace quillon
