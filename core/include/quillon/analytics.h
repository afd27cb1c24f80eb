#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillon/archive.h"
#include "quillon/clock.h"
#include "quillon/json_text.h"
#include "quillon/records.h"

namespace quillon {

// The stored records as the store's loaders hand them out, for what is computed from them
// directly (export.h).
struct DashboardInputs {
  std::vector<Snapshot> snapshots;       // oldest timestamp first
  Json star_histories = Json::object();  // repository name → StarHistory object
  std::optional<HealthSnapshot> health;
  std::vector<TrafficSnapshot> traffic;  // by date, then repository
  // The days each repository's traffic fetches covered (archive.h).
  std::map<std::string, std::vector<DayRange>> coverage;
  // The repositories whose traffic GitHub refused, with the day of the refusal (archive.h).
  std::map<std::string, std::int32_t> no_traffic_access;
};

enum class JsonLayout { kCompact, kPretty };

// What the document's makers below throw for a "today" whose document would reach outside
// the years 0000 to 9999, which its day texts cannot show in order: only a clock far off
// gets there. The message names the day.
class ClockOutOfRange : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How many contributions of a daily point (`starsDaily`, `downloadsDaily`) a document carries
// by name. The page's chart tooltip lists at most kShownContributions and counts the rest, so
// the page's document keeps those and the number left out as `reposMore` (written only when
// above 0); kAllContributions keeps every one, as `quillon dashboard` prints them.
inline constexpr std::size_t kAllContributions = static_cast<std::size_t>(-1);
inline constexpr std::size_t kShownContributions = 8;

// The dashboard document of the data directory's current files as JSON text, with the
// members of the object `extra` added at the top level (replacing a document member of the
// same name), as to_compact / to_pretty write it. The document for `range` (a number of days
// or the text "all"): metrics, series (with the traffic archive's coverage), repository rows,
// health (with a row for each repository whose archive is at risk) and meta; when the newest
// snapshot's repositories have two owners or more, also `owners`: each owner's metrics and
// series, every series a list of values, one per point of the document's series of the same
// name (owner_figures.h). `now_ms` decides what "today" is; empty data gives zeros and empty
// lists. Served from the store's in-memory index, which reads only the files that changed
// since the last request, or where none is kept from the files read once; safe to call from
// any thread. `contributions` caps each daily point's contribution list (`repos`, largest
// change first) to its first entries and notes how many were cut as `reposMore`.
// Throws ClockOutOfRange (above).
std::string dashboard_text(const std::filesystem::path& dir, const Json& range, std::int64_t now_ms,
                           JsonLayout layout = JsonLayout::kCompact,
                           const Json& extra = Json::object(),
                           std::size_t contributions = kAllContributions);
// Writes the whole document (as dashboard_text with `layout` and no extra members) to `out`
// while it is made, a piece at a time, without keeping it: for a one-off reader such as the
// command line, for which a large document would otherwise be in memory twice over.
void write_dashboard(const std::filesystem::path& dir, const Json& range, std::int64_t now_ms,
                     JsonLayout layout, std::ostream& out);

}  // namespace quillon
