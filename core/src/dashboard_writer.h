// The dashboard document's writer: the document computed from the store's decoded records and
// written straight to text, member by member. dashboard_text.cc finds the records (the kept
// index brought up to date, or the disk read once) and hands them to it; the members are in
// dashboard_writer.cc, the series in dashboard_series.cc.

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "json_writer.h"
#include "quillon/archive.h"
#include "quillon/dates.h"
#include "quillon/json_text.h"
#include "quillon/records.h"
#include "quillon/traffic.h"
#include "store_index.h"

namespace quillon {

enum class RangeKind { kAll, k7, k30, k90 };

// The range's kind: "all", 7, 90, or else 30 days.
RangeKind range_kind(const Json& range);

struct Delta {
  const std::string* name;
  std::int64_t delta;
};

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
inline constexpr Metric kStars{&Totals::stars, &RepoFigures::stars};
inline constexpr Metric kDownloads{&Totals::downloads, &RepoFigures::downloads};

inline std::uint64_t growth(std::uint64_t newest, std::uint64_t baseline) {
  return newest > baseline ? newest - baseline : 0;
}

// The days with a traffic file of each repository of `newest`, as archive_entries wants them.
std::map<std::string, std::vector<std::int32_t>> kept_days(StoreIndex& index,
                                                           const SnapshotFigures* newest);

// Writes the document of one range into `out`; with a `sink`, hands `out` over to it piece
// by piece (so that a large document is never whole in memory).
class DocumentWriter {
 public:
  DocumentWriter(const std::filesystem::path& dir, StoreIndex& index, std::int64_t today,
                 bool pretty, std::size_t contributions, const CoverageRecords& coverage,
                 std::string& out, std::ostream* sink = nullptr)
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

  const std::filesystem::path& dir_;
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

}  // namespace quillon
