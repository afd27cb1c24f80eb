// The dashboard document computed the plain way, from the records as the store's loaders
// return them and with days compared as texts: what the program's own document is held
// against in the tests and benchmarks.

#include "dashboard_oracle.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "owner_figures.h"
#include "quillon/archive.h"
#include "quillon/dates.h"
#include "quillon/store.h"
#include "quillon/traffic.h"

namespace quillon {

namespace {

using DayMap = std::map<std::string, std::uint64_t>;

std::uint64_t count_or_zero(const Json& value) { return as_count(value).value_or(0); }

std::uint64_t growth(std::uint64_t newest, std::uint64_t baseline) {
  return newest > baseline ? newest - baseline : 0;
}

// Sum of the days from..to (inclusive, compared as texts).
std::uint64_t window_sum(const DayMap& days, const std::string& from, const std::string& to) {
  std::uint64_t sum = 0;
  for (auto it = days.lower_bound(from); it != days.end() && it->first <= to; ++it) {
    sum += it->second;
  }
  return sum;
}

// The daily values of one star history: its `daily` member when that is an object.
const Json* daily_of(const Json& history) {
  if (!history.is_object()) return nullptr;
  const auto it = history.find("daily");
  if (it == history.end() || !it->is_object()) return nullptr;
  return &*it;
}

std::uint64_t repo_window(const Json* daily, const std::string& from, const std::string& to) {
  if (daily == nullptr) return 0;
  std::uint64_t sum = 0;
  for (const auto& [day, value] : daily->items()) {
    if (from <= day && day <= to) sum += count_or_zero(value);
  }
  return sum;
}

// Every calendar day from `start` to `end`, both included; none when start is after end.
std::vector<std::string> calendar(const std::string& start, const std::string& end) {
  std::vector<std::string> days;
  const auto first = parse_day(start);
  const auto last = parse_day(end);
  if (!first || !last) return days;
  for (auto d = *first; d <= *last; ++d) days.push_back(day_text(d));
  return days;
}

Json daily_point(const std::string& date, std::uint64_t value, Json repos) {
  return Json{{"date", date}, {"value", value}, {"repos", std::move(repos)}};
}

// One point per calendar day from the first point's day to the end of `days`; days without
// a point get a zero point. Empty when there are no points.
Json fill_daily(const std::map<std::string, Json>& points, const std::vector<std::string>& days) {
  Json out = Json::array();
  if (points.empty()) return out;
  const std::string& first = points.begin()->first;
  for (const std::string& day : days) {
    if (day < first) continue;
    const auto it = points.find(day);
    out.push_back(it != points.end() ? it->second : daily_point(day, 0, Json::array()));
  }
  return out;
}

// One level point per calendar day of `days`, carrying the last known value forward and
// the first point's value backward. Empty when there are no points.
Json fill_level(const DayMap& points, const std::vector<std::string>& days) {
  Json out = Json::array();
  if (points.empty()) return out;
  std::uint64_t carry = points.begin()->second;
  for (const std::string& day : days) {
    if (const auto it = points.find(day); it != points.end()) carry = it->second;
    out.push_back(Json{{"date", day}, {"value", carry}});
  }
  return out;
}

struct Delta {
  std::string name;
  std::int64_t delta;
};

Json deltas_json(std::vector<Delta> deltas) {
  std::stable_sort(deltas.begin(), deltas.end(), [](const Delta& a, const Delta& b) {
    return std::llabs(a.delta) > std::llabs(b.delta);
  });
  Json out = Json::array();
  for (auto& d : deltas) out.push_back(Json{{"name", std::move(d.name)}, {"delta", d.delta}});
  return out;
}

// A snapshot's figure for the whole portfolio or one repository.
struct Metric {
  std::uint64_t Totals::*total;
  std::uint64_t RepoTotals::*repo;
};
constexpr Metric kStars{&Totals::stars, &RepoTotals::stars};
constexpr Metric kDownloads{&Totals::downloads, &RepoTotals::downloads};

Json daily_from_snapshots(const std::vector<const Snapshot*>& in_range, const Snapshot* baseline,
                          Metric metric, const std::vector<std::string>& days) {
  std::map<std::string, Json> points;
  const Snapshot* previous = baseline;
  for (const Snapshot* s : in_range) {
    if (previous == nullptr) {
      points[s->date] = daily_point(s->date, 0, Json::array());
    } else {
      // The snapshot's names first, then those only the predecessor had, each once.
      std::unordered_map<std::string, std::uint64_t> before;
      for (const auto& r : previous->repos) before[r.name] = r.*metric.repo;
      std::unordered_map<std::string, std::uint64_t> now;
      for (const auto& r : s->repos) now[r.name] = r.*metric.repo;
      std::unordered_set<std::string> seen;
      std::vector<Delta> deltas;
      auto add = [&](const std::string& name) {
        if (!seen.insert(name).second) return;
        auto value = [&](const auto& values) -> std::int64_t {
          const auto it = values.find(name);
          return it == values.end() ? 0 : static_cast<std::int64_t>(it->second);
        };
        const std::int64_t delta = value(now) - value(before);
        if (delta != 0) deltas.push_back(Delta{name, delta});
      };
      for (const auto& r : s->repos) add(r.name);
      for (const auto& r : previous->repos) add(r.name);
      points[s->date] =
          daily_point(s->date, growth(s->totals.*metric.total, previous->totals.*metric.total),
                      deltas_json(std::move(deltas)));
    }
    previous = s;
  }
  return fill_daily(points, days);
}

Json daily_from_history(const Json& histories, const std::string& start, const std::string& today,
                        const std::vector<std::string>& days) {
  std::map<std::string, std::uint64_t> totals;
  std::map<std::string, std::vector<Delta>> shares;
  for (const auto& [repo, history] : histories.items()) {
    const Json* daily = daily_of(history);
    if (daily == nullptr) continue;
    for (const auto& [day, value] : daily->items()) {
      if (day < start || day > today) continue;
      const std::uint64_t v = count_or_zero(value);
      totals[day] += v;
      shares[day].push_back(Delta{repo, static_cast<std::int64_t>(v)});
    }
  }
  std::map<std::string, Json> points;
  for (auto& [day, total] : totals) {
    points[day] = daily_point(day, total, deltas_json(std::move(shares[day])));
  }
  return fill_daily(points, days);
}

// Level points from snapshots: each in-range snapshot's total, or the newest snapshot's
// when none is in range.
DayMap levels_from_snapshots(const std::vector<const Snapshot*>& in_range, const Snapshot* newest,
                             Metric metric) {
  DayMap points;
  for (const Snapshot* s : in_range) points[s->date] = s->totals.*metric.total;
  if (points.empty() && newest != nullptr) points[newest->date] = newest->totals.*metric.total;
  return points;
}

std::string range_start_for(const Json& range, const std::vector<const Snapshot*>& ordered,
                            std::int64_t now_ms) {
  if (range.is_string() && range.get<std::string>() == "all") {
    return ordered.empty() ? days_ago(now_ms, 90) : ordered.front()->date;
  }
  if (const auto days = as_count(range);
      days && range.is_number_integer() && (*days == 7 || *days == 90)) {
    return days_ago(now_ms, static_cast<std::int64_t>(*days));
  }
  return days_ago(now_ms, 30);
}

// The last snapshot, in date order, whose date passes `test`; the walk stops at the first
// one that fails it.
template <class Test>
const Snapshot* baseline(const std::vector<const Snapshot*>& ordered, Test test) {
  const Snapshot* found = nullptr;
  for (const Snapshot* s : ordered) {
    if (!test(s->date)) break;
    found = s;
  }
  return found;
}

Json traffic_series(const std::vector<TrafficSnapshot>& traffic, const std::string& start,
                    const std::string& today, std::uint64_t& views, std::uint64_t& clones) {
  struct Day {
    std::uint64_t views = 0, unique_views = 0, clones = 0, unique_clones = 0;
  };
  std::map<std::string, Day> days;
  struct Referrer {
    std::uint64_t count = 0, uniques = 0;
  };
  std::unordered_map<std::string, Referrer> referrers;
  for (const TrafficSnapshot& t : traffic) {
    if (t.date < start || t.date > today) continue;
    Day& d = days[t.date];
    d.views += t.views;
    d.unique_views += t.unique_views;
    d.clones += t.clones;
    d.unique_clones += t.unique_clones;
    for (const ReferrerEntry& r : t.referrers) {
      Referrer& sum = referrers[r.referrer];
      sum.count += r.count;
      sum.uniques += r.uniques;
    }
  }
  Json daily = Json::array();
  views = clones = 0;
  for (const auto& [date, d] : days) {
    daily.push_back(Json{{"date", date},
                         {"views", d.views},
                         {"uniqueViews", d.unique_views},
                         {"clones", d.clones},
                         {"uniqueClones", d.unique_clones}});
    views += d.views;
    clones += d.clones;
  }
  std::vector<std::pair<std::string, Referrer>> ranked(referrers.begin(), referrers.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    return a.first < b.first;
  });
  if (ranked.size() > 20) ranked.resize(20);
  Json top = Json::array();
  for (const auto& [name, r] : ranked) {
    top.push_back(Json{{"referrer", name}, {"count", r.count}, {"uniques", r.uniques}});
  }
  return Json{{"daily", std::move(daily)}, {"referrers", std::move(top)}};
}

Json health_section(const std::optional<HealthSnapshot>& health) {
  if (!health || health->fetched_at < 1) {
    return Json{{"fetchedAt", nullptr},
                {"issueCount", 0},
                {"issues", Json::array()},
                {"builds", Json::array()},
                {"releases", Json::array()}};
  }
  return Json{{"fetchedAt", health->fetched_at},
              {"issueCount", health->issues.size()},
              {"issues", Json(health->issues)},
              {"builds", Json(health->builds)},
              {"releases", Json(health->releases)}};
}

Json optional_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The document's `owners` member, or null when the newest snapshot's repositories have fewer
// than two owners. `ordered` is in date order; records whose day cannot be read count for
// no owner.
Json owners_member(const DashboardInputs& inputs, const std::vector<const Snapshot*>& ordered,
                   const std::string& start, std::int64_t now_ms, bool has_history,
                   std::uint64_t total_stars) {
  const auto first = parse_day(start);
  if (ordered.empty() || !first) return nullptr;
  std::vector<std::string_view> names;
  for (const RepoTotals& r : ordered.back()->repos) names.push_back(r.name);
  OwnerSplit split(names, static_cast<std::int32_t>(day_number_of(now_ms)),
                   static_cast<std::int32_t>(*first));
  if (!split.wanted()) return nullptr;
  for (const Snapshot* s : ordered) {
    const auto day = parse_day(s->date);
    if (!day) continue;
    split.add_snapshot(static_cast<std::int32_t>(*day));
    for (const RepoTotals& r : s->repos) split.add_repo(split.share_of(r.name), r);
  }
  for (const auto& [repo, history] : inputs.star_histories.items()) {
    const Json* daily = daily_of(history);
    if (daily == nullptr) continue;
    const std::size_t share = split.share_of(repo);
    for (const auto& [key, value] : daily->items()) {
      if (const auto day = parse_day(key)) {
        split.add_star_day(share, static_cast<std::int32_t>(*day), count_or_zero(value));
      }
    }
  }
  for (const TrafficSnapshot& t : inputs.traffic) {
    if (const auto day = parse_day(t.date)) {
      split.add_traffic_day(split.share_of(t.repo), static_cast<std::int32_t>(*day), t.views,
                            t.unique_views, t.clones, t.unique_clones, t.referrers);
    }
  }
  return split.to_json(has_history, total_stars);
}

}  // namespace

std::vector<ArchiveEntry> archive_of(const DashboardInputs& inputs, std::int64_t now_ms) {
  // The newest snapshot by date, the later one among equal dates, names the repositories.
  const Snapshot* newest = nullptr;
  for (const Snapshot& s : inputs.snapshots) {
    if (newest == nullptr || s.date >= newest->date) newest = &s;
  }
  std::map<std::string, std::vector<std::int32_t>> kept;
  if (newest != nullptr) {
    for (const RepoTotals& r : newest->repos) kept[r.name];
  }
  for (const TrafficSnapshot& t : inputs.traffic) {
    const auto it = kept.find(t.repo);
    const auto day = parse_day(t.date);
    if (it != kept.end() && day) it->second.push_back(static_cast<std::int32_t>(*day));
  }
  for (auto& [repo, days] : kept) {
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
  }
  return archive_entries(kept, inputs.coverage, day_number_of(now_ms), inputs.no_traffic_access);
}

Json compute_dashboard(const DashboardInputs& inputs, const Json& range, std::int64_t now_ms) {
  const std::string today = format_day(now_ms);
  const std::string ago7 = days_ago(now_ms, 7);
  const std::string ago30 = days_ago(now_ms, 30);

  std::vector<const Snapshot*> ordered;
  ordered.reserve(inputs.snapshots.size());
  for (const Snapshot& s : inputs.snapshots) ordered.push_back(&s);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Snapshot* a, const Snapshot* b) { return a->date < b->date; });
  const Snapshot* newest = ordered.empty() ? nullptr : ordered.back();

  const std::string start = range_start_for(range, ordered, now_ms);
  const std::vector<std::string> days = calendar(start, today);

  DayMap merged;
  for (const auto& [repo, history] : inputs.star_histories.items()) {
    const Json* daily = daily_of(history);
    if (daily == nullptr) continue;
    for (const auto& [day, value] : daily->items()) merged[day] += count_or_zero(value);
  }
  const bool has_history = !merged.empty();

  const Snapshot* base_today = baseline(ordered, [&](const auto& d) { return d < today; });
  const Snapshot* base_7 = baseline(ordered, [&](const auto& d) { return d <= ago7; });
  const Snapshot* base_30 = baseline(ordered, [&](const auto& d) { return d <= ago30; });
  auto growth_over = [&](const Snapshot* base, Metric metric) -> std::uint64_t {
    if (base == nullptr || newest == nullptr) return 0;
    return growth(newest->totals.*metric.total, base->totals.*metric.total);
  };

  std::vector<const Snapshot*> in_range;
  for (const Snapshot* s : ordered) {
    if (start <= s->date && s->date <= today) in_range.push_back(s);
  }
  const Snapshot* range_baseline = baseline(ordered, [&](const auto& d) { return d < start; });

  std::uint64_t views = 0;
  std::uint64_t clones = 0;
  Json traffic = traffic_series(inputs.traffic, start, today, views, clones);

  const std::uint64_t total_stars = newest ? newest->totals.stars : 0;
  std::uint64_t npm = 0, pypi = 0, crates = 0;
  if (newest != nullptr) {
    for (const RepoTotals& r : newest->repos) {
      npm += r.npm_downloads.value_or(0);
      pypi += r.pypi_downloads.value_or(0);
      crates += r.crate_downloads.value_or(0);
    }
  }

  Json metrics{
      {"totalStars", total_stars},
      {"totalDownloads", newest ? newest->totals.downloads : 0},
      {"starsToday",
       has_history ? window_sum(merged, today, today) : growth_over(base_today, kStars)},
      {"stars7d", has_history ? window_sum(merged, ago7, today) : growth_over(base_7, kStars)},
      {"stars30d", has_history ? window_sum(merged, ago30, today) : growth_over(base_30, kStars)},
      {"downloadsToday", growth_over(base_today, kDownloads)},
      {"downloads7d", growth_over(base_7, kDownloads)},
      {"downloads30d", growth_over(base_30, kDownloads)},
      {"npmDownloads", npm},
      {"pypiDownloads", pypi},
      {"crateDownloads", crates},
      {"views14d", views},
      {"clones14d", clones},
  };

  Json stars_daily = has_history ? daily_from_history(inputs.star_histories, start, today, days)
                                 : daily_from_snapshots(in_range, range_baseline, kStars, days);

  DayMap star_levels;
  if (has_history) {
    std::uint64_t base = 0;
    for (const auto& [day, value] : merged) {
      if (day < start) {
        base += value;
      } else if (day <= today) {
        base += value;
        star_levels[day] = base;
      }
    }
    if (star_levels.empty() && total_stars != 0) star_levels[today] = total_stars;
  } else {
    star_levels = levels_from_snapshots(in_range, newest, kStars);
  }

  const std::vector<ArchiveEntry> archive = archive_of(inputs, now_ms);
  traffic["archive"] = archive_json(archive);
  Json health = health_section(inputs.health);
  for (Json& row : archive_issues(archive)) health["issues"].push_back(std::move(row));
  health["issueCount"] = health["issues"].size();

  Json series{
      {"starsDaily", std::move(stars_daily)},
      {"starsCumulative", fill_level(star_levels, days)},
      {"downloadsDaily", daily_from_snapshots(in_range, range_baseline, kDownloads, days)},
      {"downloadsTotal", fill_level(levels_from_snapshots(in_range, newest, kDownloads), days)},
      {"traffic", std::move(traffic)},
  };

  Json repos = Json::array();
  if (newest != nullptr) {
    for (const RepoTotals& r : newest->repos) {
      const Json* daily = nullptr;
      if (has_history) {
        if (const auto it = inputs.star_histories.find(r.name); it != inputs.star_histories.end()) {
          daily = daily_of(*it);
        }
      }
      repos.push_back(Json{{"name", r.name},
                           {"stars", r.stars},
                           {"downloads", r.downloads},
                           {"npmDownloads", optional_json(r.npm_downloads)},
                           {"pypiDownloads", optional_json(r.pypi_downloads)},
                           {"crateDownloads", optional_json(r.crate_downloads)},
                           {"stars7d", repo_window(daily, ago7, today)},
                           {"stars30d", repo_window(daily, ago30, today)}});
    }
  }

  Json meta{{"snapshotCount", inputs.snapshots.size()},
            {"hasStarHistory", has_history},
            {"hasTraffic", !inputs.traffic.empty()},
            {"rangeStart", start},
            {"rangeEnd", today},
            {"lastSnapshotAt", newest ? Json(newest->timestamp) : Json(nullptr)}};

  Json doc{{"metrics", std::move(metrics)},
           {"series", std::move(series)},
           {"repos", std::move(repos)},
           {"health", std::move(health)},
           {"meta", std::move(meta)}};
  if (Json owners = owners_member(inputs, ordered, start, now_ms, has_history, total_stars);
      !owners.is_null()) {
    doc["owners"] = std::move(owners);
  }
  return doc;
}

DashboardInputs load_dashboard_inputs(const std::filesystem::path& dir) {
  DashboardInputs inputs;
  inputs.snapshots = load_snapshots(dir);
  std::vector<std::string> names;
  if (!inputs.snapshots.empty()) {
    for (const RepoTotals& r : inputs.snapshots.back().repos) names.push_back(r.name);
  }
  inputs.star_histories = load_star_histories(dir, names);
  inputs.health = load_health(dir);
  inputs.traffic = load_traffic(dir);
  CoverageRecords coverage = load_coverage_records(dir);
  inputs.coverage = std::move(coverage.covered);
  inputs.no_traffic_access = std::move(coverage.no_traffic_access);
  return inputs;
}

void cap_contributions(Json& document, std::size_t cap) {
  if (cap == kAllContributions || !document.is_object()) return;
  const auto series = document.find("series");
  if (series == document.end() || !series->is_object()) return;
  for (const char* name : {"starsDaily", "downloadsDaily"}) {
    const auto points = series->find(name);
    if (points == series->end() || !points->is_array()) continue;
    for (Json& point : *points) {
      const auto repos = point.find("repos");
      if (repos == point.end() || !repos->is_array() || repos->size() <= cap) continue;
      const std::size_t more = repos->size() - cap;
      auto& list = repos->get_ref<Json::array_t&>();
      list.erase(std::next(list.begin(), static_cast<std::ptrdiff_t>(cap)), list.end());
      point["reposMore"] = more;
    }
  }
}

void cap_missing_ranges(Json& document, std::size_t cap) {
  if (cap == kAllMissingRanges || !document.is_object()) return;
  const auto series = document.find("series");
  if (series == document.end() || !series->is_object()) return;
  const auto traffic = series->find("traffic");
  if (traffic == series->end() || !traffic->is_object()) return;
  const auto archive = traffic->find("archive");
  if (archive == traffic->end() || !archive->is_array()) return;
  for (Json& entry : *archive) {
    const auto ranges = entry.is_object() ? entry.find("missingRanges") : entry.end();
    if (ranges == entry.end() || !ranges->is_array() || ranges->size() <= cap) continue;
    // The oldest go: the tooltip names the newest losses.
    const std::size_t more = ranges->size() - cap;
    auto& list = ranges->get_ref<Json::array_t&>();
    list.erase(list.begin(), std::next(list.begin(), static_cast<std::ptrdiff_t>(more)));
    entry["missingRangesMore"] = more;
  }
}

}  // namespace quillon
