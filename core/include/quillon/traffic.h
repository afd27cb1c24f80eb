#pragma once

#include <filesystem>
#include <vector>

#include "quillon/records.h"
#include "quillon/result.h"

namespace quillon {

// Writes one repository's traffic for one day to traffic/{stem}--{date}.json, replacing
// that day's earlier file. Nothing in the archive is ever deleted.
Status save_traffic_day(const std::filesystem::path& dir, const TrafficSnapshot& day);

// Every decodable traffic record, ordered by date, then repository (stable).
std::vector<TrafficSnapshot> load_traffic(const std::filesystem::path& dir);

}  // namespace quillon
