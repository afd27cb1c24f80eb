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

// The time limit of one stargazer or star-history page request, in seconds.
inline constexpr unsigned kStarPageTimeoutSecs = 60;
// Stargazers per page; a page this full means there may be another.
inline constexpr std::size_t kStarsPerPage = 100;
// Pauses between two requests for one repository and between two repositories.
inline constexpr std::int64_t kStarPagePauseMs = 150;
inline constexpr std::int64_t kStarRepoPauseMs = 200;

// GitHub's star-history endpoint answers weeks of daily counts, this many weeks a page at
// most, and follows its pages this deep at most; it is reached only with this API version.
inline constexpr std::size_t kStarHistoryWeeksPerPage = 30;
inline constexpr std::uint32_t kStarHistoryMaxPages = 100;
inline constexpr const char* kStarHistoryApiVersion = "X-GitHub-Api-Version: 2026-03-10";

// Counts the stars given per UTC day for each repository in `repos` (full names, in the
// order given) and saves one star-history record per repository into `dir`, replacing its
// earlier one. Progress goes to `sink` as "fetch:progress" events with phase "stars" and
// `started_at`.
//
// Each repository is read first from GitHub's star history (weeks of daily counts, pages
// followed through their Link headers; days after today by `clock` are left out). Where the
// host has no star history for it (HTTP 404, as GitHub Enterprise Server answers, or 422),
// the stargazer list is read page by page instead. Both give the same record for the same
// stars.
//
// A failed page ends the whole collection with gh's message, odd output with a message
// naming the repository, and a failed save with the store's; repositories saved before stay
// saved. Exceptions, after which the collection goes on: GitHub's cap on how deep the
// stargazer list may be paged (HTTP 422 after 400 pages) keeps the stars counted up to the
// cap, and a stargazer list refused for want of access (HTTP 403) leaves the repository
// without new history, its earlier record untouched.
//
// Blocks for the pauses through `sleeper`; runs on the caller's thread.
Status collect_star_history(GhRunner& gh, const std::vector<std::string>& repos,
                            std::int64_t started_at, const std::filesystem::path& dir,
                            EventSink& sink, Sleeper& sleeper = real_sleeper(),
                            const Clock& clock = system_clock());

}  // namespace quillon
