#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "quillon/clock.h"
#include "quillon/gh_runner.h"
#include "quillon/records.h"
#include "quillon/result.h"

namespace quillon {

// The time limit of each of the four traffic requests, in seconds.
inline constexpr unsigned kTrafficTimeoutSecs = 30;

// Asks gh for the repository's current traffic (views, clones, popular referrers and paths)
// and returns one record per day GitHub reported, oldest first. Every record shares one
// timestamp taken from `clock`; only the newest day carries the referrer and path lists.
// Never fails: refused requests and unreadable output simply leave counts at zero or give
// no records. When both the views and the clones request fail, the referrer and path
// requests are not made.
std::vector<TrafficSnapshot> fetch_traffic(GhRunner& gh, std::string_view repo,
                                           const Clock& clock = system_clock());

// The Health issue kind of a repository whose traffic GitHub refused.
inline constexpr const char* kNoTrafficAccessKind = "no_traffic_access";

// Whether GitHub let the user see a repository's traffic.
enum class TrafficAccess { kGranted, kRefused };

// fetch_traffic into the archive of `dir`, one file per day in date order. Stops at the
// first day that cannot be saved and returns that failure; days saved before it stay.
// When both day lists came back whole and every day was saved, records GitHub's window as
// covered (archive.h), so that days it left out count as days without traffic. When GitHub
// refuses both day lists with HTTP 403 (traffic needs push access), the coverage record
// notes the refusal instead and kRefused comes back: not a failure.
Result<TrafficAccess> collect_traffic(GhRunner& gh, const std::filesystem::path& dir,
                                      std::string_view repo, const Clock& clock = system_clock());

}  // namespace quillon
