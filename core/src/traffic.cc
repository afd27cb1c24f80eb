/*
 * Keeps an archive of traffic snapshots, one JSON file per repository and day, and loads them
 * sorted by date, then repository. Saving puts the repository's stem and the day into the file
 * name, and the selective load picks files by that name before opening them, so the two must
 * change together. Both loads skip files that cannot be read or decoded, so one bad file leaves
 * the rest usable.
 */
#include "quillon/traffic.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "quillon/dates.h"
#include "quillon/files.h"
#include "quillon/process.h"
#include "quillon/store.h"
#include "store_index.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".json";
constexpr std::string_view kDaySeparator = "--";
constexpr std::size_t kDayLength = 10;  // "YYYY-MM-DD"

// The ".json" entries of the archive folder, in ascending path order; none when it cannot
// be listed.
std::vector<fs::path> archive_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be listed counts as empty, so load_recent_traffic need not create it
  // first.
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == kExtension) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<TrafficSnapshot> read_record(const fs::path& path) {
  auto content = read_file(path);
  if (!content) return std::nullopt;
  auto record = decode_traffic(*content);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

void sort_by_date_then_repo(std::vector<TrafficSnapshot>& records) {
  // Dates compare as text, which is calendar order for YYYY-MM-DD. The stable sort leaves records
  // equal in both keys in the order they were read.
  std::stable_sort(records.begin(), records.end(),
                   [](const TrafficSnapshot& a, const TrafficSnapshot& b) {
                     if (a.date != b.date) return a.date < b.date;
                     return a.repo < b.repo;
                   });
}

// A file's name split as save_traffic_day makes it: "{stem}--{day}.json".
struct NamedDay {
  std::string stem;
  std::int64_t day = 0;
};
std::optional<NamedDay> named_day(const fs::path& path) {
  const std::string name = path_text(path.filename());
  // The tail is 2 + 10 + 5 = 17 characters and is measured from the end, so a stem may itself
  // contain "--". In "a--2024-05-01.json", 18 characters long, the stem ends at index 1; 17 or
  // fewer leave no room for a stem.
  const std::size_t tail = kDaySeparator.size() + kDayLength + kExtension.size();
  if (name.size() <= tail) return std::nullopt;
  const std::size_t at = name.size() - tail;
  if (std::string_view(name).substr(at, kDaySeparator.size()) != kDaySeparator) {
    return std::nullopt;
  }
  const auto day = parse_day(std::string_view(name).substr(at + kDaySeparator.size(), kDayLength));
  if (!day) return std::nullopt;
  return NamedDay{name.substr(0, at), *day};
}

}  // namespace

Status save_traffic_day(const fs::path& dir, const TrafficSnapshot& day) {
  ensure_dir(dir / kTrafficDir);
  return write_store_file(dir, kTrafficFolder, file_stem(day.repo) + "--" + day.date + ".json",
                          encode(day));
}

std::vector<TrafficSnapshot> load_traffic(const fs::path& dir) {
  const fs::path folder = dir / kTrafficDir;
  ensure_dir(folder);
  std::vector<TrafficSnapshot> records;
  for (const fs::path& path : archive_files(folder)) {
    if (auto record = read_record(path)) records.push_back(std::move(*record));
  }
  sort_by_date_then_repo(records);
  return records;
}

std::vector<TrafficSnapshot> load_recent_traffic(
    const fs::path& dir, const std::map<std::string, std::int64_t>& from_day) {
  std::map<std::string, std::int64_t> from_stem;
  for (const auto& [repo, day] : from_day) {
    const auto [it, added] = from_stem.emplace(file_stem(repo), day);
    // When two repositories map to one stem, the earlier start day wins, so neither loses days it
    // asked for.
    if (!added) it->second = std::min(it->second, day);
  }
  std::vector<TrafficSnapshot> records;
  // Each repository's files by day, read newest first below.
  std::map<std::string, std::vector<std::pair<std::int64_t, const fs::path*>>> by_stem;
  // by_stem points into this vector, so it must stay unchanged until the last read.
  const std::vector<fs::path> files = archive_files(dir / kTrafficDir);
  for (const fs::path& path : files) {
    if (auto named = named_day(path)) {
      by_stem[named->stem].emplace_back(named->day, &path);
    } else if (auto record = read_record(path)) {
      records.push_back(std::move(*record));
    }
  }
  for (auto& [stem, days] : by_stem) {
    std::sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a > b; });
    const auto from = from_stem.find(stem);
    bool have_newest = false;
    // With days 105, 102 and 98 and a start of 100, this reads 105 and 102 and stops at 98. With a
    // start of 110, or none for the stem, it reads only 105; if that file is unreadable it tries
    // 102, and so on.
    for (const auto& [day, path] : days) {
      const bool wanted = from != from_stem.end() && day >= from->second;
      if (!wanted && have_newest) break;
      if (auto record = read_record(*path)) {
        records.push_back(std::move(*record));
        have_newest = true;
      }
    }
  }
  sort_by_date_then_repo(records);
  return records;
}

}  // namespace quillon
