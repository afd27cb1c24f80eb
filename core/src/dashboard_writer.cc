// The dashboard document's members but its series: what is worked out before anything is
// written, the health lists, the metrics and the repositories.

#include "dashboard_writer.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "owner_figures.h"
#include "quillon/files.h"
#include "quillon/store.h"
#include "record_decoder.h"

namespace quillon {

// A number counts only when it is stored as an integer: 7 gives k7, while 7.0 fails
// is_number_integer and falls through to k30, as do null, other texts and other counts.
RangeKind range_kind(const Json& range) {
  if (range.is_string() && range.get_ref<const std::string&>() == "all") return RangeKind::kAll;
  if (const auto days = as_count(range); days && range.is_number_integer()) {
    if (*days == 7) return RangeKind::k7;
    if (*days == 90) return RangeKind::k90;
  }
  return RangeKind::k30;
}

// The days with a traffic file of each repository of `newest`, as archive_entries wants them.
std::map<std::string, std::vector<std::int32_t>> kept_days(StoreIndex& index,
                                                           const SnapshotFigures* newest) {
  std::map<std::string, std::vector<std::int32_t>> kept;
  if (newest == nullptr) return kept;
  std::unordered_map<std::uint32_t, std::vector<std::int32_t>*> by_id;
  // Each name gets its entry here, so a repository without traffic files still appears, with an
  // empty list. The pointers into `kept` stay valid while later names are inserted because a
  // std::map doesn't move its nodes.
  for (const RepoFigures& r : newest->repos) by_id[r.name] = &kept[index.name(r.name)];
  index.traffic().for_each([&](const StoreEntry<TrafficFigures>& entry) {
    if (!entry.record) return;
    if (const auto it = by_id.find(entry.record->repo); it != by_id.end()) {
      it->second->push_back(entry.record->day);
    }
  });
  for (auto& [repo, days] : kept) {
    // std::unique drops only adjacent equals, so the sort has to come first. Two records of one
    // repository for the same day then count as one day.
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
  }
  return kept;
}

// Works out everything that write and the member writers read: the range, the snapshots in date
// order, the used histories and their merged sums. Call it once, before write: used_, merged_odd_
// and in_from_ are added to here without being reset.
void DocumentWriter::prepare(const Json& range) {
  const std::int32_t ago90 = today_ - 90;

  const auto& by_time = index_.snapshots_by_time();
  snapshot_count_ = by_time.size();
  by_date_ = by_time;
  // The stable sort keeps snapshots of one day in the order of by_time, so newest_ is the last of
  // the latest day. The histories below go by by_time.back() instead, which can be another
  // snapshot when the two orders differ.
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
  // One slot per day with both ends included, so a range of 7 days has 8. The texts are filled in
  // on demand by day(). If the first snapshot lies after today, "all" gives a start past the end
  // and the vector stays empty; write sizes traffic_days_ from it and skips all records in that
  // case.
  if (start_ <= today_) day_texts_.resize(static_cast<std::size_t>(today_ - start_) + 1);

  // The histories of the repositories of the last snapshot saved, by name.
  if (!by_time.empty()) {
    std::vector<const std::string*> names;
    for (const RepoFigures& r : by_time.back()->repos) names.push_back(&index_.name(r.name));
    // used_ is filled in this order, and used_history searches it by halves, so the names must
    // ascend. Removing repeats keeps a history from being added twice to the merged sums.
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
          // Each history read here has its own allocation, so the pointer kept in used_ stays good
          // when read_histories_ grows.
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
  // Finds the first and last day over the used histories, relying on each `days` list being
  // ascending. If none has a day, lo stays above hi, and that is the test for "no days" further
  // down.
  for (const UsedHistory& u : used_) {
    if (u.figures->days.empty()) continue;
    lo = std::min(lo, u.figures->days.front().first);
    hi = std::max(hi, u.figures->days.back().first);
  }
  for (const UsedHistory& u : used_) {
    // merged_odd_ keeps views of the key texts, not copies, so the histories they come from must
    // stay alive until the document is written.
    for (const auto& [key, value] : u.figures->odd) merged_odd_[key] += value;
  }
  // A history with neither days nor odd keys doesn't count. This flag decides whether the star
  // metrics are summed from histories or taken as differences between snapshots.
  has_history_ = lo <= hi || !merged_odd_.empty();
  if (lo <= hi) {
    merged_first_ = lo;
    // One slot per day from lo to hi: with days 100 to 103 there are 4 slots, and day 102 is at
    // index 2. merged_has_ tells a day recorded with 0 stars from a day that no history mentions.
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
  // The range is half open and may be empty. With snapshot days 10, 12, 12 and 15, a start of 12
  // and today at 14, in_from_ is 1 and in_to_ is 3, and the baseline is the snapshot of day 10.
  in_to_ = in_from_;
  while (in_to_ < by_date_.size() && by_date_[in_to_]->day <= today_) ++in_to_;
  // The walk for the baseline stops at the first snapshot on or after the range start.
  range_baseline_ = in_from_ > 0 ? by_date_[in_from_ - 1] : nullptr;

  // The arrays below are indexed directly by interned name, so they need one slot more than the
  // highest id in any snapshot, not one per repository.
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

// Both ends are included and the window is cut to the days that merged_ holds. With merged_first_
// at 100 and 4 slots, a window of 102 to 110 adds the slots 2 and 3. When the histories hold
// nothing but odd keys, merged_ is empty, `last` falls before merged_first_ and the sum is 0.
std::uint64_t DocumentWriter::merged_sum(std::int32_t from, std::int32_t to) const {
  if (!has_history_) return 0;
  const std::int32_t last = merged_first_ + static_cast<std::int32_t>(merged_.size()) - 1;
  std::uint64_t sum = 0;
  for (std::int32_t d = std::max(from, merged_first_); d <= std::min(to, last); ++d) {
    sum += merged_[static_cast<std::size_t>(d - merged_first_)];
  }
  return sum;
}

// lower_bound gives the first name not less than the one asked for, which may be a different name,
// hence the second comparison. The result points into used_.
const UsedHistory* DocumentWriter::used_history(const std::string& name) const {
  const auto it =
      std::lower_bound(used_.begin(), used_.end(), name,
                       [](const UsedHistory& u, const std::string& n) { return *u.name < n; });
  return it != used_.end() && *it->name == name ? &*it : nullptr;
}

// Needs prepare to have run, and runs once per writer, since the sums below add to what the
// members already hold. An `extra` that is not an object counts as having no members.
void DocumentWriter::write(const Json& extra) {
  // Traffic sums feed the metrics, so they are taken before anything is written.
  traffic_days_.assign(day_texts_.size(), TrafficDay{});
  std::unordered_map<std::string_view, std::size_t> referrer_at;
  index_.traffic().for_each([&](const StoreEntry<TrafficFigures>& entry) {
    if (!entry.record) return;
    // Set before the range test, so it tells whether the store has any decoded traffic at all,
    // even when none falls in the range.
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
      // The map holds positions rather than pointers because referrers_ moves its elements as it
      // grows. Sums stay in the order in which the referrers were first met.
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
  // Worked out ahead of the writing because write_health puts the number of issues before the list
  // itself.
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
  // Both sides ascend by key, since a Json object iterates in key order, so one pass merges them;
  // kMembers must stay sorted for this. With extra members "alpha", "metrics" and "zeta", the
  // first goes before "health", the second takes the place of write_metrics and the third follows
  // "series".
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
    // Tested before the key is written, as a key without a value would not be valid JSON. An
    // "owners" member from the caller has already been handled above and is still written.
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
  // Looks up a share by interned id and asks split for it the first time that id turns up.
  // kUnknown marks the ids not asked for yet, including the gaps that a resize opens.
  auto share = [&](std::uint32_t id) {
    if (id >= share_by_id.size()) share_by_id.resize(id + 1, kUnknown);
    if (share_by_id[id] == kUnknown) share_by_id[id] = split.share_of(index_.name(id));
    return share_by_id[id];
  };
  for (const SnapshotFigures* s : by_date_) {
    // add_repo takes no day, so a snapshot's repositories have to follow its own add_snapshot
    // call. Their name is left empty because the share index already says where the figures go.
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
  // Health without a fetch time of at least 1 is treated as never fetched: its lists come out
  // empty and fetchedAt is null, but the archive's issues are still listed. `rows` follows its
  // list pointer under this same flag, so the null passed otherwise is not touched.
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
  // Must match the rows written under "issues": 3 fetched and 2 from the archive give 5.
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
  // With today at 100 and snapshots on days 92, 93 and 99, the baselines are 99 for today and 93
  // for 7 days, and there is none for 30 days.
  const SnapshotFigures* base_today = baseline([&](std::int32_t d) { return d < today_; });
  const SnapshotFigures* base_7 = baseline([&](std::int32_t d) { return d <= ago7; });
  const SnapshotFigures* base_30 = baseline([&](std::int32_t d) { return d <= ago30; });
  auto growth_over = [&](const SnapshotFigures* base, Metric metric) -> std::uint64_t {
    // Without a baseline the growth is 0, so the whole total of a young archive isn't reported as
    // new.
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
  // Windows over histories include both ends, so today - 30 to today takes in 31 days.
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
    // Pairs compare by day and then by value. As 0 is the least value, the search lands on the
    // entry of `from` itself, whatever its count, or on the next later day.
    auto it = std::lower_bound(days.begin(), days.end(), std::make_pair(from, std::uint64_t{0}));
    std::uint64_t sum = odd_sum(h->figures->odd, from, today_);
    for (; it != days.end() && it->first <= today_; ++it) sum += it->second;
    return sum;
  };
  w_.begin_array();
  if (newest_ != nullptr) {
    for (const RepoFigures& r : newest_->repos) {
      const std::string& name = index_.name(r.name);
      // A repository without a used history gets 0 for both star windows, whereas a missing
      // registry figure is written as null.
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

}  // namespace quillon
