// The page's form of the dashboard document: each daily point names only the contributions
// its tooltip can show and counts the rest, and each archive entry only its newest lost
// ranges.

#include <iterator>

#include "quillon/analytics.h"
#include "quillon/archive.h"

namespace quillon {

void cap_contributions(Json& document, std::size_t cap) {
  if (cap == kAllContributions || !document.is_object()) return;
  const auto series = document.find("series");
  if (series == document.end() || !series->is_object()) return;
  for (const char* name : {"starsDaily", "downloadsDaily"}) {
    const auto points = series->find(name);
    if (points == series->end() || !points->is_array()) continue;
    for (Json& point : *points) {
      const auto repos = point.find("repos");
      if (repos == point.end() || !repos->is_array() || repos->size() <= cap) continue;
      const std::size_t more = repos->size() - cap;
      auto& list = repos->get_ref<Json::array_t&>();
      list.erase(std::next(list.begin(), static_cast<std::ptrdiff_t>(cap)), list.end());
      point["reposMore"] = more;
    }
  }
}

void cap_missing_ranges(Json& document, std::size_t cap) {
  if (cap == kAllMissingRanges || !document.is_object()) return;
  const auto series = document.find("series");
  if (series == document.end() || !series->is_object()) return;
  const auto traffic = series->find("traffic");
  if (traffic == series->end() || !traffic->is_object()) return;
  const auto archive = traffic->find("archive");
  if (archive == traffic->end() || !archive->is_array()) return;
  for (Json& entry : *archive) {
    const auto ranges = entry.is_object() ? entry.find("missingRanges") : entry.end();
    if (ranges == entry.end() || !ranges->is_array() || ranges->size() <= cap) continue;
    // The oldest go: the tooltip names the newest losses.
    const std::size_t more = ranges->size() - cap;
    auto& list = ranges->get_ref<Json::array_t&>();
    list.erase(list.begin(), std::next(list.begin(), static_cast<std::ptrdiff_t>(more)));
    entry["missingRangesMore"] = more;
  }
}

}  // namespace quillon
