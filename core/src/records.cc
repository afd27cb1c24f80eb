/*
 * Converts the record structs to ordered JSON and back. Writing goes through the to_json
 * overloads, which build an object member by member and call each other for nested records.
 * Reading goes through the _from_json functions: each sets up a FieldReader, takes the members in
 * turn, and leaves it to finish to hand back either the record or the reader's error. The decode
 * functions put a JSON parse in front of that. The two directions are tied together only by member
 * names written as literals on both sides, so a renamed member has to change in both.
 */
#include "quillon/records.h"

namespace quillon {

namespace {

// Writes an empty optional as an explicit null, so the key still appears in the object. The test
// is for presence, not for the number held: an optional holding 0 is written as 0.
template <class T>
OrderedJson optional_value(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Starts from an explicit array, because a default-constructed JSON value is null and an empty
// vector has to come out as []. The overload of to_json is picked by element type, so a new record
// type needs its own before it can be listed here.
template <class T>
OrderedJson json_array(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// For rows kept as free-form JSON instead of structs: each is only converted to the ordered type,
// with no member looked at.
OrderedJson json_rows(const std::vector<Json>& rows) {
  OrderedJson out = OrderedJson::array();
  for (const auto& row : rows) out.push_back(to_ordered(row));
  return out;
}

// Decodes every element of a required array member with `decode`; the first bad element
// fails the reader.
template <class T, class Decode>
std::vector<T> read_array(FieldReader& r, const char* key, Decode decode) {
  std::vector<T> out;
  // The empty vector returned for a null pointer carries no error of its own; finish judges the
  // record by the reader's state alone.
  const OrderedJson* items = r.array(key);
  if (items == nullptr) return out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto decoded = decode(item);
    if (!decoded) {
      // Each level puts its own key in front of the message from below. For a bad run inside a
      // health snapshot, the repository's reader adds "recentRuns: " and the snapshot's reader
      // then adds "repos: ".
      r.fail(std::string(key) + ": " + decoded.message());
      return out;
    }
    out.push_back(std::move(decoded).value());
  }
  return out;
}

// Counterpart of json_rows. Elements are converted without being decoded, so a row of whatever
// JSON kind is accepted and no single row can fail the reader.
std::vector<Json> read_rows(FieldReader& r, const char* key) {
  std::vector<Json> out;
  const OrderedJson* items = r.array(key);
  if (items == nullptr) return out;
  out.reserve(items->size());
  for (const auto& item : *items) out.push_back(to_generic(item));
  return out;
}

// A nested optional record: missing or null is absent, anything else must decode.
template <class T, class Decode>
std::optional<T> read_optional_record(FieldReader& r, const char* key, Decode decode) {
  const OrderedJson* v = r.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto decoded = decode(*v);
  if (!decoded) {
    // The failure has to be put in the reader, since the nullopt returned next looks just like an
    // absent record.
    r.fail(std::string(key) + ": " + decoded.message());
    return std::nullopt;
  }
  return std::move(decoded).value();
}

// Has to be the last step of a decoder. Fields are read one after another with no check in
// between, so after a failure the value may be half filled; this is where it is dropped in favour
// of the error.
template <class T>
Result<T> finish(FieldReader& r, T value) {
  if (!r.ok()) return r.error();
  return value;
}

// T appears only in the return type, so callers must name it. A parse error and a decoding error
// both come back through the same Result, and the decoder does not run unless the text parsed.
template <class T, class Decode>
Result<T> decode_text(std::string_view text, Decode decode) {
  auto parsed = parse_json(text);
  if (!parsed) return parsed.error();
  return decode(*parsed);
}

}  // namespace

OrderedJson to_json(const Totals& v) {
  OrderedJson j = OrderedJson::object();
  j["stars"] = v.stars;
  j["downloads"] = v.downloads;
  return j;
}

OrderedJson to_json(const RepoTotals& v) {
  OrderedJson j = OrderedJson::object();
  j["name"] = v.name;
  j["stars"] = v.stars;
  j["downloads"] = v.downloads;
  j["npmDownloads"] = optional_value(v.npm_downloads);
  j["pypiDownloads"] = optional_value(v.pypi_downloads);
  j["crateDownloads"] = optional_value(v.crate_downloads);
  return j;
}

OrderedJson to_json(const Snapshot& v) {
  OrderedJson j = OrderedJson::object();
  j["timestamp"] = v.timestamp;
  j["date"] = v.date;
  j["repos"] = json_array(v.repos);
  j["totals"] = to_json(v.totals);
  return j;
}

OrderedJson to_json(const StarHistory& v) {
  OrderedJson j = OrderedJson::object();
  j["repo"] = v.repo;
  j["fetchedAt"] = v.fetched_at;
  // The daily data is free-form JSON here, converted as a whole; star_history_from_json likewise
  // takes it back without decoding its contents.
  j["daily"] = to_ordered(v.daily);
  j["totalStars"] = v.total_stars;
  return j;
}

OrderedJson to_json(const ReferrerEntry& v) {
  OrderedJson j = OrderedJson::object();
  j["referrer"] = v.referrer;
  j["count"] = v.count;
  j["uniques"] = v.uniques;
  return j;
}

OrderedJson to_json(const PathEntry& v) {
  OrderedJson j = OrderedJson::object();
  j["path"] = v.path;
  j["count"] = v.count;
  j["uniques"] = v.uniques;
  return j;
}

OrderedJson to_json(const TrafficSnapshot& v) {
  OrderedJson j = OrderedJson::object();
  j["repo"] = v.repo;
  j["date"] = v.date;
  j["timestamp"] = v.timestamp;
  j["views"] = v.views;
  j["uniqueViews"] = v.unique_views;
  j["clones"] = v.clones;
  j["uniqueClones"] = v.unique_clones;
  j["referrers"] = json_array(v.referrers);
  j["paths"] = json_array(v.paths);
  return j;
}

OrderedJson to_json(const ReleaseInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["tag"] = v.tag;
  j["name"] = optional_value(v.name);
  j["publishedAt"] = optional_value(v.published_at);
  j["draft"] = v.draft;
  j["prerelease"] = v.prerelease;
  j["url"] = optional_value(v.url);
  j["assetCount"] = v.asset_count;
  j["downloads"] = v.downloads;
  return j;
}

OrderedJson to_json(const WorkflowRunInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["status"] = v.status;
  j["conclusion"] = optional_value(v.conclusion);
  j["branch"] = optional_value(v.branch);
  j["createdAt"] = optional_value(v.created_at);
  j["url"] = optional_value(v.url);
  j["event"] = optional_value(v.event);
  return j;
}

OrderedJson to_json(const RepoIssue& v) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = v.kind;
  j["severity"] = v.severity;
  j["message"] = v.message;
  return j;
}

OrderedJson to_json(const RepoHealth& v) {
  OrderedJson j = OrderedJson::object();
  j["name"] = v.name;
  j["stars"] = v.stars;
  j["downloads"] = v.downloads;
  // optional_value converts the held value directly, which does not suit a nested record, so these
  // two call to_json themselves. Absence is still written as null, which read_optional_record
  // takes as absent.
  j["latestRelease"] = v.latest_release ? to_json(*v.latest_release) : OrderedJson(nullptr);
  j["latestRun"] = v.latest_run ? to_json(*v.latest_run) : OrderedJson(nullptr);
  j["recentRuns"] = json_array(v.recent_runs);
  j["issues"] = json_array(v.issues);
  return j;
}

OrderedJson to_json(const HealthSnapshot& v) {
  OrderedJson j = OrderedJson::object();
  j["fetchedAt"] = v.fetched_at;
  j["repos"] = json_array(v.repos);
  // These three lists hold generic rows, unlike the typed repositories above, hence json_rows and
  // not json_array.
  j["issues"] = json_rows(v.issues);
  j["builds"] = json_rows(v.builds);
  j["releases"] = json_rows(v.releases);
  return j;
}

OrderedJson to_json(const TimingEntry& v) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = v.kind;
  j["ms"] = v.ms;
  j["at"] = v.at;
  // An entry whose extra is not an object is written with just the three fixed members.
  if (v.extra.is_object()) {
    for (const auto& [key, value] : v.extra.items()) {
      // The fixed names are skipped so that extra cannot overwrite the values just written. With
      // ms at 5 and extra {"ms": 9, "repo": "a"}, the result keeps ms 5 and gains repo "a".
      if (key != "kind" && key != "ms" && key != "at") j[key] = value;
    }
  }
  return j;
}

OrderedJson to_json(const AppSettings& v) {
  OrderedJson j = OrderedJson::object();
  j["autoFetchHours"] = v.auto_fetch_hours;
  j["starHistoryLoaded"] = v.star_history_loaded;
  j["showDebugBar"] = v.show_debug_bar;
  j["layout"] = to_ordered(v.layout);
  j["activeView"] = v.active_view;
  j["timings"] = json_array(v.timings);
  j["lastFetchAt"] = optional_value(v.last_fetch_at);
  j["repoVisibility"] = v.repo_visibility;
  j["onboardingComplete"] = v.onboarding_complete;
  j["demoMode"] = v.demo_mode;
  j["autoStarHistory"] = v.auto_star_history;
  j["fetchConcurrency"] = v.fetch_concurrency;
  return j;
}

Result<Totals> totals_from_json(const OrderedJson& j) {
  FieldReader r(j, "totals");
  Totals v;
  v.stars = r.count("stars");
  v.downloads = r.count("downloads");
  return finish(r, std::move(v));
}

Result<RepoTotals> repo_totals_from_json(const OrderedJson& j) {
  FieldReader r(j, "repository totals");
  RepoTotals v;
  v.name = r.text("name");
  v.stars = r.count("stars");
  v.downloads = r.count("downloads");
  // The optional readers match the nulls that to_json writes for registries without a figure, so
  // absence survives a round trip and does not turn into zero.
  v.npm_downloads = r.optional_count("npmDownloads");
  v.pypi_downloads = r.optional_count("pypiDownloads");
  v.crate_downloads = r.optional_count("crateDownloads");
  return finish(r, std::move(v));
}

Result<Snapshot> snapshot_from_json(const OrderedJson& j) {
  FieldReader r(j, "snapshot");
  Snapshot v;
  v.timestamp = r.instant("timestamp");
  v.date = r.day("date");
  v.repos = read_array<RepoTotals>(r, "repos", repo_totals_from_json);
  // The totals are decoded by a reader of their own, so a failure there has to be carried into r
  // by hand. Without that, finish would see a good reader and return a snapshot with default
  // totals.
  if (const OrderedJson* totals = r.object("totals")) {
    auto decoded = totals_from_json(*totals);
    if (decoded) {
      v.totals = *decoded;
    } else {
      r.fail(decoded.message());
    }
  }
  return finish(r, std::move(v));
}

Result<StarHistory> star_history_from_json(const OrderedJson& j) {
  FieldReader r(j, "star history");
  StarHistory v;
  v.repo = r.text("repo");
  v.fetched_at = r.instant("fetchedAt");
  v.daily = r.generic("daily");
  v.total_stars = r.count("totalStars");
  return finish(r, std::move(v));
}

Result<ReferrerEntry> referrer_from_json(const OrderedJson& j) {
  FieldReader r(j, "referrer");
  ReferrerEntry v;
  v.referrer = r.text("referrer");
  v.count = r.count("count");
  v.uniques = r.count("uniques");
  return finish(r, std::move(v));
}

Result<PathEntry> path_from_json(const OrderedJson& j) {
  FieldReader r(j, "path");
  PathEntry v;
  v.path = r.text("path");
  v.count = r.count("count");
  v.uniques = r.count("uniques");
  return finish(r, std::move(v));
}

Result<TrafficSnapshot> traffic_from_json(const OrderedJson& j) {
  FieldReader r(j, "traffic day");
  TrafficSnapshot v;
  v.repo = r.text("repo");
  // The day and the instant are read separately, and nothing here checks that they agree.
  v.date = r.day("date");
  v.timestamp = r.instant("timestamp");
  v.views = r.count("views");
  v.unique_views = r.count("uniqueViews");
  v.clones = r.count("clones");
  v.unique_clones = r.count("uniqueClones");
  v.referrers = read_array<ReferrerEntry>(r, "referrers", referrer_from_json);
  v.paths = read_array<PathEntry>(r, "paths", path_from_json);
  return finish(r, std::move(v));
}

Result<ReleaseInfo> release_from_json(const OrderedJson& j) {
  FieldReader r(j, "release");
  ReleaseInfo v;
  v.tag = r.text("tag");
  v.name = r.optional_text("name");
  // Taken as plain optional text and not as an instant, so no date format is demanded of it.
  v.published_at = r.optional_text("publishedAt");
  v.draft = r.flag("draft");
  v.prerelease = r.flag("prerelease");
  v.url = r.optional_text("url");
  v.asset_count = r.count("assetCount");
  v.downloads = r.count("downloads");
  return finish(r, std::move(v));
}

Result<WorkflowRunInfo> run_from_json(const OrderedJson& j) {
  FieldReader r(j, "workflow run");
  WorkflowRunInfo v;
  v.id = r.count("id");
  v.name = r.text("name");
  v.status = r.text("status");
  v.conclusion = r.optional_text("conclusion");
  v.branch = r.optional_text("branch");
  v.created_at = r.optional_text("createdAt");
  v.url = r.optional_text("url");
  v.event = r.optional_text("event");
  return finish(r, std::move(v));
}

// Kind and severity are accepted as free text; neither is compared with a list of known values.
Result<RepoIssue> repo_issue_from_json(const OrderedJson& j) {
  FieldReader r(j, "attention item");
  RepoIssue v;
  v.kind = r.text("kind");
  v.severity = r.text("severity");
  v.message = r.text("message");
  return finish(r, std::move(v));
}

Result<RepoHealth> repo_health_from_json(const OrderedJson& j) {
  FieldReader r(j, "repository health");
  RepoHealth v;
  v.name = r.text("name");
  v.stars = r.count("stars");
  v.downloads = r.count("downloads");
  v.latest_release = read_optional_record<ReleaseInfo>(r, "latestRelease", release_from_json);
  // latestRun and recentRuns are read independently. collect_repository fills the former from the
  // front of the latter, but that relation is not checked on the way in.
  v.latest_run = read_optional_record<WorkflowRunInfo>(r, "latestRun", run_from_json);
  v.recent_runs = read_array<WorkflowRunInfo>(r, "recentRuns", run_from_json);
  v.issues = read_array<RepoIssue>(r, "issues", repo_issue_from_json);
  return finish(r, std::move(v));
}

// Strict for the repositories and loose for the rows: one undecodable run in one repository fails
// the whole snapshot, while the contents of issues, builds and releases pass through unexamined.
Result<HealthSnapshot> health_from_json(const OrderedJson& j) {
  FieldReader r(j, "health");
  HealthSnapshot v;
  v.fetched_at = r.instant("fetchedAt");
  v.repos = read_array<RepoHealth>(r, "repos", repo_health_from_json);
  v.issues = read_rows(r, "issues");
  v.builds = read_rows(r, "builds");
  v.releases = read_rows(r, "releases");
  return finish(r, std::move(v));
}

Result<TimingEntry> timing_from_json(const OrderedJson& j) {
  FieldReader r(j, "timing sample");
  TimingEntry v;
  v.kind = r.text("kind");
  v.ms = r.count("ms");
  v.at = r.instant("at");
  // Iterating a JSON array would yield its indexes as keys and fill extra with them, so members
  // are gathered from an object only.
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      // Keeps members this code has no field for, so that to_json can write them out again. An
      // entry with kind, ms, at and "repo": "a" ends up with extra {"repo": "a"}.
      if (key != "kind" && key != "ms" && key != "at") v.extra[key] = value;
    }
  }
  return finish(r, std::move(v));
}

// Each find guard leaves the struct's initial value in place when the member is missing, so
// {"demoMode": true} changes that one setting and no other. A member present as null does pass the
// guard and is then up to its reader.
Result<AppSettings> settings_from_json(const OrderedJson& j) {
  // Every member has a default: only a present member of the wrong kind fails.
  FieldReader r(j, "settings");
  AppSettings v;
  if (r.find("autoFetchHours")) v.auto_fetch_hours = r.count("autoFetchHours");
  if (r.find("starHistoryLoaded")) v.star_history_loaded = r.flag("starHistoryLoaded");
  if (r.find("showDebugBar")) v.show_debug_bar = r.flag("showDebugBar");
  if (r.find("layout")) v.layout = r.generic("layout");
  if (r.find("activeView")) v.active_view = r.text("activeView");
  if (r.find("timings")) v.timings = read_array<TimingEntry>(r, "timings", timing_from_json);
  // Needs no guard: this field's value for a missing member is simply an empty optional.
  v.last_fetch_at = r.optional_instant("lastFetchAt");
  if (r.find("repoVisibility")) v.repo_visibility = r.text("repoVisibility");
  if (r.find("onboardingComplete")) v.onboarding_complete = r.flag("onboardingComplete");
  if (r.find("demoMode")) v.demo_mode = r.flag("demoMode");
  if (r.find("autoStarHistory")) v.auto_star_history = r.flag("autoStarHistory");
  if (r.find("fetchConcurrency")) v.fetch_concurrency = r.count("fetchConcurrency");
  return finish(r, std::move(v));
}

Result<Snapshot> decode_snapshot(std::string_view text) {
  return decode_text<Snapshot>(text, snapshot_from_json);
}
Result<StarHistory> decode_star_history(std::string_view text) {
  return decode_text<StarHistory>(text, star_history_from_json);
}
Result<TrafficSnapshot> decode_traffic(std::string_view text) {
  return decode_text<TrafficSnapshot>(text, traffic_from_json);
}
Result<HealthSnapshot> decode_health(std::string_view text) {
  return decode_text<HealthSnapshot>(text, health_from_json);
}
// An empty object is valid settings text and gives the defaults, whereas text that does not parse
// is an error.
Result<AppSettings> decode_settings(std::string_view text) {
  return decode_text<AppSettings>(text, settings_from_json);
}

// Goes by way of the ordered form, so the member names stay defined in to_json alone.
Json to_generic_json(const StarHistory& v) { return to_generic(to_json(v)); }

}  // namespace quillon
