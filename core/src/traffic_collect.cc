#include "quillon/traffic_collect.h"

#include <algorithm>
#include <map>
#include <string>

#include "quillon/archive.h"
#include "quillon/dates.h"
#include "quillon/json_text.h"
#include "quillon/traffic.h"

namespace quillon {

namespace {

struct DayCounts {
  std::uint64_t views = 0;
  std::uint64_t unique_views = 0;
  std::uint64_t clones = 0;
  std::uint64_t unique_clones = 0;
};

// Day text → counts; std::map keeps the days in date order because the texts sort that way.
using DayMap = std::map<std::string, DayCounts>;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::uint64_t count_or_zero(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  return as_count(*it).value_or(0);
}

// Takes each element's day and two counts from the array `member` of the output's one JSON
// object; output of any other shape gives nothing.
// True when the output had that shape, so that what it left out really had no traffic.
template <class Apply>
bool fill_days(const std::string& output, const char* member, DayMap& days, Apply apply) {
  auto parsed = parse_generic_json(output);
  if (!parsed || !parsed->is_object()) return false;
  auto list = parsed->find(member);
  if (list == parsed->end() || !list->is_array()) return false;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    auto stamp = element.find("timestamp");
    if (stamp == element.end() || !stamp->is_string()) continue;
    const auto& text = stamp->get_ref<const std::string&>();
    if (text.size() < 10 || (text.size() > 10 && is_continuation_byte(text[10]))) continue;
    apply(days[text.substr(0, 10)], count_or_zero(element, "count"),
          count_or_zero(element, "uniques"));
  }
  return true;
}

// One JSON object per line, as jq prints them; lines that do not parse, or whose `name_key`
// is not non-empty text, are passed over.
template <class Entry>
std::vector<Entry> parse_popular(const std::string& output, const char* name_key) {
  std::vector<Entry> entries;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto parsed = parse_generic_json(line);
    if (!parsed || !parsed->is_object()) continue;
    auto name = parsed->find(name_key);
    if (name == parsed->end() || !name->is_string() || name->get_ref<const std::string&>().empty())
      continue;
    entries.push_back(Entry{name->get<std::string>(), count_or_zero(*parsed, "count"),
                            count_or_zero(*parsed, "uniques")});
  }
  return entries;
}

std::string endpoint(std::string_view repo, std::string_view what) {
  std::string path = "repos/";
  path += repo;
  path += "/traffic/";
  path += what;
  return path;
}

// What one traffic fetch gave: the days GitHub reported, and whether both day lists came
// back whole, so that the days it left out can count as days without traffic.
struct TrafficAnswer {
  std::vector<TrafficSnapshot> days;
  bool complete = false;
  bool refused = false;  // both day lists refused for want of access
};

bool is_forbidden(const Result<std::string>& answer) {
  return !answer && answer.message().find("(HTTP 403)") != std::string::npos;
}

TrafficAnswer fetch_traffic_answer(GhRunner& gh, std::string_view repo, const Clock& clock) {
  auto views = gh.run({"api", endpoint(repo, "views"), "--jq",
                       "{views: [.views[]? | {timestamp, count, uniques}]}"},
                      kTrafficTimeoutSecs);
  auto clones = gh.run({"api", endpoint(repo, "clones"), "--jq",
                        "{clones: [.clones[]? | {timestamp, count, uniques}]}"},
                       kTrafficTimeoutSecs);
  // Both refused usually means no push access: the popular lists would be refused too.
  if (!views && !clones)
    return TrafficAnswer{{}, false, is_forbidden(views) && is_forbidden(clones)};
  TrafficAnswer answer;
  auto referrers = gh.run(
      {"api", endpoint(repo, "popular/referrers"), "--jq", ".[] | {referrer, count, uniques}"},
      kTrafficTimeoutSecs);
  auto paths =
      gh.run({"api", endpoint(repo, "popular/paths"), "--jq", ".[] | {path, count, uniques}"},
             kTrafficTimeoutSecs);

  DayMap days;
  bool views_whole = false;
  bool clones_whole = false;
  if (views) {
    views_whole = fill_days(*views, "views", days,
                            [](DayCounts& d, std::uint64_t count, std::uint64_t uniques) {
                              d.views = count;
                              d.unique_views = uniques;
                            });
  }
  if (clones) {
    clones_whole = fill_days(*clones, "clones", days,
                             [](DayCounts& d, std::uint64_t count, std::uint64_t uniques) {
                               d.clones = count;
                               d.unique_clones = uniques;
                             });
  }
  answer.complete = views_whole && clones_whole;
  if (days.empty()) return answer;

  const auto referrer_list = referrers ? parse_popular<ReferrerEntry>(*referrers, "referrer")
                                       : std::vector<ReferrerEntry>{};
  const auto path_list =
      paths ? parse_popular<PathEntry>(*paths, "path") : std::vector<PathEntry>{};
  const std::string& newest = days.rbegin()->first;
  const std::int64_t timestamp = clock.now_ms();

  std::vector<TrafficSnapshot>& out = answer.days;
  out.reserve(days.size());
  for (const auto& [date, counts] : days) {
    TrafficSnapshot day;
    day.repo = std::string(repo);
    day.date = date;
    day.timestamp = timestamp;
    day.views = counts.views;
    day.unique_views = counts.unique_views;
    day.clones = counts.clones;
    day.unique_clones = counts.unique_clones;
    if (date == newest) {
      day.referrers = referrer_list;
      day.paths = path_list;
    }
    out.push_back(std::move(day));
  }
  return answer;
}

}  // namespace

std::vector<TrafficSnapshot> fetch_traffic(GhRunner& gh, std::string_view repo,
                                           const Clock& clock) {
  return fetch_traffic_answer(gh, repo, clock).days;
}

Result<TrafficAccess> collect_traffic(GhRunner& gh, const std::filesystem::path& dir,
                                      std::string_view repo, const Clock& clock) {
  TrafficAnswer answer = fetch_traffic_answer(gh, repo, clock);
  if (answer.refused) {
    if (Status noted = record_no_traffic_access(dir, repo, day_number_of(clock.now_ms())); !noted) {
      return noted.error();
    }
    return TrafficAccess::kRefused;
  }
  for (const TrafficSnapshot& day : answer.days) {
    if (auto saved = save_traffic_day(dir, day); !saved) return saved.error();
  }
  if (!answer.complete) return TrafficAccess::kGranted;
  // The window as of today, stretched to any older day GitHub still reported.
  DayRange covered = traffic_window(day_number_of(clock.now_ms()));
  for (const TrafficSnapshot& day : answer.days) {
    if (const auto d = parse_day(day.date)) {
      covered.from = std::min(covered.from, static_cast<std::int32_t>(*d));
    }
  }
  if (Status recorded = record_traffic_coverage(dir, repo, covered); !recorded) {
    return recorded.error();
  }
  return TrafficAccess::kGranted;
}

}  // namespace quillon
