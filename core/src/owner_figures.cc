#include "owner_figures.h"

#include <algorithm>

namespace quillon {

namespace {

std::uint64_t growth(std::uint64_t newest, std::uint64_t baseline) {
  return newest > baseline ? newest - baseline : 0;
}

}  // namespace

std::string_view owner_of(std::string_view repo) {
  const std::size_t slash = repo.find('/');
  return slash == std::string_view::npos ? std::string_view() : repo.substr(0, slash);
}

OwnerSplit::OwnerSplit(const std::vector<std::string_view>& newest, std::int32_t today,
                       std::int32_t start)
    : today_(today), start_(start), history_from_(std::min(start, today - 30)) {
  for (std::string_view repo : newest) {
    const std::string_view owner = owner_of(repo);
    if (!owner.empty()) owners_.emplace_back(owner);
  }
  std::sort(owners_.begin(), owners_.end());
  owners_.erase(std::unique(owners_.begin(), owners_.end()), owners_.end());
  // The map's keys point into owners_, which stays as it is from here on.
  for (std::size_t i = 0; i < owners_.size(); ++i) share_at_.emplace(owners_[i], i);
  if (!wanted()) return;
  const std::size_t shares = owners_.size() + 1;
  star_days_.assign(shares * span(), 0);
  star_day_seen_.assign(span(), 0);
  stars_before_.assign(shares, 0);
  traffic_.assign(shares * range_days(), Traffic{});
  traffic_seen_.assign(range_days(), 0);
  referrers_.resize(shares);
}

std::size_t OwnerSplit::share_of(std::string_view repo) const {
  const auto it = share_at_.find(owner_of(repo));
  return it == share_at_.end() ? owners_.size() : it->second;
}

void OwnerSplit::add_snapshot(std::int32_t day) {
  snapshots_.push_back(Snapshot{day, std::vector<Figures>(owners_.size() + 1)});
}

void OwnerSplit::add_repo(std::size_t share, const RepoTotals& r) {
  if (snapshots_.empty()) return;
  Figures& f = snapshots_.back().shares[share];
  f.stars += r.stars;
  f.downloads += r.downloads;
  f.npm += r.npm_downloads.value_or(0);
  f.pypi += r.pypi_downloads.value_or(0);
  f.crates += r.crate_downloads.value_or(0);
}

void OwnerSplit::add_star_day(std::size_t share, std::int32_t day, std::uint64_t count) {
  if (!wanted() || day > today_) return;
  if (day < history_from_) {
    stars_before_[share] += count;
    return;
  }
  const auto at = static_cast<std::size_t>(day - history_from_);
  star_days_[share * span() + at] += count;
  star_day_seen_[at] = 1;
}

void OwnerSplit::add_traffic_day(std::size_t share, std::int32_t day, std::uint64_t views,
                                 std::uint64_t unique_views, std::uint64_t clones,
                                 std::uint64_t unique_clones,
                                 const std::vector<ReferrerEntry>& referrers) {
  if (!wanted() || day < start_ || day > today_) return;
  const auto at = static_cast<std::size_t>(day - start_);
  Traffic& t = traffic_[share * range_days() + at];
  t.views += views;
  t.unique_views += unique_views;
  t.clones += clones;
  t.unique_clones += unique_clones;
  traffic_seen_[at] = 1;
  for (const ReferrerEntry& r : referrers) {
    Referrer& sum = referrers_[share][r.referrer];
    sum.count += r.count;
    sum.uniques += r.uniques;
  }
}

std::uint64_t OwnerSplit::star_sum(std::size_t share, std::int32_t from, std::int32_t to) const {
  std::uint64_t sum = 0;
  for (std::int32_t d = std::max(from, history_from_); d <= std::min(to, today_); ++d) {
    sum += star_days_[share * span() + static_cast<std::size_t>(d - history_from_)];
  }
  return sum;
}

// The document's first star-history point: the first day of the range that a history has.
std::optional<std::int32_t> OwnerSplit::first_star_day() const {
  for (std::int32_t d = start_; d <= today_; ++d) {
    if (star_day_seen_[static_cast<std::size_t>(d - history_from_)]) return d;
  }
  return std::nullopt;
}

Json OwnerSplit::snapshot_daily(std::size_t share, std::uint64_t Figures::*field) const {
  Json out = Json::array();
  std::size_t from = 0;
  while (from < snapshots_.size() && snapshots_[from].day < start_) ++from;
  std::size_t to = from;
  while (to < snapshots_.size() && snapshots_[to].day <= today_) ++to;
  if (from == to) return out;
  // Of several snapshots of one day, the last one's growth over its predecessor stands.
  std::vector<std::uint64_t> values(range_days(), 0);
  for (std::size_t k = from; k < to; ++k) {
    const std::uint64_t value =
        k == 0 ? 0
               : growth(snapshots_[k].shares[share].*field, snapshots_[k - 1].shares[share].*field);
    values[static_cast<std::size_t>(snapshots_[k].day - start_)] = value;
  }
  for (std::size_t d = static_cast<std::size_t>(snapshots_[from].day - start_); d < values.size();
       ++d) {
    out.push_back(values[d]);
  }
  return out;
}

Json OwnerSplit::snapshot_levels(std::size_t share, std::uint64_t Figures::*field) const {
  Json out = Json::array();
  if (snapshots_.empty()) return out;
  std::size_t from = 0;
  while (from < snapshots_.size() && snapshots_[from].day < start_) ++from;
  std::size_t to = from;
  while (to < snapshots_.size() && snapshots_[to].day <= today_) ++to;
  // The first point's level (the last snapshot of its day) also stands for the days before
  // it; without a snapshot in the range, the newest one's level holds throughout.
  std::size_t first = snapshots_.size() - 1;
  if (from < to) {
    first = from;
    while (first + 1 < to && snapshots_[first + 1].day == snapshots_[from].day) ++first;
  }
  std::uint64_t carry = snapshots_[first].shares[share].*field;
  std::size_t next = from;
  for (std::int32_t d = start_; d <= today_; ++d) {
    for (; next < to && snapshots_[next].day == d; ++next)
      carry = snapshots_[next].shares[share].*field;
    out.push_back(carry);
  }
  return out;
}

Json OwnerSplit::owner_json(std::size_t share, bool has_history, std::uint64_t total_stars) const {
  const Figures none;
  const Figures& newest = snapshots_.empty() ? none : snapshots_.back().shares[share];
  // The last snapshot in date order passing `test`; the walk stops at the first that fails.
  auto baseline = [&](auto test) -> const Figures* {
    const Figures* found = nullptr;
    for (const Snapshot& s : snapshots_) {
      if (!test(s.day)) break;
      found = &s.shares[share];
    }
    return found;
  };
  const std::int32_t ago7 = today_ - 7;
  const std::int32_t ago30 = today_ - 30;
  const Figures* base_today = baseline([&](std::int32_t d) { return d < today_; });
  const Figures* base_7 = baseline([&](std::int32_t d) { return d <= ago7; });
  const Figures* base_30 = baseline([&](std::int32_t d) { return d <= ago30; });
  auto growth_over = [&](const Figures* base, std::uint64_t Figures::*field) -> std::uint64_t {
    return base == nullptr ? 0 : growth(newest.*field, base->*field);
  };

  Json views = Json::array(), unique_views = Json::array(), clones = Json::array(),
       unique_clones = Json::array();
  std::uint64_t views_sum = 0, clones_sum = 0;
  for (std::size_t d = 0; d < traffic_seen_.size(); ++d) {
    if (!traffic_seen_[d]) continue;
    const Traffic& t = traffic_[share * range_days() + d];
    views.push_back(t.views);
    unique_views.push_back(t.unique_views);
    clones.push_back(t.clones);
    unique_clones.push_back(t.unique_clones);
    views_sum += t.views;
    clones_sum += t.clones;
  }
  std::vector<std::pair<std::string_view, Referrer>> ranked(referrers_[share].begin(),
                                                            referrers_[share].end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    return a.first < b.first;
  });
  if (ranked.size() > 20) ranked.resize(20);
  Json referrers = Json::array();
  for (const auto& [name, r] : ranked) {
    referrers.push_back(
        Json{{"referrer", std::string(name)}, {"count", r.count}, {"uniques", r.uniques}});
  }

  Json stars_daily = Json::array();
  Json stars_levels = Json::array();
  if (has_history) {
    if (const auto first = first_star_day()) {
      std::uint64_t level = stars_before_[share] + star_sum(share, history_from_, *first);
      for (std::int32_t d = start_; d <= today_; ++d) {
        if (d > *first) level += star_sum(share, d, d);
        stars_levels.push_back(level);
        if (d >= *first) stars_daily.push_back(star_sum(share, d, d));
      }
    } else if (total_stars != 0) {
      for (std::int32_t d = start_; d <= today_; ++d) stars_levels.push_back(newest.stars);
    }
  } else {
    stars_daily = snapshot_daily(share, &Figures::stars);
    stars_levels = snapshot_levels(share, &Figures::stars);
  }

  Json metrics{
      {"totalStars", newest.stars},
      {"totalDownloads", newest.downloads},
      {"starsToday",
       has_history ? star_sum(share, today_, today_) : growth_over(base_today, &Figures::stars)},
      {"stars7d",
       has_history ? star_sum(share, ago7, today_) : growth_over(base_7, &Figures::stars)},
      {"stars30d",
       has_history ? star_sum(share, ago30, today_) : growth_over(base_30, &Figures::stars)},
      {"downloadsToday", growth_over(base_today, &Figures::downloads)},
      {"downloads7d", growth_over(base_7, &Figures::downloads)},
      {"downloads30d", growth_over(base_30, &Figures::downloads)},
      {"npmDownloads", newest.npm},
      {"pypiDownloads", newest.pypi},
      {"crateDownloads", newest.crates},
      {"views14d", views_sum},
      {"clones14d", clones_sum},
  };
  Json series{
      {"starsDaily", std::move(stars_daily)},
      {"starsCumulative", std::move(stars_levels)},
      {"downloadsDaily", snapshot_daily(share, &Figures::downloads)},
      {"downloadsTotal", snapshot_levels(share, &Figures::downloads)},
      {"traffic", Json{{"views", std::move(views)},
                       {"uniqueViews", std::move(unique_views)},
                       {"clones", std::move(clones)},
                       {"uniqueClones", std::move(unique_clones)},
                       {"referrers", std::move(referrers)}}},
  };
  return Json{{"metrics", std::move(metrics)}, {"series", std::move(series)}};
}

Json OwnerSplit::to_json(bool has_history, std::uint64_t total_stars) const {
  Json out = Json::object();
  if (!wanted()) return out;
  for (std::size_t i = 0; i < owners_.size(); ++i) {
    out[owners_[i]] = owner_json(i, has_history, total_stars);
  }
  return out;
}

}  // namespace quillon
