#include "quillon/traffic.h"

#include <algorithm>

#include "quillon/files.h"
#include "quillon/store.h"
#include "store_index.h"

namespace quillon {

namespace fs = std::filesystem;

Status save_traffic_day(const fs::path& dir, const TrafficSnapshot& day) {
  ensure_dir(dir / kTrafficDir);
  return write_store_file(dir, kTrafficFolder, file_stem(day.repo) + "--" + day.date + ".json",
                          encode(day));
}

std::vector<TrafficSnapshot> load_traffic(const fs::path& dir) {
  const fs::path folder = dir / kTrafficDir;
  ensure_dir(folder);
  std::vector<TrafficSnapshot> records;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return records;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".json") continue;
    auto content = read_file(it->path());
    if (!content) continue;
    auto record = decode_traffic(*content);
    if (record) records.push_back(std::move(record).value());
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const TrafficSnapshot& a, const TrafficSnapshot& b) {
                     if (a.date != b.date) return a.date < b.date;
                     return a.repo < b.repo;
                   });
  return records;
}

}  // namespace quillon
