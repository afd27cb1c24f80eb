/*
 * Judges the state of repositories and flattens it into JSON rows for issues, builds and releases.
 * evaluate_health derives issues from a latest release and a list of runs; flatten_health takes
 * records that already hold their issues and copies the repository's name and data into each row,
 * so a row can be read alone. Sorting comes after the rows of all repositories are gathered, and
 * the row limits therefore apply to the whole set, not to each repository.
 */
#include "quillon/health.h"

#include <algorithm>
#include <string>

#include "quillon/text.h"

namespace quillon {

namespace {

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool is_one_of(const std::string& value, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return value == w; });
}

// Lower ranks sort first; a severity other than error or warn, such as info, gets 2. The member
// must be a string, as get_ref throws on another type.
int severity_rank(const Json& row) {
  const std::string& severity = row.at("severity").get_ref<const std::string&>();
  if (severity == "error") return 0;
  if (severity == "warn") return 1;
  return 2;
}

// A missing or null member counts as empty text, which sorts last when descending.
std::string text_member(const Json& row, const char* key) {
  const Json& v = row.at(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Values are compared as text, which matches time order only if they share one fixed-width format,
// such as ISO 8601 in UTC. Equal values keep their order, and cutting after the sort drops the
// oldest rows.
void newest_first(std::vector<Json>& rows, const char* key, std::size_t limit) {
  std::stable_sort(rows.begin(), rows.end(), [key](const Json& a, const Json& b) {
    return text_member(a, key) > text_member(b, key);
  });
  if (rows.size() > limit) rows.resize(limit);
}

}  // namespace

// Gives at most one issue about the release and one about the runs.
std::vector<RepoIssue> evaluate_health(const std::optional<ReleaseInfo>& latest_release,
                                       const std::vector<WorkflowRunInfo>& runs) {
  std::vector<RepoIssue> issues;
  if (!latest_release) {
    issues.push_back({"no_release", "warn", "No releases published"});
  } else if (latest_release->draft) {
    issues.push_back(
        {"draft_release", "warn", "Latest release " + latest_release->tag + " is still a draft"});
  } else if (latest_release->asset_count == 0) {
    issues.push_back(
        {"no_assets", "error", "Latest release " + latest_release->tag + " has no assets"});
  }
  if (!runs.empty()) {
    // Only the first run is judged, so the caller must pass the newest one first.
    const WorkflowRunInfo& newest = runs.front();
    const std::string status = ascii_lower(newest.status);
    // A missing conclusion becomes empty text, which matches none of the words below.
    const std::string conclusion = ascii_lower(newest.conclusion.value_or(""));
    // The status goes first: a run still in progress counts as pending whatever its conclusion
    // says. A finished run with another conclusion, such as success, adds no issue.
    if (is_one_of(status, {"queued", "waiting", "pending", "in_progress"})) {
      issues.push_back({"ci_pending", "info", newest.name + " is " + status});
    } else if (is_one_of(conclusion, {"failure", "timed_out", "cancelled", "startup_failure",
                                      "action_required"})) {
      issues.push_back({"ci_failed", "error", newest.name + " ended with " + conclusion});
    }
  }
  return issues;
}

HealthRows flatten_health(const std::vector<RepoHealth>& repos) {
  HealthRows rows;
  for (const RepoHealth& repo : repos) {
    const auto& release = repo.latest_release;
    const auto& run = repo.latest_run;
    // A repository without issues adds no rows here but still adds its builds and release. Each
    // issue row carries both release and run fields, whichever of the two it is about.
    for (const RepoIssue& issue : repo.issues) {
      rows.issues.push_back(Json{
          {"repo", repo.name},
          {"kind", issue.kind},
          {"severity", issue.severity},
          {"message", issue.message},
          {"releaseTag", release ? Json(release->tag) : Json(nullptr)},
          {"releaseUrl", release ? text_or_null(release->url) : Json(nullptr)},
          {"runUrl", run ? text_or_null(run->url) : Json(nullptr)},
          {"runName", run ? Json(run->name) : Json(nullptr)},
          {"runConclusion", run ? text_or_null(run->conclusion) : Json(nullptr)},
          {"runStatus", run ? Json(run->status) : Json(nullptr)},
      });
    }
    for (const WorkflowRunInfo& r : repo.recent_runs) {
      rows.builds.push_back(Json{
          {"repo", repo.name},
          {"id", r.id},
          {"name", r.name},
          {"status", r.status},
          {"conclusion", text_or_null(r.conclusion)},
          {"branch", text_or_null(r.branch)},
          {"createdAt", text_or_null(r.created_at)},
          {"url", text_or_null(r.url)},
          {"event", text_or_null(r.event)},
      });
    }
    if (release) {
      rows.releases.push_back(Json{
          {"repo", repo.name},
          {"tag", release->tag},
          {"name", text_or_null(release->name)},
          {"publishedAt", text_or_null(release->published_at)},
          {"draft", release->draft},
          {"prerelease", release->prerelease},
          {"url", text_or_null(release->url)},
          {"assetCount", release->asset_count},
          {"downloads", release->downloads},
      });
    }
  }
  // Severity first, then repository name: an error in "b" comes before a warning in "a". The
  // stable sort keeps the order of one repository's issues of equal severity.
  std::stable_sort(rows.issues.begin(), rows.issues.end(), [](const Json& a, const Json& b) {
    const int ra = severity_rank(a), rb = severity_rank(b);
    if (ra != rb) return ra < rb;
    return a.at("repo").get_ref<const std::string&>() < b.at("repo").get_ref<const std::string&>();
  });
  // Builds and releases are cut to their limits; issues are all kept.
  newest_first(rows.builds, "createdAt", kMaxBuildRows);
  newest_first(rows.releases, "publishedAt", kMaxReleaseRows);
  return rows;
}

}  // namespace quillon
