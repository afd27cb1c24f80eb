// The dashboard document from the store's decoded records: those of the kept index brought up to
// date, or, where there is none, the disk's read once for the request.

#include <new>
#include <optional>
#include <ostream>

#include "dashboard_writer.h"
#include "quillon/analytics.h"
#include "quillon/archive.h"
#include "quillon/dates.h"
#include "quillon/files.h"
#include "quillon/store.h"
#include "quillon/traffic.h"
#include "store_index.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

// Days whose "%Y-%m-%d" text sorts as the days do: four-digit years.
const std::int64_t kFirstDay = *parse_day("0000-01-01");
const std::int64_t kLastDay = *parse_day("9999-12-31");

// The newest snapshot by day, the later saved among equal days.
const SnapshotFigures* newest_by_day(StoreIndex& index) {
  const SnapshotFigures* newest = nullptr;
  for (const SnapshotFigures* s : index.snapshots_by_time()) {
    if (newest == nullptr || s->day >= newest->day) newest = s;
  }
  return newest;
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
