/*
 * Keeps a JSON record per repository of the day ranges whose traffic is covered, and works out
 * from those records and the kept days which days are missing and how soon more will be lost. The
 * writers differ in the edit they hand to update_coverage, which reads, changes and replaces a
 * single file. The loaders go through for_each_coverage, which passes over records it cannot read.
 * Ranges leave merged() sorted and disjoint, and archive_entries depends on that when it walks
 * gaps and ranges side by side. Its entries, ordered by urgency, then become JSON or issue rows.
 */
#include "quillon/archive.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>

#include "quillon/dates.h"
#include "quillon/files.h"
#include "quillon/store.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

fs::path coverage_folder(const fs::path& dir) { return dir / kTrafficDir / kCoverageDir; }

// Sorted, with overlapping and adjacent ranges joined.
std::vector<DayRange> merged(std::vector<DayRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const DayRange& a, const DayRange& b) { return a.from < b.from; });
  std::vector<DayRange> out;
  for (const DayRange& r : ranges) {
    // The sum is done in 64 bits because `to` + 1 would overflow for the largest 32-bit day. Days
    // 1–3 and 4–6 become 1–6, while 1–3 and 5–6 stay apart because day 4 is in neither.
    if (!out.empty() && static_cast<std::int64_t>(r.from) <= out.back().to + std::int64_t{1}) {
      // A range that starts later may end earlier: 2–4 after 1–10 has to leave 1–10 as it is.
      out.back().to = std::max(out.back().to, r.to);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// What one coverage file holds. Ranges include both end days and are merged on decoding and after
// each edit that adds to them.
struct Coverage {
  std::string repo;
  std::vector<DayRange> covered;
  std::optional<std::int32_t> no_access;  // the day GitHub last refused the traffic
};

Result<Coverage> decode_coverage(std::string_view text) {
  auto parsed = parse_generic_json(text);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  const auto repo = j.is_object() ? j.find("repo") : j.end();
  if (!j.is_object() || repo == j.end() || !repo->is_string()) {
    return Error{"not a coverage record"};
  }
  Coverage c{repo->get<std::string>(), {}, std::nullopt};
  const auto list = j.find("covered");
  if (list == j.end() || !list->is_array()) return Error{"no covered ranges"};
  for (const Json& r : *list) {
    // A missing, non-string or unparseable day comes back as nullopt, so one test below refuses
    // all three.
    const auto day = [&](const char* key) -> std::optional<std::int64_t> {
      const auto it = r.is_object() ? r.find(key) : r.end();
      if (!r.is_object() || it == r.end() || !it->is_string()) return std::nullopt;
      return parse_day(it->get_ref<const std::string&>());
    };
    const auto from = day("from");
    const auto to = day("to");
    // One bad range refuses the whole record, so update_coverage sets the file aside instead of
    // rewriting it with fewer days.
    if (!from || !to || *from > *to) return Error{"a covered range is not a pair of days"};
    c.covered.push_back(DayRange{static_cast<std::int32_t>(*from), static_cast<std::int32_t>(*to)});
  }
  // A file may list its ranges in any order; merging here gives later code the sorted, disjoint
  // list it needs.
  c.covered = merged(std::move(c.covered));
  // Unlike a bad range, an unusable note is ignored and the record still decodes.
  if (const auto note = j.find("noTrafficAccess"); note != j.end() && note->is_string()) {
    if (const auto d = parse_day(note->get_ref<const std::string&>())) {
      c.no_access = static_cast<std::int32_t>(*d);
    }
  }
  return c;
}

// Counterpart of decode_coverage. The refusal key is left out when unset, and its absence is read
// back as no refusal.
std::string encode(const Coverage& c) {
  OrderedJson ranges = OrderedJson::array();
  for (const DayRange& r : c.covered) {
    OrderedJson range = OrderedJson::object();
    range["from"] = day_text(r.from);
    range["to"] = day_text(r.to);
    ranges.push_back(std::move(range));
  }
  OrderedJson record = OrderedJson::object();
  record["repo"] = c.repo;
  record["covered"] = std::move(ranges);
  if (c.no_access) record["noTrafficAccess"] = day_text(*c.no_access);
  return to_pretty(record);
}

std::string plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Both ends are included, hence the minus one: a window of 10 days with today at 100 would give 91
// to 100.
DayRange traffic_window(std::int64_t today) {
  return DayRange{static_cast<std::int32_t>(today - (kTrafficWindowDays - 1)),
                  static_cast<std::int32_t>(today)};
}

namespace {

// Reads the repository's record (a new one when there is none), lets `change` edit it and
// writes it back atomically. A record that cannot be decoded is set aside as "….bad" first.
Status update_coverage(const fs::path& dir, std::string_view repo,
                       const std::function<void(Coverage&)>& change) {
  const fs::path folder = coverage_folder(dir);
  ensure_dir(folder);
  const fs::path path = folder / (file_stem(repo) + ".json");
  Coverage record{std::string(repo), {}, std::nullopt};
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto text = read_file(path);
    // A failed read ends the update with the file untouched; going on would replace its ranges
    // with a nearly empty record.
    if (!text) return text.error();
    auto old = decode_coverage(*text);
    // A record that decodes but names another repository is set aside too, so its ranges are not
    // credited to this one.
    if (old && old->repo == repo) {
      record = std::move(*old);
    } else {
      // The new name ends in ".bad", which for_each_coverage does not load. If the rename fails
      // the update stops, because the write below would destroy the old content.
      fs::rename(path, fs::path(path).concat(".bad"), ec);
      if (ec) return Error{"could not set aside " + path.filename().string() + ": " + ec.message()};
    }
  }
  change(record);
  return write_file_atomic(path, encode(record));
}

}  // namespace

Status record_traffic_coverage(const fs::path& dir, std::string_view repo, DayRange range) {
  return update_coverage(dir, repo, [&](Coverage& record) {
    record.covered.push_back(range);
    record.covered = merged(std::move(record.covered));
    // Newly recorded coverage cancels an earlier refusal, whereas merge_traffic_coverage leaves
    // that note as it was.
    record.no_access.reset();
  });
}

Status merge_traffic_coverage(const fs::path& dir, std::string_view repo,
                              const std::vector<DayRange>& ranges) {
  return update_coverage(dir, repo, [&](Coverage& record) {
    record.covered.insert(record.covered.end(), ranges.begin(), ranges.end());
    record.covered = merged(std::move(record.covered));
  });
}

// Replaces the day of the refusal and keeps the covered ranges.
Status record_no_traffic_access(const fs::path& dir, std::string_view repo, std::int64_t day) {
  return update_coverage(
      dir, repo, [&](Coverage& record) { record.no_access = static_cast<std::int32_t>(day); });
}

namespace {

// Every decodable coverage record of the folder, in no particular order.
template <class Visit>
void for_each_coverage(const fs::path& dir, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(coverage_folder(dir), ec);
  // A folder that cannot be opened, such as one not created yet, counts as holding no records.
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".json") continue;
    auto text = read_file(it->path());
    if (!text) continue;
    if (auto record = decode_coverage(*text)) visit(*record);
  }
}

}  // namespace

CoverageRecords load_coverage_records(const fs::path& dir) {
  CoverageRecords out;
  for_each_coverage(dir, [&](const Coverage& record) {
    // Two files may name the same repository, so ranges are added to what is there and merged
    // again.
    auto& ranges = out.covered[record.repo];
    ranges.insert(ranges.end(), record.covered.begin(), record.covered.end());
    ranges = merged(std::move(ranges));
    if (record.no_access) out.no_traffic_access[record.repo] = *record.no_access;
  });
  return out;
}

std::map<std::string, std::int32_t> load_no_traffic_access(const fs::path& dir) {
  return load_coverage_records(dir).no_traffic_access;
}

Result<TrafficCoverage> decode_traffic_coverage(std::string_view text) {
  Result<Coverage> record = decode_coverage(text);
  if (!record) return record.error();
  return TrafficCoverage{std::move(record->repo), std::move(record->covered)};
}

std::map<std::string, std::vector<DayRange>> load_traffic_coverage(const fs::path& dir) {
  return load_coverage_records(dir).covered;
}

// The days of each repository must ascend, since the first and last are read off the ends and gaps
// are taken between neighbours. A repository without kept days gets no entry, even if it has
// coverage.
std::vector<ArchiveEntry> archive_entries(
    const std::map<std::string, std::vector<std::int32_t>>& kept,
    const std::map<std::string, std::vector<DayRange>>& covered, std::int64_t today,
    const std::map<std::string, std::int32_t>& no_access) {
  // Gives the reference below something to bind to when a repository has no coverage, without
  // copying a list.
  static const std::vector<DayRange> kNone;
  std::vector<ArchiveEntry> entries;
  for (const auto& [repo, days] : kept) {
    if (days.empty()) continue;
    const auto found = covered.find(repo);
    const std::vector<DayRange>& ranges = found == covered.end() ? kNone : found->second;
    ArchiveEntry e;
    e.repo = repo;
    e.first_day = days.front();
    e.last_day = days.back();
    e.days_kept = days.size();

    // The uncovered pieces of each gap between two kept days; ranges are sorted.
    std::size_t r = 0;
    for (std::size_t i = 1; i < days.size(); ++i) {
      std::int64_t from = std::int64_t{days[i - 1]} + 1;
      const std::int64_t to = std::int64_t{days[i]} - 1;
      while (r < ranges.size() && ranges[r].to < from) ++r;
      // `r` carries over between gaps because they ascend, but `k` restarts from it, as one range
      // can span several gaps. With days 10 and 20 kept and 12–14 and 17–25 covered, the gap 11–19
      // yields 11–11 and 15–16; `from` then becomes 26, so nothing is left for the tail.
      for (std::size_t k = r; from <= to && k < ranges.size() && ranges[k].from <= to; ++k) {
        if (ranges[k].from > from) {
          e.missing.push_back(DayRange{static_cast<std::int32_t>(from), ranges[k].from - 1});
        }
        from = std::max<std::int64_t>(from, std::int64_t{ranges[k].to} + 1);
      }
      if (from <= to) {
        e.missing.push_back(
            DayRange{static_cast<std::int32_t>(from), static_cast<std::int32_t>(to)});
      }
    }
    for (const DayRange& m : e.missing)
      e.missing_days += static_cast<std::uint64_t>(m.to - m.from + 1);

    // A covered day counts even if no traffic was kept for it. Capping at today stops a range that
    // reaches into the future from postponing the deadline.
    std::int64_t newest = e.last_day;
    if (!ranges.empty()) newest = std::max<std::int64_t>(newest, ranges.back().to);
    newest = std::min(newest, today);
    // With a window of 14 days and today at 100, a newest day of 95 leaves 9 days, and one of 80
    // gives -6, raised to 0.
    e.days_until_loss = std::max<std::int64_t>(0, newest + kTrafficWindowDays - today);
    if (const auto note = no_access.find(repo); note != no_access.end()) {
      e.no_traffic_access = note->second;
    }
    // A noted refusal switches the risk off however few days remain, so archive_issues has no row
    // for that repository.
    e.at_risk = !e.no_traffic_access && e.days_until_loss <= kAtRiskDays;
    entries.push_back(std::move(e));
  }
  // At-risk entries come first, then those without a refusal, then the fewest days left. The name
  // settles ties.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ArchiveEntry& a, const ArchiveEntry& b) {
                     if (a.at_risk != b.at_risk) return a.at_risk;
                     if (a.no_traffic_access.has_value() != b.no_traffic_access.has_value())
                       return !a.no_traffic_access;
                     if (a.days_until_loss != b.days_until_loss)
                       return a.days_until_loss < b.days_until_loss;
                     return a.repo < b.repo;
                   });
  return entries;
}

// Names the newest `ranges` gaps, which sit at the end because `missing` ascends. Of 7 gaps with a
// limit of 5, indexes 2 to 6 are written and missingRangesMore is 2; missingDays still counts the
// days of all 7.
Json archive_entry_json(const ArchiveEntry& e, std::size_t ranges) {
  const std::size_t left_out = e.missing.size() > ranges ? e.missing.size() - ranges : 0;
  Json missing = Json::array();
  for (std::size_t i = left_out; i < e.missing.size(); ++i) {
    missing.push_back(
        Json{{"from", day_text(e.missing[i].from)}, {"to", day_text(e.missing[i].to)}});
  }
  Json entry{{"repo", e.repo},
             {"firstDay", day_text(e.first_day)},
             {"lastDay", day_text(e.last_day)},
             {"daysKept", e.days_kept},
             {"missingDays", e.missing_days},
             {"missingRanges", std::move(missing)},
             {"daysUntilLoss", e.days_until_loss},
             {"atRisk", e.at_risk}};
  if (e.no_traffic_access) entry["noTrafficAccess"] = day_text(*e.no_traffic_access);
  if (left_out > 0) entry["missingRangesMore"] = left_out;
  return entry;
}

Json archive_json(const std::vector<ArchiveEntry>& entries, std::size_t ranges) {
  Json list = Json::array();
  for (const ArchiveEntry& e : entries) list.push_back(archive_entry_json(e, ranges));
  return list;
}

std::vector<Json> archive_issues(const std::vector<ArchiveEntry>& entries) {
  std::vector<Json> rows;
  for (const ArchiveEntry& e : entries) {
    if (!e.at_risk) continue;
    // Zero days left makes the row an error; a positive count makes it a warning that states the
    // days.
    const bool losing = e.days_until_loss == 0;
    rows.push_back(Json{
        {"repo", e.repo},
        {"kind", "traffic_at_risk"},
        {"severity", losing ? "error" : "warn"},
        {"message", losing ? std::string("Traffic days are being lost: refresh now")
                           : "Refresh within " + plural(e.days_until_loss, "day", "days") +
                                 " or traffic days are lost"},
        {"releaseTag", nullptr},
        {"releaseUrl", nullptr},
        {"runUrl", nullptr},
        {"runName", nullptr},
        {"runConclusion", nullptr},
        {"runStatus", nullptr},
    });
  }
  return rows;
}

}  // namespace quillon
