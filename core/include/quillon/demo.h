#pragma once

#include <cstddef>
#include <filesystem>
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
// stay. Only a folder that cannot be listed is an error; a file that cannot be deleted stays.
Status purge_demo_files(const std::filesystem::path& dir);

// purge_demo_files, then deletes the health file (the next fetch writes it again). After a
// listing failure the health file is left as it is.
Status clear_demo_data(const std::filesystem::path& dir);

}  // namespace quillon
