#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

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
};

// The dashboard document for `range` (a number of days or the text "all"): metrics,
// series, repository rows, health and meta. Pure: reads no file and keeps no state;
// `now_ms` decides what "today" is. Never fails; empty inputs give zeros and empty lists.
Json compute_dashboard(const DashboardInputs& inputs, const Json& range, std::int64_t now_ms);

// Loads what the dashboard needs from the data directory: every snapshot, the star
// histories of the newest snapshot's repositories, the health file and the traffic archive.
DashboardInputs load_dashboard_inputs(const std::filesystem::path& dir);

}  // namespace quillon
