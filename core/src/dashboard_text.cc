// The dashboard document, computed from the store's decoded records (kept in memory, or read
// once for the request) and written straight to text.

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string_view>
#include <unordered_map>

#include "json_writer.h"
#include "owner_figures.h"
#include "quillon/analytics.h"
#include "quillon/archive.h"
#include "quillon/dates.h"
#include "quillon/files.h"
#include "quillon/store.h"
#include "quillon/traffic.h"
#include "record_decoder.h"
#include "store_index.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

enum class RangeKind { kAll, k7, k30, k90 };

RangeKind range_kind(const Json& range) {
  if (range.is_string() && range.get_ref<const std::string&>() == "all") return RangeKind::kAll;
  if (const auto days = as_count(range); days && range.is_number_integer()) {
    if (*days == 7) return RangeKind::k7;
    if (*days == 90) return RangeKind::k90;
  }
  return RangeKind::k30;
}

// Days whose "%Y-%m-%d" text sorts as the days do: four-digit years.
const std::int64_t kFirstDay = *parse_day("0000-01-01");
const std::int64_t kLastDay = *parse_day("9999-12-31");

struct Delta {
  const std::string* name;
  std::int64_t delta;
};

// Largest change first; equal sizes keep their order.
void order_deltas(Delta* begin, Delta* end) {
  std::stable_sort(begin, end, [](const Delta& a, const Delta& b) {
    return std::llabs(a.delta) > std::llabs(b.delta);
  });
}

struct UsedHistory {
  const std::string* name;
  const HistoryFigures* figures;
};

// The sum of the values of the keys from `from` to `to` (both included) of `odd` (pairs of a
// key text and a value): such keys count where they sort among the day texts.
template <class Odd>
std::uint64_t odd_sum(const Odd& odd, std::int32_t from, std::int32_t to) {
  if (odd.empty()) return 0;
  const std::string first = day_text(from);
  const std::string last = day_text(to);
  std::uint64_t sum = 0;
  for (const auto& [key, value] : odd) {
    if (first <= key && key <= last) sum += value;
  }
  return sum;
}

// One metric of a snapshot: the total or one repository's figure.
struct Metric {
  std::uint64_t Totals::*total;
  std::uint64_t RepoFigures::*repo;
};
constexpr Metric kStars{&Totals::stars, &RepoFigures::stars};
constexpr Metric kDownloads{&Totals::downloads, &RepoFigures::downloads};

std::uint64_t growth(std::uint64_t newest, std::uint64_t baseline) {
  return newest > baseline ? newest - baseline : 0;
}

// The days with a traffic file of each repository of `newest`, as archive_entries wants them.
std::map<std::string, std::vector<std::int32_t>> kept_days(StoreIndex& index,
                                                           const SnapshotFigures* newest) {
  std::map<std::string, std::vector<std::int32_t>> kept;
  if (newest == nullptr) return kept;
  std::unordered_map<std::uint32_t, std::vector<std::int32_t>*> by_id;
  for (const RepoFigures& r : newest->repos) by_id[r.name] = &kept[index.name(r.name)];
  index.traffic().for_each([&](const StoreEntry<TrafficFigures>& entry) {
    if (!entry.record) return;
    if (const auto it = by_id.find(entry.record->repo); it != by_id.end()) {
      it->second->push_back(entry.record->day);
    }
  });
  for (auto& [repo, days] : kept) {
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
  }
  return kept;
}

// The newest snapshot by day, the later saved among equal days.
const SnapshotFigures* newest_by_day(StoreIndex& index) {
  const SnapshotFigures* newest = nullptr;
  for (const SnapshotFigures* s : index.snapshots_by_time()) {
    if (newest == nullptr || s->day >= newest->day) newest = s;
  }
  return newest;
}

class DocumentWriter {
 public:
  DocumentWriter(const fs::path& dir, StoreIndex& index, std::int64_t today, bool pretty,
                 std::size_t contributions, const CoverageRecords& coverage, std::string& out,
                 std::ostream* sink = nullptr)
      : dir_(dir),
        index_(index),
        today_(static_cast<std::int32_t>(today)),
        contributions_(contributions),
        coverage_(coverage),
        out_(out),
        sink_(sink),
        w_(out, pretty) {}

  void prepare(const Json& range);
  void write(const Json& extra);

 private:
  const std::string& day(std::int32_t d) {
    if (d >= start_ && d <= today_) {
      std::string& text = day_texts_[static_cast<std::size_t>(d - start_)];
      if (text.empty()) text = day_text(d);
      return text;
    }
    scratch_day_ = day_text(d);
    return scratch_day_;
  }
  // With a sink, hands what is written so far over to it once that is enough to be worth a
  // write, so that a large document is never whole in memory.
  void spill() {
    if (sink_ != nullptr && out_.size() >= (std::size_t{64} << 10)) {
      sink_->write(out_.data(), static_cast<std::streamsize>(out_.size()));
      out_.clear();
    }
  }
  std::uint64_t merged_sum(std::int32_t from, std::int32_t to) const;
  // merged_sum with the used histories' keys that are no days, of the window from..to.
  std::uint64_t window_sum(std::int32_t from, std::int32_t to) const {
    return merged_sum(from, to) + odd_sum(merged_odd_, from, to);
  }
  const UsedHistory* used_history(const std::string& name) const;

  // The `owners` member into owners_, when the portfolio has two owners or more.
  void gather_owners();
  void write_owners() { w_.any(owners_); }
  void write_health();
  void write_meta();
  void write_metrics();
  void write_repos();
  void write_series();
  void write_zero_point(std::int32_t d);
  void write_daily_point(std::int32_t d, std::uint64_t value, Delta* begin, Delta* end);
  void write_snapshot_daily(Metric metric);
  void write_history_daily();
  // One level point per day of the range from points sorted by day, days unique.
  void write_levels(const std::vector<std::pair<std::int32_t, std::uint64_t>>& points);
  std::vector<std::pair<std::int32_t, std::uint64_t>> snapshot_levels(Metric metric) const;
  void write_traffic();

  const fs::path& dir_;
  StoreIndex& index_;
  const std::int32_t today_;
  const std::size_t contributions_;
  const CoverageRecords& coverage_;
  std::string& out_;
  std::ostream* const sink_;
  JsonWriter w_;
  std::string scratch_day_;
  std::vector<std::string> day_texts_;

  std::vector<const SnapshotFigures*> by_date_;
  std::size_t snapshot_count_ = 0;
  const SnapshotFigures* newest_ = nullptr;
  std::int32_t start_ = 0;
  std::vector<UsedHistory> used_;  // ascending names
  // Histories the index does not keep, read from the disk for this document.
  std::vector<std::unique_ptr<HistoryFigures>> read_histories_;
  bool has_history_ = false;
  // Star counts of every day of any used history, summed: [merged_first_, …].
  std::int32_t merged_first_ = 0;
  std::vector<std::uint64_t> merged_;
  std::vector<char> merged_has_;
  // The used histories' keys that are no days, summed per key, ascending as texts.
  std::map<std::string_view, std::uint64_t> merged_odd_;
  // In-range snapshots: by_date_[in_from_, in_to_); the one before the range, if any.
  std::size_t in_from_ = 0;
  std::size_t in_to_ = 0;
  const SnapshotFigures* range_baseline_ = nullptr;

  struct TrafficDay {
    std::uint64_t views = 0, unique_views = 0, clones = 0, unique_clones = 0;
    bool any = false;
  };
  std::vector<TrafficDay> traffic_days_;
  struct ReferrerSum {
    std::string_view name;
    std::uint64_t count = 0, uniques = 0;
  };
  std::vector<ReferrerSum> referrers_;
  Json owners_;  // null: no such member
  std::vector<ArchiveEntry> archive_;
  std::vector<Json> archive_issues_;
  bool has_traffic_ = false;
  std::uint64_t views_ = 0;
  std::uint64_t clones_ = 0;

  // Per interned name, for snapshot deltas.
  std::vector<std::uint64_t> before_, now_;
  std::vector<std::uint32_t> before_mark_, now_mark_, seen_mark_;
  std::uint32_t mark_ = 0;
  std::vector<Delta> deltas_;
};

void DocumentWriter::prepare(const Json& range) {
  const std::int32_t ago90 = today_ - 90;

  const auto& by_time = index_.snapshots_by_time();
  snapshot_count_ = by_time.size();
  by_date_ = by_time;
  std::stable_sort(
      by_date_.begin(), by_date_.end(),
      [](const SnapshotFigures* a, const SnapshotFigures* b) { return a->day < b->day; });
  newest_ = by_date_.empty() ? nullptr : by_date_.back();

  switch (range_kind(range)) {
    case RangeKind::kAll:
      start_ = by_date_.empty() ? ago90 : by_date_.front()->day;
      break;
    case RangeKind::k7:
      start_ = today_ - 7;
      break;
    case RangeKind::k90:
      start_ = ago90;
      break;
    case RangeKind::k30:
      start_ = today_ - 30;
      break;
  }
  if (start_ <= today_) day_texts_.resize(static_cast<std::size_t>(today_ - start_) + 1);

  // The histories of the repositories of the last snapshot saved, by name.
  if (!by_time.empty()) {
    std::vector<const std::string*> names;
    for (const RepoFigures& r : by_time.back()->repos) names.push_back(&index_.name(r.name));
    std::sort(names.begin(), names.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
    names.erase(std::unique(names.begin(), names.end(),
                            [](const std::string* a, const std::string* b) { return *a == *b; }),
                names.end());
    for (const std::string* name : names) {
      const HistoryFigures* h = nullptr;
      if (name->find('\0') != std::string::npos) {
        // The system opens the file name up to the NUL byte, which has no ".json" and so is
        // not in the index: read it as the store's own reader does.
        if (const auto history = load_star_history(dir_, *name)) {
          read_histories_.push_back(std::make_unique<HistoryFigures>(figures_of(*history)));
          h = read_histories_.back().get();
        }
      } else {
        h = index_.history(file_stem(*name) + ".json");
      }
      if (h == nullptr) continue;
      used_.push_back(UsedHistory{name, h});
    }
  }

  std::int32_t lo = std::numeric_limits<std::int32_t>::max();
  std::int32_t hi = std::numeric_limits<std::int32_t>::min();
  for (const UsedHistory& u : used_) {
    if (u.figures->days.empty()) continue;
    lo = std::min(lo, u.figures->days.front().first);
    hi = std::max(hi, u.figures->days.back().first);
  }
  for (const UsedHistory& u : used_) {
    for (const auto& [key, value] : u.figures->odd) merged_odd_[key] += value;
  }
  has_history_ = lo <= hi || !merged_odd_.empty();
  if (lo <= hi) {
    merged_first_ = lo;
    merged_.assign(static_cast<std::size_t>(hi - lo) + 1, 0);
    merged_has_.assign(merged_.size(), 0);
    for (const UsedHistory& u : used_) {
      for (const auto& [d, v] : u.figures->days) {
        merged_[static_cast<std::size_t>(d - lo)] += v;
        merged_has_[static_cast<std::size_t>(d - lo)] = 1;
      }
    }
  }

  while (in_from_ < by_date_.size() && by_date_[in_from_]->day < start_) ++in_from_;
  in_to_ = in_from_;
  while (in_to_ < by_date_.size() && by_date_[in_to_]->day <= today_) ++in_to_;
  // The walk for the baseline stops at the first snapshot on or after the range start.
  range_baseline_ = in_from_ > 0 ? by_date_[in_from_ - 1] : nullptr;

  std::size_t names = 0;
  for (const SnapshotFigures* s : by_date_) {
    for (const RepoFigures& r : s->repos) names = std::max<std::size_t>(names, r.name + 1);
  }
  before_.assign(names, 0);
  now_.assign(names, 0);
  before_mark_.assign(names, 0);
  now_mark_.assign(names, 0);
  seen_mark_.assign(names, 0);
}

std::uint64_t DocumentWriter::merged_sum(std::int32_t from, std::int32_t to) const {
  if (!has_history_) return 0;
  const std::int32_t last = merged_first_ + static_cast<std::int32_t>(merged_.size()) - 1;
  std::uint64_t sum = 0;
  for (std::int32_t d = std::max(from, merged_first_); d <= std::min(to, last); ++d) {
    sum += merged_[static_cast<std::size_t>(d - merged_first_)];
  }
  return sum;
}

const UsedHistory* DocumentWriter::used_history(const std::string& name) const {
  const auto it =
      std::lower_bound(used_.begin(), used_.end(), name,
                       [](const UsedHistory& u, const std::string& n) { return *u.name < n; });
  return it != used_.end() && *it->name == name ? &*it : nullptr;
}

void DocumentWriter::write(const Json& extra) {
  // Traffic sums feed the metrics, so they are taken before anything is written.
  traffic_days_.assign(day_texts_.size(), TrafficDay{});
  std::unordered_map<std::string_view, std::size_t> referrer_at;
  index_.traffic().for_each([&](const StoreEntry<TrafficFigures>& entry) {
    if (!entry.record) return;
    has_traffic_ = true;
    const TrafficFigures& t = *entry.record;
    if (t.day < start_ || t.day > today_) return;
    TrafficDay& d = traffic_days_[static_cast<std::size_t>(t.day - start_)];
    d.any = true;
    d.views += t.views;
    d.unique_views += t.unique_views;
    d.clones += t.clones;
    d.unique_clones += t.unique_clones;
    for (const ReferrerEntry& r : t.referrers) {
      const auto [it, inserted] = referrer_at.try_emplace(r.referrer, referrers_.size());
      if (inserted) referrers_.push_back(ReferrerSum{r.referrer});
      ReferrerSum& sum = referrers_[it->second];
      sum.count += r.count;
      sum.uniques += r.uniques;
    }
  });
  for (const TrafficDay& d : traffic_days_) {
    if (!d.any) continue;
    views_ += d.views;
    clones_ += d.clones;
  }
  archive_ = archive_entries(kept_days(index_, newest_), coverage_.covered, today_,
                             coverage_.no_traffic_access);
  archive_issues_ = archive_issues(archive_);
  gather_owners();

  // The document's members in ascending order, with the caller's members merged in.
  struct Member {
    const char* key;
    void (DocumentWriter::*write)();
  };
  static constexpr Member kMembers[] = {
      {"health", &DocumentWriter::write_health},   {"meta", &DocumentWriter::write_meta},
      {"metrics", &DocumentWriter::write_metrics}, {"owners", &DocumentWriter::write_owners},
      {"repos", &DocumentWriter::write_repos},     {"series", &DocumentWriter::write_series}};
  static const Json kNoMembers = Json::object();
  const Json& added = extra.is_object() ? extra : kNoMembers;
  auto it = added.begin();
  w_.begin_object();
  for (const Member& m : kMembers) {
    for (; it != added.end() && it.key() < m.key; ++it) {
      w_.key(it.key());
      w_.any(it.value());
    }
    if (it != added.end() && it.key() == m.key) {  // the caller's member replaces ours
      w_.key(it.key());
      w_.any(it.value());
      ++it;
      continue;
    }
    if (m.write == &DocumentWriter::write_owners && owners_.is_null()) continue;
    w_.key(m.key);
    (this->*m.write)();
    spill();
  }
  for (; it != added.end(); ++it) {
    w_.key(it.key());
    w_.any(it.value());
  }
  w_.end_object();
}

void DocumentWriter::gather_owners() {
  if (newest_ == nullptr) return;
  std::vector<std::string_view> names;
  for (const RepoFigures& r : newest_->repos) names.push_back(index_.name(r.name));
  OwnerSplit split(names, today_, start_);
  if (!split.wanted()) return;
  // Each interned name's share, worked out once.
  constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> share_by_id;
  auto share = [&](std::uint32_t id) {
    if (id >= share_by_id.size()) share_by_id.resize(id + 1, kUnknown);
    if (share_by_id[id] == kUnknown) share_by_id[id] = split.share_of(index_.name(id));
    return share_by_id[id];
  };
  for (const SnapshotFigures* s : by_date_) {
    split.add_snapshot(s->day);
    for (const RepoFigures& r : s->repos) {
      split.add_repo(share(r.name), RepoTotals{{},
                                               r.stars,
                                               r.downloads,
                                               r.npm_downloads(),
                                               r.pypi_downloads(),
                                               r.crate_downloads()});
    }
  }
  for (const UsedHistory& u : used_) {
    const std::size_t at = split.share_of(*u.name);
    for (const auto& [d, v] : u.figures->days) split.add_star_day(at, d, v);
  }
  index_.traffic().for_each([&](const StoreEntry<TrafficFigures>& entry) {
    if (!entry.record) return;
    const TrafficFigures& t = *entry.record;
    split.add_traffic_day(share(t.repo), t.day, t.views, t.unique_views, t.clones, t.unique_clones,
                          t.referrers);
  });
  owners_ = split.to_json(has_history_, newest_->totals.stars);
}

void DocumentWriter::write_health() {
  const auto& health = index_.health();
  w_.begin_object();
  const bool fetched = health && health->fetched_at >= 1;
  auto rows = [&](const std::vector<Json>* list, const std::vector<Json>& added = {}) {
    w_.begin_array();
    if (fetched) {
      for (const Json& row : *list) w_.any(row);
    }
    for (const Json& row : added) w_.any(row);
    w_.end_array();
  };
  w_.key("builds");
  rows(fetched ? &health->builds : nullptr);
  w_.key("fetchedAt");
  if (fetched) {
    w_.value(health->fetched_at);
  } else {
    w_.null();
  }
  w_.key("issueCount");
  w_.value(
      static_cast<std::uint64_t>((fetched ? health->issues.size() : 0) + archive_issues_.size()));
  w_.key("issues");
  rows(fetched ? &health->issues : nullptr, archive_issues_);
  w_.key("releases");
  rows(fetched ? &health->releases : nullptr);
  w_.end_object();
}

void DocumentWriter::write_meta() {
  w_.begin_object();
  w_.key("hasStarHistory");
  w_.value(has_history_);
  w_.key("hasTraffic");
  w_.value(has_traffic_);
  w_.key("lastSnapshotAt");
  if (newest_ != nullptr) {
    w_.value(newest_->timestamp);
  } else {
    w_.null();
  }
  w_.key("rangeEnd");
  w_.value(day(today_));
  w_.key("rangeStart");
  w_.value(day(start_));
  w_.key("snapshotCount");
  w_.value(static_cast<std::uint64_t>(snapshot_count_));
  w_.end_object();
}

void DocumentWriter::write_metrics() {
  // Baselines: the last snapshot in date order passing the test; the walk stops at the
  // first one that fails it.
  auto baseline = [&](auto test) -> const SnapshotFigures* {
    const SnapshotFigures* found = nullptr;
    for (const SnapshotFigures* s : by_date_) {
      if (!test(s->day)) break;
      found = s;
    }
    return found;
  };
  const std::int32_t ago7 = today_ - 7;
  const std::int32_t ago30 = today_ - 30;
  const SnapshotFigures* base_today = baseline([&](std::int32_t d) { return d < today_; });
  const SnapshotFigures* base_7 = baseline([&](std::int32_t d) { return d <= ago7; });
  const SnapshotFigures* base_30 = baseline([&](std::int32_t d) { return d <= ago30; });
  auto growth_over = [&](const SnapshotFigures* base, Metric metric) -> std::uint64_t {
    if (base == nullptr || newest_ == nullptr) return 0;
    return growth(newest_->totals.*metric.total, base->totals.*metric.total);
  };
  std::uint64_t npm = 0, pypi = 0, crates = 0;
  if (newest_ != nullptr) {
    for (const RepoFigures& r : newest_->repos) {
      npm += r.npm_downloads().value_or(0);
      pypi += r.pypi_downloads().value_or(0);
      crates += r.crate_downloads().value_or(0);
    }
  }
  auto u = [&](const char* key, std::uint64_t v) {
    w_.key(key);
    w_.value(v);
  };
  w_.begin_object();
  u("clones14d", clones_);
  u("crateDownloads", crates);
  u("downloads30d", growth_over(base_30, kDownloads));
  u("downloads7d", growth_over(base_7, kDownloads));
  u("downloadsToday", growth_over(base_today, kDownloads));
  u("npmDownloads", npm);
  u("pypiDownloads", pypi);
  u("stars30d", has_history_ ? window_sum(ago30, today_) : growth_over(base_30, kStars));
  u("stars7d", has_history_ ? window_sum(ago7, today_) : growth_over(base_7, kStars));
  u("starsToday", has_history_ ? window_sum(today_, today_) : growth_over(base_today, kStars));
  u("totalDownloads", newest_ ? newest_->totals.downloads : 0);
  u("totalStars", newest_ ? newest_->totals.stars : 0);
  u("views14d", views_);
  w_.end_object();
}

void DocumentWriter::write_repos() {
  auto optional = [&](const char* key, const std::optional<std::uint64_t>& v) {
    w_.key(key);
    if (v) {
      w_.value(*v);
    } else {
      w_.null();
    }
  };
  auto window = [&](const UsedHistory* h, std::int32_t from) -> std::uint64_t {
    if (h == nullptr) return 0;
    const auto& days = h->figures->days;
    auto it = std::lower_bound(days.begin(), days.end(), std::make_pair(from, std::uint64_t{0}));
    std::uint64_t sum = odd_sum(h->figures->odd, from, today_);
    for (; it != days.end() && it->first <= today_; ++it) sum += it->second;
    return sum;
  };
  w_.begin_array();
  if (newest_ != nullptr) {
    for (const RepoFigures& r : newest_->repos) {
      const std::string& name = index_.name(r.name);
      const UsedHistory* h = has_history_ ? used_history(name) : nullptr;
      w_.begin_object();
      optional("crateDownloads", r.crate_downloads());
      w_.key("downloads");
      w_.value(r.downloads);
      w_.key("name");
      w_.value(name);
      optional("npmDownloads", r.npm_downloads());
      optional("pypiDownloads", r.pypi_downloads());
      w_.key("stars");
      w_.value(r.stars);
      w_.key("stars30d");
      w_.value(window(h, today_ - 30));
      w_.key("stars7d");
      w_.value(window(h, today_ - 7));
      w_.end_object();
    }
  }
  w_.end_array();
}

void DocumentWriter::write_zero_point(std::int32_t d) {
  w_.begin_object();
  w_.key("date");
  w_.value(day(d));
  w_.key("repos");
  w_.begin_array();
  w_.end_array();
  w_.key("value");
  w_.value(std::int64_t{0});
  w_.end_object();
  spill();
}

void DocumentWriter::write_daily_point(std::int32_t d, std::uint64_t value, Delta* begin,
                                       Delta* end) {
  w_.begin_object();
  w_.key("date");
  w_.value(day(d));
  w_.key("repos");
  w_.begin_array();
  const auto count = static_cast<std::size_t>(end - begin);
  const std::size_t shown = std::min(count, contributions_);
  for (const Delta* p = begin; p != begin + shown; ++p) {
    w_.begin_object();
    w_.key("delta");
    w_.value(p->delta);
    w_.key("name");
    w_.value(*p->name);
    w_.end_object();
  }
  w_.end_array();
  if (shown < count) {
    w_.key("reposMore");
    w_.value(static_cast<std::uint64_t>(count - shown));
  }
  w_.key("value");
  w_.value(value);
  w_.end_object();
  spill();
}

void DocumentWriter::write_snapshot_daily(Metric metric) {
  w_.begin_array();
  if (in_from_ < in_to_ && start_ <= today_) {
    std::int32_t next_day = by_date_[in_from_]->day;
    const SnapshotFigures* previous = range_baseline_;
    for (std::size_t i = in_from_; i < in_to_; ++i) {
      const SnapshotFigures* s = by_date_[i];
      const SnapshotFigures* p = previous;
      previous = s;
      // Of several snapshots of one day, the last one's point stands.
      if (i + 1 < in_to_ && by_date_[i + 1]->day == s->day) continue;
      for (; next_day < s->day; ++next_day) write_zero_point(next_day);
      next_day = s->day + 1;
      if (p == nullptr) {
        write_daily_point(s->day, 0, nullptr, nullptr);
        continue;
      }
      ++mark_;
      for (const RepoFigures& r : p->repos) {
        before_[r.name] = r.*metric.repo;
        before_mark_[r.name] = mark_;
      }
      for (const RepoFigures& r : s->repos) {
        now_[r.name] = r.*metric.repo;
        now_mark_[r.name] = mark_;
      }
      deltas_.clear();
      auto add = [&](std::uint32_t id) {
        if (seen_mark_[id] == mark_) return;
        seen_mark_[id] = mark_;
        const std::int64_t a = now_mark_[id] == mark_ ? static_cast<std::int64_t>(now_[id]) : 0;
        const std::int64_t b =
            before_mark_[id] == mark_ ? static_cast<std::int64_t>(before_[id]) : 0;
        const std::int64_t delta = a - b;
        if (delta != 0) deltas_.push_back(Delta{&index_.name(id), delta});
      };
      for (const RepoFigures& r : s->repos) add(r.name);
      for (const RepoFigures& r : p->repos) add(r.name);
      order_deltas(deltas_.data(), deltas_.data() + deltas_.size());
      write_daily_point(s->day, growth(s->totals.*metric.total, p->totals.*metric.total),
                        deltas_.data(), deltas_.data() + deltas_.size());
    }
    for (; next_day <= today_; ++next_day) write_zero_point(next_day);
  }
  w_.end_array();
}

void DocumentWriter::write_history_daily() {
  w_.begin_array();
  if (start_ <= today_) {
    // Each day's shares in the order of the histories' names, gathered in two passes.
    const std::size_t span = day_texts_.size();
    std::vector<std::uint32_t> offset(span + 1, 0);
    auto in_range = [&](const HistoryFigures& h) {
      const auto first =
          std::lower_bound(h.days.begin(), h.days.end(), std::make_pair(start_, std::uint64_t{0}));
      auto last = first;
      while (last != h.days.end() && last->first <= today_) ++last;
      return std::make_pair(first, last);
    };
    for (const UsedHistory& u : used_) {
      const auto [first, last] = in_range(*u.figures);
      for (auto it = first; it != last; ++it)
        ++offset[static_cast<std::size_t>(it->first - start_) + 1];
    }
    for (std::size_t i = 0; i < span; ++i) offset[i + 1] += offset[i];
    std::vector<Delta> shares(offset[span]);
    std::vector<std::uint64_t> totals(span, 0);
    std::vector<std::uint32_t> fill(offset.begin(), offset.end() - 1);
    for (const UsedHistory& u : used_) {
      const auto [first, last] = in_range(*u.figures);
      for (auto it = first; it != last; ++it) {
        const auto at = static_cast<std::size_t>(it->first - start_);
        totals[at] += it->second;
        shares[fill[at]++] = Delta{u.name, static_cast<std::int64_t>(it->second)};
      }
    }
    std::size_t first_day = span;
    for (std::size_t i = 0; i < span; ++i) {
      if (offset[i + 1] > offset[i]) {
        first_day = i;
        break;
      }
    }
    // A key that is no day, sorting within the range, has no point of its own but starts the
    // series at the first day after it.
    if (const auto odd = merged_odd_.lower_bound(day(start_));
        odd != merged_odd_.end() && odd->first <= day(today_)) {
      for (std::size_t i = 0; i < first_day; ++i) {
        if (odd->first < day(start_ + static_cast<std::int32_t>(i))) {
          first_day = i;
          break;
        }
      }
    }
    for (std::size_t i = first_day; i < span; ++i) {
      const auto d = static_cast<std::int32_t>(start_ + static_cast<std::int32_t>(i));
      if (offset[i + 1] == offset[i]) {
        write_zero_point(d);
        continue;
      }
      Delta* begin = shares.data() + offset[i];
      Delta* end = shares.data() + offset[i + 1];
      order_deltas(begin, end);
      write_daily_point(d, totals[i], begin, end);
    }
  }
  w_.end_array();
}

void DocumentWriter::write_levels(
    const std::vector<std::pair<std::int32_t, std::uint64_t>>& points) {
  w_.begin_array();
  if (!points.empty() && start_ <= today_) {
    std::uint64_t carry = points.front().second;
    auto next =
        std::lower_bound(points.begin(), points.end(), std::make_pair(start_, std::uint64_t{0}));
    for (std::int32_t d = start_; d <= today_; ++d) {
      if (next != points.end() && next->first == d) {
        carry = next->second;
        ++next;
      }
      w_.begin_object();
      w_.key("date");
      w_.value(day(d));
      w_.key("value");
      w_.value(carry);
      w_.end_object();
      spill();
    }
  }
  w_.end_array();
}

std::vector<std::pair<std::int32_t, std::uint64_t>> DocumentWriter::snapshot_levels(
    Metric metric) const {
  std::vector<std::pair<std::int32_t, std::uint64_t>> points;
  for (std::size_t i = in_from_; i < in_to_; ++i) {
    const SnapshotFigures* s = by_date_[i];
    if (!points.empty() && points.back().first == s->day) {
      points.back().second = s->totals.*metric.total;
    } else {
      points.emplace_back(s->day, s->totals.*metric.total);
    }
  }
  if (points.empty() && newest_ != nullptr) {
    points.emplace_back(newest_->day, newest_->totals.*metric.total);
  }
  return points;
}

void DocumentWriter::write_traffic() {
  w_.begin_object();
  w_.key("archive");
  // Entry by entry: the whole list as one JSON tree takes many times its text.
  w_.begin_array();
  // The page's form names only the lost ranges its tooltip shows, as with contributions.
  const std::size_t ranges =
      contributions_ == kAllContributions ? kAllMissingRanges : kShownMissingRanges;
  for (const ArchiveEntry& entry : archive_) {
    w_.any(archive_entry_json(entry, ranges));
    spill();
  }
  w_.end_array();
  w_.key("daily");
  w_.begin_array();
  for (std::size_t i = 0; i < traffic_days_.size(); ++i) {
    const TrafficDay& d = traffic_days_[i];
    if (!d.any) continue;
    w_.begin_object();
    w_.key("clones");
    w_.value(d.clones);
    w_.key("date");
    w_.value(day(start_ + static_cast<std::int32_t>(i)));
    w_.key("uniqueClones");
    w_.value(d.unique_clones);
    w_.key("uniqueViews");
    w_.value(d.unique_views);
    w_.key("views");
    w_.value(d.views);
    w_.end_object();
  }
  w_.end_array();
  w_.key("referrers");
  std::sort(referrers_.begin(), referrers_.end(), [](const ReferrerSum& a, const ReferrerSum& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
  if (referrers_.size() > 20) referrers_.resize(20);
  w_.begin_array();
  for (const ReferrerSum& r : referrers_) {
    w_.begin_object();
    w_.key("count");
    w_.value(r.count);
    w_.key("referrer");
    w_.value(r.name);
    w_.key("uniques");
    w_.value(r.uniques);
    w_.end_object();
  }
  w_.end_array();
  w_.end_object();
}

void DocumentWriter::write_series() {
  w_.begin_object();
  w_.key("downloadsDaily");
  write_snapshot_daily(kDownloads);
  w_.key("downloadsTotal");
  write_levels(snapshot_levels(kDownloads));
  w_.key("starsCumulative");
  if (has_history_) {
    std::vector<std::pair<std::int32_t, std::uint64_t>> points;
    std::uint64_t base = merged_sum(std::numeric_limits<std::int32_t>::min(), start_ - 1);
    // Keys that are no days add to the level where they sort among the day texts. Such a key
    // before every day of the range is a level no day shows, yet the range starts from it:
    // a point on the day before the range carries it.
    const std::string first_text = day_text(start_);
    const std::string last_text = day_text(today_);
    auto odd = merged_odd_.begin();
    for (; odd != merged_odd_.end() && odd->first < first_text; ++odd) base += odd->second;
    std::optional<std::uint64_t> before_days;
    auto add_odd_below = [&](std::string_view bound) {
      for (; odd != merged_odd_.end() && odd->first < bound; ++odd) {
        base += odd->second;
        if (points.empty() && !before_days) before_days = base;
      }
    };
    const std::int32_t last = merged_first_ + static_cast<std::int32_t>(merged_.size()) - 1;
    for (std::int32_t d = std::max(start_, merged_first_); d <= std::min(today_, last); ++d) {
      const auto at = static_cast<std::size_t>(d - merged_first_);
      if (!merged_has_[at]) continue;
      add_odd_below(day(d));
      base += merged_[at];
      points.emplace_back(d, base);
    }
    add_odd_below(last_text);
    if (before_days) points.insert(points.begin(), {start_ - 1, *before_days});
    const std::uint64_t total_stars = newest_ ? newest_->totals.stars : 0;
    if (points.empty() && total_stars != 0) points.emplace_back(today_, total_stars);
    write_levels(points);
  } else {
    write_levels(snapshot_levels(kStars));
  }
  w_.key("starsDaily");
  if (has_history_) {
    write_history_daily();
  } else {
    write_snapshot_daily(kStars);
  }
  w_.key("traffic");
  write_traffic();
  w_.end_object();
}

// The folders a document is made from.
constexpr unsigned kDocumentFolders = (1u << kRootFolder) | (1u << kSnapshotFolder) |
                                      (1u << kStarHistoryFolder) | (1u << kTrafficFolder);

// The document from the records of `index`, written to `sink` when there is one (and then
// returned empty). Throws ClockOutOfRange for a "today" whose range reaches outside
// four-digit years, where day texts no longer sort as days.
std::string indexed_text(const fs::path& dir, StoreIndex& index, const Json& range,
                         std::int64_t now_ms, bool pretty, const Json& extra,
                         std::size_t contributions, const CoverageRecords& coverage,
                         std::ostream* sink = nullptr) {
  const std::int64_t today = day_number_of(now_ms);
  if (today - 90 < kFirstDay || today > kLastDay) {
    throw ClockOutOfRange("the clock says today is " + day_text(today) +
                          ", outside the days the dashboard can show (" + day_text(kFirstDay + 90) +
                          " to " + day_text(kLastDay) + ")");
  }
  // Each form of each range keeps its own size, so that a capped one reserves no whole one's.
  const std::size_t form = (static_cast<std::size_t>(range_kind(range)) * 2 + pretty) * 2 +
                           (contributions != kAllContributions);
  std::size_t& hint = index.size_hint(form);
  std::string out;
  if (sink == nullptr) out.reserve(hint + hint / 8);
  DocumentWriter writer(dir, index, today, pretty, contributions, coverage, out, sink);
  writer.prepare(range);
  writer.write(extra);
  if (sink != nullptr) {
    sink->write(out.data(), static_cast<std::streamsize>(out.size()));
    out.clear();
    return out;
  }
  hint = out.size();
  return out;
}

#if QUILLON_STORE_INDEX
// What `read` answers from the index of `dir` brought up to date; nullopt when there is no
// index that can be kept up to date.
template <class Read>
auto from_index(const fs::path& dir, Read read)
    -> std::optional<decltype(read(std::declval<StoreIndex&>()))> {
  if (auto index = store_index(dir, true)) {
    std::lock_guard lock(index->mutex());
    try {
      if (index->sync(dir)) return read(*index);
    } catch (const ClockOutOfRange&) {
      throw;  // the same from any records
    } catch (...) {
      // Out of memory halfway: let go of the index and answer from the disk.
      index->reset();
    }
  }
  return std::nullopt;
}
#endif  // QUILLON_STORE_INDEX

// What `read` answers from the records of `dir`: the kept index brought up to date where
// there is one, or else `folders` read from the disk for this answer alone.
template <class Read>
auto from_records(const fs::path& dir, unsigned folders, Read read)
    -> decltype(read(std::declval<StoreIndex&>())) {
#if QUILLON_STORE_INDEX
  if (auto answer = from_index(dir, read)) return std::move(*answer);
#endif
  return read(*StoreIndex::load_once(dir, folders));
}

// The text as the store's index keeps it for later requests.
std::shared_ptr<const std::string> shared_dashboard_text(const fs::path& dir, const Json& range,
                                                         std::int64_t now_ms, JsonLayout layout,
                                                         const Json& extra,
                                                         std::size_t contributions) {
  const bool pretty = layout == JsonLayout::kPretty;
  for (const char* folder : {kSnapshotsDir, kStarHistoryDir, kTrafficDir}) ensure_dir(dir / folder);
  return from_records(dir, kDocumentFolders, [&](StoreIndex& index) {
    std::string key = std::to_string(static_cast<int>(range_kind(range))) + "|" +
                      std::to_string(day_number_of(now_ms)) + "|" + (pretty ? "p" : "c") + "|" +
                      std::to_string(contributions) + "|" + to_compact(extra);
    if (auto cached = index.cached_document(key)) return cached;
    // Coverage records are not kept by the index; they change only in a fetch run, which
    // saves a snapshot afterwards and so lets go of every kept document.
    auto kept = std::make_shared<const std::string>(indexed_text(
        dir, index, range, now_ms, pretty, extra, contributions, load_coverage_records(dir)));
    index.keep_document(std::move(key), kept);
    return kept;
  });
}

}  // namespace

std::string dashboard_text(const fs::path& dir, const Json& range, std::int64_t now_ms,
                           JsonLayout layout, const Json& extra, std::size_t contributions) {
  return *shared_dashboard_text(dir, range, now_ms, layout, extra, contributions);
}

void write_dashboard(const fs::path& dir, const Json& range, std::int64_t now_ms, JsonLayout layout,
                     std::ostream& out) {
  const bool pretty = layout == JsonLayout::kPretty;
  for (const char* folder : {kSnapshotsDir, kStarHistoryDir, kTrafficDir}) ensure_dir(dir / folder);
  auto write = [&](StoreIndex& index) {
    indexed_text(dir, index, range, now_ms, pretty, Json::object(), kAllContributions,
                 load_coverage_records(dir), &out);
    return true;
  };
#if QUILLON_STORE_INDEX
  bool started = false;
  const auto written = from_index(dir, [&](StoreIndex& index) {
    // Written once and not kept: nothing is served from this index again.
    started = true;
    return write(index);
  });
  if (written) return;
  // Part of the document may be out already: never write a second one after it.
  if (started) throw std::bad_alloc();
#endif
  write(*StoreIndex::load_once(dir, kDocumentFolders));
}

std::vector<ArchiveEntry> load_archive_status(const fs::path& dir, std::int64_t now_ms) {
  for (const char* folder : {kSnapshotsDir, kStarHistoryDir, kTrafficDir}) ensure_dir(dir / folder);
  CoverageRecords coverage = load_coverage_records(dir);
  const std::int64_t today = day_number_of(now_ms);
  return from_records(dir, (1u << kSnapshotFolder) | (1u << kTrafficFolder),
                      [&](StoreIndex& index) {
                        return archive_entries(kept_days(index, newest_by_day(index)),
                                               coverage.covered, today, coverage.no_traffic_access);
                      });
}

std::optional<Snapshot> load_latest_snapshot(const fs::path& dir) {
  for (const char* folder : {kSnapshotsDir, kStarHistoryDir, kTrafficDir}) ensure_dir(dir / folder);
  return from_records(dir, 1u << kSnapshotFolder, [](StoreIndex& index) -> std::optional<Snapshot> {
    const auto& by_time = index.snapshots_by_time();
    if (by_time.empty()) return std::nullopt;
    const SnapshotFigures& f = *by_time.back();
    Snapshot s;
    s.timestamp = f.timestamp;
    s.date = day_text(f.day);
    s.totals = f.totals;
    for (const RepoFigures& r : f.repos) {
      s.repos.push_back(RepoTotals{index.name(r.name), r.stars, r.downloads, r.npm_downloads(),
                                   r.pypi_downloads(), r.crate_downloads()});
    }
    return s;
  });
}

}  // namespace quillon
