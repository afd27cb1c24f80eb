#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quillon/clock.h"
#include "quillon/events.h"
#include "quillon/gh_runner.h"
#include "quillon/result.h"

namespace quillon {

// The time limit of one stargazer page request, in seconds.
inline constexpr unsigned kStarPageTimeoutSecs = 60;
// Stargazers per page; a page this full means there may be another.
inline constexpr std::size_t kStarsPerPage = 100;
// Pauses between two pages of one repository and between two repositories.
inline constexpr std::int64_t kStarPagePauseMs = 150;
inline constexpr std::int64_t kStarRepoPauseMs = 200;

// Reads every stargazer of each repository in `repos` (full names, in the order given) page
// by page, counts the stars given per UTC day and saves one star-history record per
// repository into `dir`, replacing its earlier one. Progress goes to `sink` as
// "fetch:progress" events with phase "stars" and `started_at`.
//
// A failed page ends the whole collection with gh's message, and a failed save with the
// store's; repositories saved before stay saved. The one exception is GitHub's cap on how
// deep the stargazer list may be paged (HTTP 422 after 400 pages): that repository keeps
// the stars counted up to the cap and the collection goes on.
//
// Blocks for the pauses through `sleeper`; runs on the caller's thread.
Status collect_star_history(GhRunner& gh, const std::vector<std::string>& repos,
                            std::int64_t started_at, const std::filesystem::path& dir,
                            EventSink& sink, Sleeper& sleeper = real_sleeper(),
                            const Clock& clock = system_clock());

}  // namespace quillon
