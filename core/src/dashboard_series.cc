// The dashboard document's series: the daily stars and downloads with each day's contributions,
// the levels, and the traffic with its archive.

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "dashboard_writer.h"
#include "quillon/analytics.h"

namespace quillon {

namespace {

// Largest change first; equal sizes keep their order.
void order_deltas(Delta* begin, Delta* end) {
  // Sizes are compared without sign, so -50 comes before +10. The order matters beyond looks:
  // write_daily_point cuts the list from its end.
  std::stable_sort(begin, end, [](const Delta& a, const Delta& b) {
    return std::llabs(a.delta) > std::llabs(b.delta);
  });
}

}  // namespace

// Keys are written in alphabetical order here and in the other objects this code writes by hand,
// so a new key has to be put in its place.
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

// Expects the deltas already ordered, largest first. `value` is written as given, so it does not
// shrink when the list is capped. Two null pointers stand for an empty list.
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
  // With 12 deltas and a limit of 10, ten are named and reposMore is 2. Without the key, the list
  // is complete.
  if (shown < count) {
    w_.key("reposMore");
    w_.value(static_cast<std::uint64_t>(count - shown));
  }
  w_.key("value");
  w_.value(value);
  w_.end_object();
  spill();
}

// Writes one point per day from the first snapshot in the range to today, comparing a snapshot
// with the one before it in by_date_. For the first one that is range_baseline_, which may be
// null.
void DocumentWriter::write_snapshot_daily(Metric metric) {
  w_.begin_array();
  if (in_from_ < in_to_ && start_ <= today_) {
    // Starting at the first snapshot's day means no zero points are written for days before it.
    std::int32_t next_day = by_date_[in_from_]->day;
    const SnapshotFigures* previous = range_baseline_;
    for (std::size_t i = in_from_; i < in_to_; ++i) {
      const SnapshotFigures* s = by_date_[i];
      const SnapshotFigures* p = previous;
      // Moves on before the same-day skip below, so a skipped snapshot still becomes the one its
      // successor is compared with.
      previous = s;
      // Of several snapshots of one day, the last one's point stands.
      if (i + 1 < in_to_ && by_date_[i + 1]->day == s->day) continue;
      for (; next_day < s->day; ++next_day) write_zero_point(next_day);
      next_day = s->day + 1;
      // With nothing to compare against, the day gets a value of 0 and no contributions instead of
      // its whole total.
      if (p == nullptr) {
        write_daily_point(s->day, 0, nullptr, nullptr);
        continue;
      }
      // A fresh mark makes all entries of the per-name arrays stale at once, which saves clearing
      // them for each snapshot. A figure counts only if its mark equals this one.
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
        // A repository usually appears in both lists and must be added once. One absent from a
        // side counts as 0 there: a new one with 5 gives +5, a vanished one that had 8 gives -8.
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
      // The value comes from the two snapshots' totals, not from adding up the deltas.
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
    // Counts are stored one slot further on, so that after the running sum the shares of day i
    // fill offset[i] up to offset[i + 1]. Days with 2, 0 and 1 shares give 0, 2, 2, 3.
    std::vector<std::uint32_t> offset(span + 1, 0);
    auto in_range = [&](const HistoryFigures& h) {
      // Pairs compare by day and then by value, so pairing the day with 0 finds the first entry on
      // or after start_. This needs `days` sorted.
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
    // The next free slot of each day. It is a copy because filling advances it, while `offset`
    // must keep the day boundaries for the loops below.
    std::vector<std::uint32_t> fill(offset.begin(), offset.end() - 1);
    // This pass has to visit exactly the entries counted in the first one, or shares would spill
    // into another day's slots.
    for (const UsedHistory& u : used_) {
      const auto [first, last] = in_range(*u.figures);
      for (auto it = first; it != last; ++it) {
        const auto at = static_cast<std::size_t>(it->first - start_);
        totals[at] += it->second;
        shares[fill[at]++] = Delta{u.name, static_cast<std::int64_t>(it->second)};
      }
    }
    // Stays at `span` when no day has shares, in which case no point is written unless an odd key
    // moves it.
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
      // Only days before first_day are tried, so an odd key can move the start earlier but not
      // later. A key "2024-05-03x" sorts after "2024-05-03" and would start the series at
      // "2024-05-04".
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
      // The sort is stable, so equal shares keep the order of used_.
      order_deltas(begin, end);
      write_daily_point(d, totals[i], begin, end);
    }
  }
  w_.end_array();
}

// Writes a level for every day of the range, repeating the last known one. Days before the first
// point take that point's value: for days 10 to 14 with points (11, 5) and (13, 8) the levels are
// 5, 5, 5, 8, 8. Points must ascend with one per day, because `next` would stay stuck on a
// repeated day.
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
    // A later snapshot of the same day replaces the level, which keeps one point per day as
    // write_levels needs.
    if (!points.empty() && points.back().first == s->day) {
      points.back().second = s->totals.*metric.total;
    } else {
      points.emplace_back(s->day, s->totals.*metric.total);
    }
  }
  // Without a snapshot in the range, the newest one gives a flat line; without any, the list stays
  // empty.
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
    // Days without traffic records are left out, not written as zeros, so dates in this list can
    // have gaps.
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
  // Sorts and then cuts the member itself, so the referrers dropped here are gone afterwards. The
  // name decides between equal counts, which keeps the choice at the cut the same from run to run.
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
    // The cumulative line opens at the level reached before the range, not at zero.
    std::uint64_t base = merged_sum(std::numeric_limits<std::int32_t>::min(), start_ - 1);
    // Keys that are no days add to the level where they sort among the day texts. Such a key
    // before every day of the range is a level no day shows, yet the range starts from it:
    // a point on the day before the range carries it.
    const std::string first_text = day_text(start_);
    const std::string last_text = day_text(today_);
    auto odd = merged_odd_.begin();
    for (; odd != merged_odd_.end() && odd->first < first_text; ++odd) base += odd->second;
    std::optional<std::uint64_t> before_days;
    // `odd` moves forward across calls, so each key is added once. before_days is set at the first
    // such key while there is no point yet: from 100, a key worth 3 followed by a day worth 5
    // gives 103 before that day and 108 on it.
    auto add_odd_below = [&](std::string_view bound) {
      for (; odd != merged_odd_.end() && odd->first < bound; ++odd) {
        base += odd->second;
        if (points.empty() && !before_days) before_days = base;
      }
    };
    const std::int32_t last = merged_first_ + static_cast<std::int32_t>(merged_.size()) - 1;
    // Clamped at both ends because merged_ is indexed from merged_first_ and may start or stop
    // inside the range. If merged_ is empty, `last` falls below merged_first_ and the loop does
    // not run.
    for (std::int32_t d = std::max(start_, merged_first_); d <= std::min(today_, last); ++d) {
      const auto at = static_cast<std::size_t>(d - merged_first_);
      if (!merged_has_[at]) continue;
      // Must come before the day's own stars, so that the point includes the odd keys sorting
      // ahead of it.
      add_odd_below(day(d));
      base += merged_[at];
      points.emplace_back(d, base);
    }
    // Matters when no day had a point: before_days can still be set by a key between the first and
    // last day texts.
    add_odd_below(last_text);
    if (before_days) points.insert(points.begin(), {start_ - 1, *before_days});
    const std::uint64_t total_stars = newest_ ? newest_->totals.stars : 0;
    // With no level from the histories, the newest snapshot's total is drawn as a flat line; a
    // total of 0 leaves the list empty.
    if (points.empty() && total_stars != 0) points.emplace_back(today_, total_stars);
    write_levels(points);
  } else {
    write_levels(snapshot_levels(kStars));
  }
  w_.key("starsDaily");
  // The same switch as for starsCumulative, so both star series come from the same source.
  if (has_history_) {
    write_history_daily();
  } else {
    write_snapshot_daily(kStars);
  }
  w_.key("traffic");
  write_traffic();
  w_.end_object();
}

}  // namespace quillon
