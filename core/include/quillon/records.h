#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/json_text.h"
#include "quillon/result.h"

namespace quillon {

// The records the store keeps. Each one encodes to the pretty text with its members in
// a fixed order, optional members written as null, and decodes strictly: a missing
// required member, a wrong kind or a repeated key fails the whole record. Unknown keys
// are dropped, except in TimingEntry.

struct Totals {
  std::uint64_t stars = 0;
  std::uint64_t downloads = 0;
  bool operator==(const Totals&) const = default;
};

struct RepoTotals {
  std::string name;
  std::uint64_t stars = 0;
  std::uint64_t downloads = 0;
  std::optional<std::uint64_t> npm_downloads;
  std::optional<std::uint64_t> pypi_downloads;
  std::optional<std::uint64_t> crate_downloads;
  bool operator==(const RepoTotals&) const = default;
};

struct Snapshot {
  std::int64_t timestamp = 0;
  std::string date;
  std::vector<RepoTotals> repos;
  Totals totals;
  bool operator==(const Snapshot&) const = default;
};

struct StarHistory {
  std::string repo;
  std::int64_t fetched_at = 0;
  Json daily = Json::object();  // day → stars gained that day
  std::uint64_t total_stars = 0;
  bool operator==(const StarHistory&) const = default;
};

struct ReferrerEntry {
  std::string referrer;
  std::uint64_t count = 0;
  std::uint64_t uniques = 0;
  bool operator==(const ReferrerEntry&) const = default;
};

struct PathEntry {
  std::string path;
  std::uint64_t count = 0;
  std::uint64_t uniques = 0;
  bool operator==(const PathEntry&) const = default;
};

struct TrafficSnapshot {
  std::string repo;
  std::string date;
  std::int64_t timestamp = 0;
  std::uint64_t views = 0;
  std::uint64_t unique_views = 0;
  std::uint64_t clones = 0;
  std::uint64_t unique_clones = 0;
  std::vector<ReferrerEntry> referrers;
  std::vector<PathEntry> paths;
  bool operator==(const TrafficSnapshot&) const = default;
};

struct ReleaseInfo {
  std::string tag;
  std::optional<std::string> name;
  std::optional<std::string> published_at;
  bool draft = false;
  bool prerelease = false;
  std::optional<std::string> url;
  std::uint64_t asset_count = 0;
  std::uint64_t downloads = 0;
  bool operator==(const ReleaseInfo&) const = default;
};

struct WorkflowRunInfo {
  std::uint64_t id = 0;
  std::string name;
  std::string status;
  std::optional<std::string> conclusion;
  std::optional<std::string> branch;
  std::optional<std::string> created_at;
  std::optional<std::string> url;
  std::optional<std::string> event;
  bool operator==(const WorkflowRunInfo&) const = default;
};

struct RepoIssue {
  std::string kind;      // snake_case word such as "ci_failed"
  std::string severity;  // "error", "warn" or "info"
  std::string message;
  bool operator==(const RepoIssue&) const = default;
};

struct RepoHealth {
  std::string name;
  std::uint64_t stars = 0;
  std::uint64_t downloads = 0;
  std::optional<ReleaseInfo> latest_release;
  std::optional<WorkflowRunInfo> latest_run;
  std::vector<WorkflowRunInfo> recent_runs;
  std::vector<RepoIssue> issues;
  bool operator==(const RepoHealth&) const = default;
};

struct HealthSnapshot {
  std::int64_t fetched_at = 0;
  std::vector<RepoHealth> repos;
  std::vector<Json> issues;    // page rows, kept verbatim
  std::vector<Json> builds;    // page rows, kept verbatim
  std::vector<Json> releases;  // page rows, kept verbatim
  bool operator==(const HealthSnapshot&) const = default;
};

struct TimingEntry {
  std::string kind;  // "auth", "fetch", "history" or "traffic"; any text is kept
  std::uint64_t ms = 0;
  std::int64_t at = 0;
  // Further members given by the recorder, kept through decode and encode in their order.
  OrderedJson extra = OrderedJson::object();
  bool operator==(const TimingEntry&) const = default;
};

struct AppSettings {
  std::uint64_t auto_fetch_hours = 24;
  bool star_history_loaded = false;
  bool show_debug_bar = false;
  Json layout = Json{{"tableH", 140}};
  std::string active_view = "analytics";
  std::vector<TimingEntry> timings;
  std::optional<std::int64_t> last_fetch_at;
  std::string repo_visibility = "public";
  bool onboarding_complete = false;
  bool demo_mode = false;
  bool auto_star_history = false;
  // gh calls a fetch makes at once; 1 is one call at a time.
  std::uint64_t fetch_concurrency = 4;
  bool operator==(const AppSettings&) const = default;
};

// Record → JSON value with members in their stored order.
OrderedJson to_json(const Totals& v);
OrderedJson to_json(const RepoTotals& v);
OrderedJson to_json(const Snapshot& v);
OrderedJson to_json(const StarHistory& v);
OrderedJson to_json(const ReferrerEntry& v);
OrderedJson to_json(const PathEntry& v);
OrderedJson to_json(const TrafficSnapshot& v);
OrderedJson to_json(const ReleaseInfo& v);
OrderedJson to_json(const WorkflowRunInfo& v);
OrderedJson to_json(const RepoIssue& v);
OrderedJson to_json(const RepoHealth& v);
OrderedJson to_json(const HealthSnapshot& v);
OrderedJson to_json(const TimingEntry& v);
OrderedJson to_json(const AppSettings& v);

// Record → its pretty text.
template <class Record>
std::string encode(const Record& record) {
  return to_pretty(to_json(record));
}

// Parsed JSON value → record, or the reason it is not one.
Result<Totals> totals_from_json(const OrderedJson& j);
Result<RepoTotals> repo_totals_from_json(const OrderedJson& j);
Result<Snapshot> snapshot_from_json(const OrderedJson& j);
Result<StarHistory> star_history_from_json(const OrderedJson& j);
Result<ReferrerEntry> referrer_from_json(const OrderedJson& j);
Result<PathEntry> path_from_json(const OrderedJson& j);
Result<TrafficSnapshot> traffic_from_json(const OrderedJson& j);
Result<ReleaseInfo> release_from_json(const OrderedJson& j);
Result<WorkflowRunInfo> run_from_json(const OrderedJson& j);
Result<RepoIssue> repo_issue_from_json(const OrderedJson& j);
Result<RepoHealth> repo_health_from_json(const OrderedJson& j);
Result<HealthSnapshot> health_from_json(const OrderedJson& j);
Result<TimingEntry> timing_from_json(const OrderedJson& j);
Result<AppSettings> settings_from_json(const OrderedJson& j);

// Text → record: parse, then decode.
Result<Snapshot> decode_snapshot(std::string_view text);
Result<StarHistory> decode_star_history(std::string_view text);
Result<TrafficSnapshot> decode_traffic(std::string_view text);
Result<HealthSnapshot> decode_health(std::string_view text);
Result<AppSettings> decode_settings(std::string_view text);

// The star history as the generic object handed to the dashboard computation.
Json to_generic_json(const StarHistory& v);

}  // namespace quillon
