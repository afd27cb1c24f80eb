// The page's form of the dashboard document: each daily point names only the contributions
// its tooltip can show and counts the rest.

#include <iterator>

#include "quillon/analytics.h"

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

}  // namespace quillon
