#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "quillon/analytics.h"
#include "quillon/archive.h"
#include "quillon/json_text.h"

namespace quillon {

// The dashboard document for `range` (a number of days or the text "all") computed straight
// from the records, with every day compared as its text: the oracle that dashboard_text is
// held against. Pure: reads no file and keeps no state; `now_ms` decides what "today" is.
// Never fails; empty inputs give zeros and empty lists.
Json compute_dashboard(const DashboardInputs& inputs, const Json& range, std::int64_t now_ms);

// The traffic archive of the newest snapshot's repositories on the UTC day of `now_ms`, as
// the document's `series.traffic.archive` lists it. Pure.
std::vector<ArchiveEntry> archive_of(const DashboardInputs& inputs, std::int64_t now_ms);

// Loads what the dashboard needs from the data directory with the store's loaders: every
// snapshot, the star histories of the newest snapshot's repositories, the health file and
// the traffic archive.
DashboardInputs load_dashboard_inputs(const std::filesystem::path& dir);

// Cuts every daily point's `repos` of `document` to its first `cap` entries and notes how many
// were cut as `reposMore`, as dashboard_text's `contributions` does.
void cap_contributions(Json& document, std::size_t cap);

// Cuts every entry of the document's traffic archive to its newest `cap` lost ranges and
// notes how many were cut as `missingRangesMore` (archive_json's `ranges`).
void cap_missing_ranges(Json& document, std::size_t cap);

}  // namespace quillon
