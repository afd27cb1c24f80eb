#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/json_text.h"
#include "quillon/result.h"

namespace quillon {

// How much of a repository's traffic the archive holds, and how much it can still lose.
//
// GitHub answers traffic for a moving window of the last kTrafficWindowDays days and leaves
// days without views out of its answer, so a day without a traffic file is not necessarily
// lost. Each successful traffic fetch therefore records the days it covered, per
// repository, in traffic/coverage/{stem}.json:
//   {"repo": "octo/tool", "covered": [{"from": "2026-01-01", "to": "2026-03-14"}, …]}
// with the ranges sorted, merged and disjoint. A day is missing when it lies between the
// repository's first and last archived day, has no file and no fetch covered it.

inline constexpr const char* kCoverageDir = "coverage";  // inside the traffic folder
inline constexpr std::int32_t kTrafficWindowDays = 14;
// A repository is at risk when its first unsaved day leaves the window within this many days.
inline constexpr std::int64_t kAtRiskDays = 4;

// Days as day numbers (days since 1970-01-01), both ends included.
struct DayRange {
  std::int32_t from = 0;
  std::int32_t to = 0;
  bool operator==(const DayRange&) const = default;
};

// The days a fetch on the UTC day `today` covers: GitHub's window, today included.
DayRange traffic_window(std::int64_t today);

// Adds `range` to the repository's coverage record, merging it with what is there; written
// atomically. A record that cannot be decoded is set aside as "{stem}.json.bad" first, so
// that the new one does not silently replace it.
Status record_traffic_coverage(const std::filesystem::path& dir, std::string_view repo,
                               DayRange range);

// Adds ranges covered elsewhere (a restored backup) to the repository's coverage record. Unlike
// record_traffic_coverage it is no fetch of this folder's: a refusal note stays.
Status merge_traffic_coverage(const std::filesystem::path& dir, std::string_view repo,
                              const std::vector<DayRange>& ranges);

// Notes in the repository's coverage record that GitHub refused its traffic on `day` (no push
// access), keeping the covered ranges: {"repo", "covered", "noTrafficAccess": "YYYY-MM-DD"}.
// The next record_traffic_coverage, a fetch that was let in, drops the note again.
Status record_no_traffic_access(const std::filesystem::path& dir, std::string_view repo,
                                std::int64_t day);

// The repositories whose coverage record notes a refusal, each with the day of its note.
std::map<std::string, std::int32_t> load_no_traffic_access(const std::filesystem::path& dir);

// What the coverage records say, read in one pass: each repository's covered ranges and the
// refusal notes (as load_traffic_coverage and load_no_traffic_access give them).
struct CoverageRecords {
  std::map<std::string, std::vector<DayRange>> covered;
  std::map<std::string, std::int32_t> no_traffic_access;
};
CoverageRecords load_coverage_records(const std::filesystem::path& dir);

// One coverage record's repository and its covered ranges (sorted and merged), or why the
// text is not a coverage record.
struct TrafficCoverage {
  std::string repo;
  std::vector<DayRange> covered;
};
Result<TrafficCoverage> decode_traffic_coverage(std::string_view text);

// Every repository's covered ranges by name. Never fails: unreadable records are left out.
std::map<std::string, std::vector<DayRange>> load_traffic_coverage(
    const std::filesystem::path& dir);

struct ArchiveEntry {
  std::string repo;
  std::int32_t first_day = 0;  // oldest day with a traffic file
  std::int32_t last_day = 0;   // newest day with a traffic file
  std::uint64_t days_kept = 0;
  std::vector<DayRange> missing;  // lost days between first_day and last_day
  std::uint64_t missing_days = 0;
  std::int64_t days_until_loss = 0;
  bool at_risk = false;
  // The day GitHub last refused the repository's traffic: no fetch can save its days, so it
  // is never at risk.
  std::optional<std::int32_t> no_traffic_access;
};

// The archive of each repository in `kept` (name → its days with a traffic file, ascending
// and unique; repositories without days are left out), given what fetches covered, on the
// UTC day `today`. The newest saved day is the later of the last file and the end of the
// covered ranges, so that a quiet repository whose fetches succeed is never at risk, nor is
// one whose traffic GitHub refuses (`no_access`, repository → the day of the note).
// Sorted: at risk first, then those with traffic access, then fewest days left, then name.
std::vector<ArchiveEntry> archive_entries(
    const std::map<std::string, std::vector<std::int32_t>>& kept,
    const std::map<std::string, std::vector<DayRange>>& covered, std::int64_t today,
    const std::map<std::string, std::int32_t>& no_access = {});

// How many lost ranges of a repository an archive entry names. The page's table lists the
// newest kShownMissingRanges in a tooltip and counts the earlier ones, so the page's document
// keeps those and the number left out as `missingRangesMore` (written only when above 0): a
// folder whose fetches skipped a day here and there for years would otherwise carry
// thousands of ranges per repository in every document.
inline constexpr std::size_t kAllMissingRanges = static_cast<std::size_t>(-1);
inline constexpr std::size_t kShownMissingRanges = 8;

// The document's `archive` list: one object per entry, keys in ascending order;
// `noTrafficAccess` (the day of the note) only for a repository GitHub refuses; at most
// `ranges` of the newest `missingRanges`, with `missingRangesMore` counting the others.
Json archive_json(const std::vector<ArchiveEntry>& entries, std::size_t ranges = kAllMissingRanges);
// One entry of that list.
Json archive_entry_json(const ArchiveEntry& entry, std::size_t ranges = kAllMissingRanges);

// Health rows of kind "traffic_at_risk" for the entries at risk, shaped like the stored
// issue rows.
std::vector<Json> archive_issues(const std::vector<ArchiveEntry>& entries);

// The archive of the data directory's repositories (those of the newest snapshot) on the
// UTC day of `now_ms`; served from the store's in-memory index where there is one.
std::vector<ArchiveEntry> load_archive_status(const std::filesystem::path& dir,
                                              std::int64_t now_ms);

}  // namespace quillon
