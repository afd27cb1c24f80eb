#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/clock.h"
#include "quillon/json_text.h"
#include "quillon/records.h"
#include "quillon/result.h"

namespace quillon {

// The data directory holds one small JSON file per record:
//   snapshots/{day}.json          one Snapshot per UTC day, the last save of that day
//   star-history/{stem}.json      one StarHistory per repository
//   traffic/{stem}--{day}.json    one TrafficSnapshot per repository and day (traffic.h)
//   health-latest.json            the latest HealthSnapshot
// Every operation takes the directory, works on the files and returns; writes replace
// whole files atomically. Loads never fail: unreadable files are passed over.

inline constexpr const char* kSnapshotsDir = "snapshots";
inline constexpr const char* kStarHistoryDir = "star-history";
inline constexpr const char* kTrafficDir = "traffic";
inline constexpr const char* kHealthFile = "health-latest.json";
inline constexpr const char* kLegacyDir = ".quillon";

// The core's own choice of data directory, used only when the shell cannot name one:
// $APPDATA/quillon when APPDATA is set to valid UTF-8, else ".quillon-data" relative to the
// working directory.
std::filesystem::path core_data_dir();

// A repository's full name with every "/" and "\" replaced by "--".
std::string file_stem(std::string_view repo);

// Saves today's snapshot (UTC), replacing an earlier one of the same day.
Result<Snapshot> save_snapshot(const std::filesystem::path& dir, std::vector<RepoTotals> repos,
                               std::uint64_t total_stars, std::uint64_t total_downloads,
                               const Clock& clock = system_clock());
// Every decodable snapshot, oldest timestamp first (file-name order among equal timestamps).
std::vector<Snapshot> load_snapshots(const std::filesystem::path& dir);
// The snapshots of the `days` newest days, in load_snapshots' order. Only files named by a
// day are taken, newest name first, and no more are read than it takes: one that cannot be
// decoded is passed over for the next older one, as load_snapshots would pass it over.
std::vector<Snapshot> load_recent_snapshots(const std::filesystem::path& dir, std::size_t days);
// The snapshot that load_snapshots would list last, or absent when there is none; served
// from the dashboard's in-memory index (see drop_store_indexes), so it costs no reading of
// unchanged files.
std::optional<Snapshot> load_latest_snapshot(const std::filesystem::path& dir);

Status save_health(const std::filesystem::path& dir, const HealthSnapshot& health);
std::optional<HealthSnapshot> load_health(const std::filesystem::path& dir);

Status save_star_history(const std::filesystem::path& dir, const StarHistory& history);
std::optional<StarHistory> load_star_history(const std::filesystem::path& dir,
                                             std::string_view repo);
// Maps each given name whose history loads to that history as a generic JSON object.
Json load_star_histories(const std::filesystem::path& dir, const std::vector<std::string>& repos);

// The dashboard keeps the decoded records of the data directories it served in memory, kept
// true by change notification and by the saves above (analytics.h, dashboard_text). This
// forgets all of them, so that the next request reads its data directory afresh.
void drop_store_indexes();
// Whether such records are kept at all (they are unless told otherwise; builds without change
// notification keep none). Without them every request reads the files it needs once, as on
// such a build: for tests of that way on any platform. Turning it off drops the kept ones.
void keep_store_indexes(bool keep);

// Copies snapshot, star-history and traffic files from ".quillon" in the working directory
// into the data directory, never replacing a file that is already there. Returns how many
// files it copied.
Result<std::size_t> import_legacy_data(const std::filesystem::path& dir);

}  // namespace quillon
