#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillon/json_text.h"
#include "quillon/records.h"

namespace quillon {

// The owner of a repository: the part of its full name before the first "/"; empty when
// the name has no such part.
std::string_view owner_of(std::string_view repo);

// Each owner's share of the dashboard's metrics and series: the document's `owners` member.
// Both computations of the document feed it the records they read; the figures are worked
// out here only. An owner's figures follow the document's own choices (the same days, star
// history or snapshots as the source), so that the owners' shares add up to the whole
// (growth that is never negative aside): every list of an owner's series holds one value per
// point of the document's series of the same name.
//
// Not thread-safe; referrer texts handed to add_traffic_day must outlive the split.
class OwnerSplit {
 public:
  // The owners are those of `newest`, the names of the newest snapshot's repositories;
  // `today` and `start` are the document's range as day numbers.
  OwnerSplit(const std::vector<std::string_view>& newest, std::int32_t today, std::int32_t start);
  // Its lookup points into its own owner names.
  OwnerSplit(const OwnerSplit&) = delete;
  OwnerSplit& operator=(const OwnerSplit&) = delete;

  // True when the portfolio has two owners or more: only then is the member written.
  bool wanted() const { return owners_.size() >= 2; }

  // Where a repository's figures go: its owner's share, or the rest (the repositories of
  // owners the newest snapshot no longer has), which only decides the document's days.
  std::size_t share_of(std::string_view repo) const;

  // A snapshot, in the document's date order; its repositories follow through add_repo.
  void add_snapshot(std::int32_t day);
  void add_repo(std::size_t share, const RepoTotals& figures);
  // One day of a used star history (a day present with 0 is still a day of the history).
  void add_star_day(std::size_t share, std::int32_t day, std::uint64_t count);
  // One repository's traffic file.
  void add_traffic_day(std::size_t share, std::int32_t day, std::uint64_t views,
                       std::uint64_t unique_views, std::uint64_t clones,
                       std::uint64_t unique_clones, const std::vector<ReferrerEntry>& referrers);

  // The member: owner → {"metrics", "series"}. `has_history` and `total_stars` are the
  // document's own.
  Json to_json(bool has_history, std::uint64_t total_stars) const;

 private:
  struct Figures {
    std::uint64_t stars = 0, downloads = 0, npm = 0, pypi = 0, crates = 0;
  };
  struct Snapshot {
    std::int32_t day;
    std::vector<Figures> shares;
  };
  struct Traffic {
    std::uint64_t views = 0, unique_views = 0, clones = 0, unique_clones = 0;
  };
  struct Referrer {
    std::uint64_t count = 0, uniques = 0;
  };

  std::size_t span() const { return static_cast<std::size_t>(today_ - history_from_) + 1; }
  std::size_t range_days() const {
    return start_ <= today_ ? static_cast<std::size_t>(today_ - start_) + 1 : 0;
  }
  std::uint64_t star_sum(std::size_t share, std::int32_t from, std::int32_t to) const;
  std::optional<std::int32_t> first_star_day() const;
  Json owner_json(std::size_t share, bool has_history, std::uint64_t total_stars) const;
  Json snapshot_daily(std::size_t share, std::uint64_t Figures::*field) const;
  Json snapshot_levels(std::size_t share, std::uint64_t Figures::*field) const;

  std::vector<std::string> owners_;  // ascending; share i is owners_[i], the rest is last
  std::unordered_map<std::string_view, std::size_t> share_at_;
  std::int32_t today_;
  std::int32_t start_;
  std::vector<Snapshot> snapshots_;
  // Star-history counts per share of the days history_from_ … today_, and what came before.
  std::int32_t history_from_;
  std::vector<std::uint64_t> star_days_;
  std::vector<char> star_day_seen_;
  std::vector<std::uint64_t> stars_before_;
  // Traffic per share of the days start_ … today_.
  std::vector<Traffic> traffic_;
  std::vector<char> traffic_seen_;
  std::vector<std::unordered_map<std::string_view, Referrer>> referrers_;
};

}  // namespace quillon
