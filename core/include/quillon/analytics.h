#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quillon/archive.h"
#include "quillon/clock.h"
#include "quillon/json_text.h"
#include "quillon/records.h"

namespace quillon {

// Everything the dashboard is computed from, as the store hands it out.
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

// The dashboard document for `range` (a number of days or the text "all"): metrics,
// series (with the traffic archive's coverage), repository rows, health (with a row for each
// repository whose archive is at risk) and meta; when the newest snapshot's repositories have
// two owners or more, also `owners`: each owner's metrics and series, every series a list of
// values, one per point of the document's series of the same name (owner_figures.h). Pure:
// reads no file and keeps no state; `now_ms` decides what "today" is. Never fails; empty
// inputs give zeros and empty lists.
Json compute_dashboard(const DashboardInputs& inputs, const Json& range, std::int64_t now_ms);

// The traffic archive of the newest snapshot's repositories on the UTC day of `now_ms`, as
// the document's `series.traffic.archive` lists it. Pure.
std::vector<ArchiveEntry> archive_of(const DashboardInputs& inputs, std::int64_t now_ms);

// Loads what the dashboard needs from the data directory: every snapshot, the star
// histories of the newest snapshot's repositories, the health file and the traffic archive.
DashboardInputs load_dashboard_inputs(const std::filesystem::path& dir);

enum class JsonLayout { kCompact, kPretty };

// How many contributions of a daily point (`starsDaily`, `downloadsDaily`) a document carries
// by name. The page's chart tooltip lists at most kShownContributions and counts the rest, so
// the page's document keeps those and the number left out as `reposMore` (written only when
// above 0); kAllContributions keeps every one, as `quillon dashboard` prints them.
inline constexpr std::size_t kAllContributions = static_cast<std::size_t>(-1);
inline constexpr std::size_t kShownContributions = 8;

// Cuts every daily point's `repos` of `document` to its first `cap` entries and notes how many
// were cut as `reposMore`. The entries are in the document's order (largest change first), so
// the cut keeps what the tooltip shows.
void cap_contributions(Json& document, std::size_t cap);

// Cuts every entry of the document's traffic archive to its newest `cap` lost ranges and
// notes how many were cut as `missingRangesMore` (archive_json's `ranges`).
void cap_missing_ranges(Json& document, std::size_t cap);

// The dashboard document of the data directory's current files as JSON text, with the
// members of the object `extra` added at the top level (replacing a document member of the
// same name): byte for byte what to_compact / to_pretty writes for
// compute_dashboard(load_dashboard_inputs(dir), range, now_ms) with those members set.
// Served from the store's in-memory index, which reads only the files that changed since
// the last request; safe to call from any thread. `contributions` caps the daily points'
// contribution lists as cap_contributions does.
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
