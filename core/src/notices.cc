#include "quillon/notices.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "quillon/dates.h"
#include "quillon/files.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFirstStarMilestone = 100;
constexpr std::uint64_t kFirstDownloadMilestone = 1000;

struct KindName {
  NoticeKind kind;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {NoticeKind::kCiFailed, "ciFailed"},   {NoticeKind::kRelease, "release"},
    {NoticeKind::kDownloads, "downloads"}, {NoticeKind::kStarDigest, "starDigest"},
    {NoticeKind::kStars, "stars"},         {NoticeKind::kTrafficSpike, "trafficSpike"},
    {NoticeKind::kReferrer, "referrer"},   {NoticeKind::kArchive, "archive"},
};

bool on_default_branch(const WorkflowRunInfo& run) {
  if (!run.branch) return false;
  return std::ranges::any_of(kDefaultBranches, [&](const char* b) { return *run.branch == b; });
}

// The newest finished run on the default branch; `runs` are newest first.
const WorkflowRunInfo* newest_finished_run(const RepoHealth& health) {
  for (const WorkflowRunInfo& run : health.recent_runs) {
    if (on_default_branch(run) && run.status == "completed" && run.conclusion) return &run;
  }
  return nullptr;
}

bool is_failure(const std::optional<std::string>& conclusion) {
  return conclusion && (*conclusion == "failure" || *conclusion == "timed_out" ||
                        *conclusion == "startup_failure");
}

const RepoHealth* health_of(const HealthSnapshot& health, const std::string& repo) {
  for (const RepoHealth& h : health.repos) {
    if (h.name == repo) return &h;
  }
  return nullptr;
}

// Each repository's traffic days by day number.
using DayViews = std::map<std::int64_t, const TrafficSnapshot*>;
std::map<std::string, DayViews> traffic_by_repo(const std::vector<TrafficSnapshot>& traffic) {
  std::map<std::string, DayViews> by_repo;
  for (const TrafficSnapshot& day : traffic) {
    if (auto n = parse_day(day.date)) by_repo[day.repo][*n] = &day;
  }
  return by_repo;
}

const ReferrerEntry* top_referrer(const TrafficSnapshot& day) {
  const ReferrerEntry* top = nullptr;
  for (const ReferrerEntry& r : day.referrers) {
    if (top == nullptr || r.count > top->count) top = &r;
  }
  return top;
}

// Twice the median of the views of the kSpikeWindowDays days before `day`; a day without a
// file had no views (GitHub leaves such days out).
std::uint64_t twice_median_before(const DayViews& days, std::int64_t day) {
  std::vector<std::uint64_t> views;
  for (std::int64_t d = day - kSpikeWindowDays; d < day; ++d) {
    const auto it = days.find(d);
    views.push_back(it == days.end() ? 0 : it->second->views);
  }
  std::ranges::sort(views);
  const std::size_t mid = views.size() / 2;
  return views[mid - 1] + views[mid];
}

std::string with_sign(std::uint64_t n) { return "+" + std::to_string(n); }

}  // namespace

const char* notice_kind_name(NoticeKind kind) {
  for (const KindName& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  return "unknown";
}

std::optional<NoticeKind> notice_kind_from_name(std::string_view name) {
  for (const KindName& k : kKindNames) {
    if (name == k.name) return k.kind;
  }
  return std::nullopt;
}

std::string notice_setting_key(NoticeKind kind) {
  std::string name = notice_kind_name(kind);
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return "notify" + name;
}

bool notice_default_on(NoticeKind kind) { return kind != NoticeKind::kStarDigest; }

namespace {
bool flag_or(const OrderedJson* settings, const std::string& key, bool fallback) {
  if (settings == nullptr || !settings->is_object()) return fallback;
  const auto it = settings->find(key);
  return it != settings->end() && it->is_boolean() ? it->get<bool>() : fallback;
}
}  // namespace

bool notice_enabled(const OrderedJson* settings, NoticeKind kind) {
  return flag_or(settings, notice_setting_key(kind), notice_default_on(kind));
}

bool quiet_mode(const OrderedJson* settings) { return flag_or(settings, kQuietModeKey, false); }

std::string milestone_text(std::uint64_t n) {
  if (n >= 1'000'000'000 && n % 1'000'000'000 == 0) return std::to_string(n / 1'000'000'000) + "B";
  if (n >= 1'000'000 && n % 1'000'000 == 0) return std::to_string(n / 1'000'000) + "M";
  if (n >= 1'000 && n % 1'000 == 0) return std::to_string(n / 1'000) + "k";
  return std::to_string(n);
}

std::optional<std::uint64_t> milestone_passed(std::uint64_t before, std::uint64_t after,
                                              std::uint64_t lowest) {
  std::optional<std::uint64_t> passed;
  for (std::uint64_t m = lowest; m <= after; m *= 10) {
    if (m > before) passed = m;
    if (m > UINT64_MAX / 10) break;
  }
  return passed;
}

Baseline baseline_of(const FetchResults& now, const Baseline& previous) {
  Baseline b = previous;
  b.at = now.snapshot.timestamp;
  const auto traffic = traffic_by_repo(now.traffic);
  for (const RepoTotals& repo : now.snapshot.repos) {
    RepoBaseline& r = b.repos[repo.name];
    r.stars = repo.stars;
    if (const RepoHealth* h = health_of(now.health, repo.name)) {
      if (h->latest_release) {
        r.release_tag = h->latest_release->tag;
        r.release_downloads = h->latest_release->downloads;
      } else {
        r.release_tag.reset();
        r.release_downloads = 0;
      }
      if (const WorkflowRunInfo* run = newest_finished_run(*h)) {
        r.ci_run = run->id;
        r.ci_conclusion = run->conclusion;
      }
    }
    if (auto t = traffic.find(repo.name); t != traffic.end() && !t->second.empty()) {
      r.traffic_day = day_text(t->second.rbegin()->first);
      std::set<std::string> seen(r.referrers.begin(), r.referrers.end());
      for (const ReferrerEntry& ref : t->second.rbegin()->second->referrers) {
        seen.insert(ref.referrer);
      }
      r.referrers.assign(seen.begin(), seen.end());
    }
  }
  return b;
}

std::vector<Notice> notice_changes(const Baseline& previous, const FetchResults& now) {
  std::vector<Notice> out;
  const auto traffic = traffic_by_repo(now.traffic);
  std::uint64_t gained_today = 0;
  std::uint64_t most_gained = 0;
  std::string most_on;
  const std::string today = format_day(now.snapshot.timestamp);

  for (const RepoTotals& repo : now.snapshot.repos) {
    const std::string& name = repo.name;
    if (now.earlier_day) {
      for (const RepoTotals& before : now.earlier_day->repos) {
        if (before.name != name || repo.stars <= before.stars) continue;
        const std::uint64_t gained = repo.stars - before.stars;
        gained_today += gained;
        if (gained > most_gained) {
          most_gained = gained;
          most_on = name;
        }
      }
    }
    const auto was_it = previous.repos.find(name);
    if (was_it == previous.repos.end()) continue;
    const RepoBaseline& was = was_it->second;

    if (const RepoHealth* h = health_of(now.health, name)) {
      const WorkflowRunInfo* run = newest_finished_run(*h);
      if (run && is_failure(run->conclusion) && was.ci_conclusion == "success" &&
          was.ci_run != run->id) {
        out.push_back({NoticeKind::kCiFailed, "ci:" + name + ":" + std::to_string(run->id), name,
                       "Build failed on " + name + ": " + run->name + " on " + *run->branch,
                       "health"});
      }
      if (const auto& rel = h->latest_release; rel && !rel->draft) {
        const bool is_new = rel->tag != was.release_tag;
        if (is_new) {
          out.push_back({NoticeKind::kRelease, "release:" + name + ":" + rel->tag, name,
                         name + " released " + rel->name.value_or(rel->tag), "health"});
        }
        const std::uint64_t before = is_new ? 0 : was.release_downloads;
        if (auto m = milestone_passed(before, rel->downloads, kFirstDownloadMilestone)) {
          out.push_back({NoticeKind::kDownloads,
                         "downloads:" + name + ":" + rel->tag + ":" + std::to_string(*m), name,
                         name + " " + rel->tag + " passed " + milestone_text(*m) + " downloads",
                         "health"});
        }
      }
    }

    if (auto m = milestone_passed(was.stars, repo.stars, kFirstStarMilestone)) {
      out.push_back({NoticeKind::kStars, "stars:" + name + ":" + std::to_string(*m), name,
                     name + " reached " + milestone_text(*m) + " stars", "analytics"});
    }

    const auto t = traffic.find(name);
    if (t == traffic.end() || !was.traffic_day) continue;
    const DayViews& days = t->second;
    const std::int64_t from = parse_day(*was.traffic_day).value_or(0);
    for (auto it = days.lower_bound(from); it != days.end(); ++it) {
      const TrafficSnapshot& day = *it->second;
      if (day.views < kSpikeMinViews) continue;
      if (day.views * 2 < kSpikeFactor * twice_median_before(days, it->first)) continue;
      std::string text = name + ": " + std::to_string(day.views) + " views on " + day.date;
      if (const ReferrerEntry* top = top_referrer(day)) text += ", most from " + top->referrer;
      out.push_back({NoticeKind::kTrafficSpike, "spike:" + name + ":" + day.date, name,
                     std::move(text), "traffic"});
    }
    const std::set<std::string> known(was.referrers.begin(), was.referrers.end());
    for (const ReferrerEntry& ref : days.rbegin()->second->referrers) {
      if (known.contains(ref.referrer)) continue;
      out.push_back({NoticeKind::kReferrer, "referrer:" + name + ":" + ref.referrer, name,
                     ref.referrer + " now sends visitors to " + name, "traffic"});
    }
  }
  if (gained_today > 0) {
    out.push_back({NoticeKind::kStarDigest, "digest:" + today, most_on,
                   with_sign(gained_today) + (gained_today == 1 ? " star" : " stars") +
                       " today, most on " + most_on,
                   "analytics"});
  }
  std::ranges::stable_sort(out, [](const Notice& a, const Notice& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.repo < b.repo;
  });
  return out;
}

std::map<std::string, std::int64_t> traffic_days_compared(const Baseline& previous,
                                                          const Snapshot& snapshot) {
  std::map<std::string, std::int64_t> from;
  for (const RepoTotals& repo : snapshot.repos) {
    const auto was = previous.repos.find(repo.name);
    if (was == previous.repos.end() || !was->second.traffic_day) continue;
    if (auto day = parse_day(*was->second.traffic_day)) from[repo.name] = *day - kSpikeWindowDays;
  }
  return from;
}

NoticeMessage group_notices(const std::vector<Notice>& notices) {
  const Notice& first = notices.front();
  // A click opens where the most urgent notice is shown: the notices are in kind order.
  const auto spike = std::ranges::find_if(
      notices, [](const Notice& n) { return n.kind == NoticeKind::kTrafficSpike; });
  const std::string view =
      first.kind == NoticeKind::kCiFailed || spike == notices.end() ? first.view : spike->view;
  if (notices.size() == 1) {
    static constexpr const char* kTitles[] = {
        "Build failed",   "New release",   "Download milestone", "Stars today",
        "Star milestone", "Traffic spike", "New referrer",       "Traffic archive at risk"};
    return {kTitles[static_cast<int>(first.kind)], first.text, first.view};
  }
  std::set<std::string> repos;
  for (const Notice& n : notices) {
    if (!n.repo.empty()) repos.insert(n.repo);
  }
  std::string title;
  if (repos.size() > 1) {
    title = std::to_string(repos.size()) + " repositories need attention";
  } else {
    title = std::to_string(notices.size()) + " updates" +
            (repos.empty() ? std::string() : " for " + *repos.begin());
  }
  std::string body;
  for (std::size_t i = 0; i < notices.size() && i < kMaxBodyLines; ++i) {
    if (!body.empty()) body += "\n";
    body += notices[i].text;
  }
  if (notices.size() > kMaxBodyLines) {
    body += "\nand " + std::to_string(notices.size() - kMaxBodyLines) + " more";
  }
  return {std::move(title), std::move(body), view};
}

OrderedJson to_json(const NoticeRecord& record) {
  OrderedJson recent = OrderedJson::array();
  for (const RecentNotice& r : record.recent) {
    recent.push_back(OrderedJson{{"at", r.at},
                                 {"kind", notice_kind_name(r.notice.kind)},
                                 {"key", r.notice.key},
                                 {"repo", r.notice.repo},
                                 {"text", r.notice.text},
                                 {"view", r.notice.view}});
  }
  OrderedJson baseline = nullptr;
  if (record.baseline) {
    OrderedJson repos = OrderedJson::object();
    for (const auto& [name, r] : record.baseline->repos) {
      OrderedJson refs = OrderedJson::array();
      for (const std::string& ref : r.referrers) refs.push_back(ref);
      repos[name] = OrderedJson{
          {"stars", r.stars},
          {"releaseTag", r.release_tag ? OrderedJson(*r.release_tag) : OrderedJson(nullptr)},
          {"releaseDownloads", r.release_downloads},
          {"ciRun", r.ci_run ? OrderedJson(*r.ci_run) : OrderedJson(nullptr)},
          {"ciConclusion", r.ci_conclusion ? OrderedJson(*r.ci_conclusion) : OrderedJson(nullptr)},
          {"trafficDay", r.traffic_day ? OrderedJson(*r.traffic_day) : OrderedJson(nullptr)},
          {"referrers", std::move(refs)}};
    }
    baseline = OrderedJson{{"at", record.baseline->at}, {"repos", std::move(repos)}};
  }
  return OrderedJson{{"recent", std::move(recent)}, {"baseline", std::move(baseline)}};
}

Result<NoticeRecord> notice_record_from_json(const OrderedJson& j) {
  if (!j.is_object()) return Error{"notifications: not an object"};
  FieldReader top(j, "notifications");
  NoticeRecord record;
  if (const OrderedJson* recent = top.array("recent")) {
    for (const OrderedJson& item : *recent) {
      if (!item.is_object()) return Error{"notifications: an entry is not an object"};
      FieldReader f(item, "notification");
      RecentNotice r;
      r.at = f.instant("at");
      const std::string kind = f.text("kind");
      r.notice.key = f.text("key");
      r.notice.repo = f.text("repo");
      r.notice.text = f.text("text");
      r.notice.view = f.text("view");
      if (!f.ok()) return f.error();
      const auto k = notice_kind_from_name(kind);
      if (!k) return Error{"notifications: unknown kind \"" + kind + "\""};
      r.notice.kind = *k;
      record.recent.push_back(std::move(r));
    }
  }
  if (const OrderedJson* b = top.find("baseline"); b != nullptr && !b->is_null()) {
    if (!b->is_object()) return Error{"notifications: the baseline is not an object"};
    FieldReader f(*b, "baseline");
    Baseline baseline;
    baseline.at = f.instant("at");
    const OrderedJson* repos = f.object("repos");
    if (!f.ok()) return f.error();
    for (const auto& [name, item] : repos->items()) {
      if (!item.is_object()) return Error{"baseline: " + name + " is not an object"};
      FieldReader g(item, "baseline repository");
      RepoBaseline r;
      r.stars = g.count("stars");
      r.release_tag = g.optional_text("releaseTag");
      r.release_downloads = g.count("releaseDownloads");
      r.ci_run = g.optional_count("ciRun");
      r.ci_conclusion = g.optional_text("ciConclusion");
      r.traffic_day = g.optional_text("trafficDay");
      if (const OrderedJson* refs = g.array("referrers")) {
        for (const OrderedJson& ref : *refs) {
          if (!ref.is_string()) return Error{"baseline: a referrer is not text"};
          r.referrers.push_back(ref.get<std::string>());
        }
      }
      if (!g.ok()) return g.error();
      baseline.repos.emplace(name, std::move(r));
    }
    record.baseline = std::move(baseline);
  }
  if (!top.ok()) return top.error();
  return record;
}

Result<NoticeRecord> load_notice_record(const fs::path& dir) {
  const fs::path path = dir / kNotificationsFile;
  std::error_code ec;
  if (!fs::exists(path, ec)) return NoticeRecord{};
  auto text = read_file(path);
  if (!text) return text.error();
  auto parsed = parse_json(*text);
  if (!parsed)
    return Error{"could not read " + std::string(kNotificationsFile) + ": " + parsed.message()};
  auto record = notice_record_from_json(*parsed);
  if (!record)
    return Error{"could not read " + std::string(kNotificationsFile) + ": " + record.message()};
  return record;
}

Status save_notice_record(const fs::path& dir, NoticeRecord record) {
  if (record.recent.size() > kMaxRecentNotices) {
    record.recent.erase(record.recent.begin(),
                        record.recent.end() - static_cast<std::ptrdiff_t>(kMaxRecentNotices));
  }
  ensure_dir(dir);
  return write_file_atomic(dir / kNotificationsFile, to_pretty(to_json(record)));
}

Status set_aside_notice_record(const fs::path& dir) {
  const fs::path path = dir / kNotificationsFile;
  std::error_code ec;
  fs::rename(path, fs::path(path).concat(".bad"), ec);
  if (ec)
    return Error{"could not set aside " + std::string(kNotificationsFile) + ": " + ec.message()};
  return {};
}

std::vector<Notice> drop_notified(std::vector<Notice> notices, const NoticeRecord& record) {
  std::set<std::string> keys;
  for (const RecentNotice& r : record.recent) keys.insert(r.notice.key);
  std::erase_if(notices, [&](const Notice& n) { return keys.contains(n.key); });
  return notices;
}

Json recent_notices_json(const NoticeRecord& record) {
  Json out = Json::array();
  for (auto it = record.recent.rbegin(); it != record.recent.rend(); ++it) {
    out.push_back(Json{{"at", it->at},
                       {"kind", notice_kind_name(it->notice.kind)},
                       {"repo", it->notice.repo},
                       {"text", it->notice.text},
                       {"view", it->notice.view}});
  }
  return out;
}

}  // namespace quillon
