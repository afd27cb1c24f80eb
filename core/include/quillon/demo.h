#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "quillon/clock.h"
#include "quillon/records.h"
#include "quillon/result.h"

namespace quillon {

// A sample portfolio for a first look before any real fetch: five repositories of the owner
// "demo-user" with thirty days of snapshots ending today, a star history each and a health
// file with one attention item. Sample data is recognised by that owner alone.

inline constexpr const char* kDemoOwnerPrefix = "demo-user/";

struct DemoSeedCount {
  std::size_t snapshots = 0;
  std::size_t star_histories = 0;
  bool operator==(const DemoSeedCount&) const = default;
};

// Writes the sample: one snapshot for each of the 30 UTC days ending today, five star
// histories, the health file, then today's snapshot once more through save_snapshot.
// Removes nothing. When a day of those thirty already holds a snapshot that is not sample
// data (or a file that cannot be read as one), nothing at all is written and the error names
// the days: sample data never replaces the user's own. A failed snapshot or star-history
// write ends the seeding with its error text (what was written stays); failures of the
// health file and of the final snapshot are not reported. Normally returns (30, 5).
Result<DemoSeedCount> seed_demo_data(const std::filesystem::path& dir,
                                     const Clock& clock = system_clock());

// Whether the newest of `snapshots` (as load_snapshots returns them, oldest first) is sample
// data: its first repository belongs to "demo-user".
bool is_demo_data(const std::vector<Snapshot>& snapshots);

// Deletes every snapshot that holds a "demo-user" repository and every star history of one;
// undecodable snapshots, other files, the traffic archive, the health file and the settings
// stay, and no folder is created. Goes on past a file that cannot be deleted; the error then
// names every such file with its cause, one per line. A folder that cannot be listed ends it
// with that error.
Status purge_demo_files(const std::filesystem::path& dir);

// purge_demo_files, then deletes the health file when it is the sample's (every row it holds
// names a "demo-user" repository: a real fetch's file stays) and drops the settings' demoSource
// mark. Reports every failure as purge_demo_files does. After a listing failure the health
// file and the settings are left as they are.
Status clear_demo_data(const std::filesystem::path& dir);

// Who seeded the sample, kept in the settings file beside the core's keys. A sample seeded by
// the command line ("cli") stays until it is dismissed, cleared or replaced by a real fetch;
// the page's own sample has no mark and lasts until the page is next loaded.
inline constexpr const char* kDemoSourceKey = "demoSource";
inline constexpr const char* kDemoSourceCli = "cli";

// Whether the settings file marks the stored sample as the command line's.
bool demo_kept_until_dismissed(const std::filesystem::path& dir);
// Sets demoSource to `source`, or with nullopt removes it (a file without the key, or no
// file, is then left alone).
Status mark_demo_source(const std::filesystem::path& dir, std::optional<std::string_view> source);

}  // namespace quillon
