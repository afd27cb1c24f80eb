#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quillon/records.h"
#include "quillon/result.h"

namespace quillon {

// Writes one repository's traffic for one day to traffic/{stem}--{date}.json, replacing
// that day's earlier file. Nothing in the archive is ever deleted.
Status save_traffic_day(const std::filesystem::path& dir, const TrafficSnapshot& day);

// Every decodable traffic record, ordered by date, then repository (stable).
std::vector<TrafficSnapshot> load_traffic(const std::filesystem::path& dir);

// Part of the archive, in load_traffic's order: each repository's days from its day number in
// `from_day` on (the repository's full name as key), and the newest decodable record of every
// repository whatever its day. The file names carry the day, so the older files are never
// read; files whose names do not (the store writes none) are read as load_traffic would.
std::vector<TrafficSnapshot> load_recent_traffic(
    const std::filesystem::path& dir, const std::map<std::string, std::int64_t>& from_day);

}  // namespace quillon
