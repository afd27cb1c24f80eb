#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "quillon/json_text.h"
#include "quillon/records.h"

namespace quillon {

// The most build and release rows the Health view lists.
inline constexpr std::size_t kMaxBuildRows = 40;
inline constexpr std::size_t kMaxReleaseRows = 40;

// What needs the owner's attention in one repository: at most one release item ("no_release",
// "draft_release" or "no_assets") followed by at most one item about the newest run
// ("ci_pending" or "ci_failed"). `runs` are newest first.
std::vector<RepoIssue> evaluate_health(const std::optional<ReleaseInfo>& latest_release,
                                       const std::vector<WorkflowRunInfo>& runs);

// The three lists of the Health view. Every row carries all its keys, absent values as null.
struct HealthRows {
  std::vector<Json> issues;    // every issue; errors, then warnings, then the rest; by repo
  std::vector<Json> builds;    // recent runs, newest first, at most kMaxBuildRows
  std::vector<Json> releases;  // latest releases, newest first, at most kMaxReleaseRows
};

HealthRows flatten_health(const std::vector<RepoHealth>& repos);

}  // namespace quillon
