/*
 * Stores snapshots, health and star histories as JSON files under a data directory, and copies
 * older data into it. Saves encode a record and hand it to write_store_file with its folder and
 * file name; loads read the file straight from disk and decode it. Loads treat a missing or
 * undecodable file as absent, whereas saves and the import report errors. File names carry
 * meaning: a snapshot is named by its day and a star history by its repository, so saving and
 * loading must build them alike.
 */
#include "quillon/store.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "quillon/dates.h"
#include "quillon/files.h"
#include "quillon/process.h"
#include "quillon/text.h"
#include "store_index.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

// The files of `folder` whose extension is exactly ".json", in ascending path order.
// A folder that cannot be listed yields none; entries that cannot be read are passed over.
std::vector<fs::path> json_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // The comparison is case-sensitive, and a file named just ".json" has no extension for
    // std::filesystem, so it is left out.
    if (p.extension() == ".json") out.push_back(p);
  }
  // Directory order is unspecified; load_recent_snapshots needs this order to walk back from the
  // newest day.
  std::sort(out.begin(), out.end());
  return out;
}

// Must give the same name that save_star_history writes to, or saved histories would not be found.
fs::path star_history_path(const fs::path& dir, std::string_view repo) {
  return dir / kStarHistoryDir / (file_stem(repo) + ".json");
}

// Copies the ".json" entries of legacy/`name` into dir/`name` that are not there yet.
Result<std::size_t> import_folder(const fs::path& legacy, const fs::path& dir, const char* name,
                                  bool nameless_fails) {
  const fs::path from = legacy / name;
  std::error_code ec;
  // Having nothing to import is a success with a count of zero.
  if (!fs::is_directory(from, ec)) return std::size_t{0};
  const fs::path to = dir / name;
  ensure_dir(to);
  fs::directory_iterator it(from, ec);
  if (ec) return Error{"could not list " + from.string() + ": " + ec.message()};
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error{"could not list " + from.string() + ": " + ec.message()};
    entries.push_back(it->path());
  }
  // Sorting makes the copy order, and so the file at which an error stops it, the same on each
  // run.
  std::sort(entries.begin(), entries.end());
  std::size_t copied = 0;
  for (const fs::path& entry : entries) {
    if (entry.extension() != ".json") continue;
    const fs::path file_name = entry.filename();
    if (file_name.empty()) {
      if (nameless_fails) return Error{"invalid snapshot name"};
      continue;
    }
    const fs::path target = to / file_name;
    // Existing files are kept, so a repeated import copies only what is still lacking.
    // symlink_status looks at the link itself, so even a dangling link counts as present.
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    auto content = read_file(entry);
    if (!content) return content.error();
    // The content is copied without decoding; a malformed file is left for the loaders to pass
    // over.
    if (auto written = write_file_atomic(target, *content); !written) return written.error();
    ++copied;
  }
  return copied;
}

}  // namespace

fs::path core_data_dir() {
  // On Windows the value is read as UTF-16 and comes back absent when it is not valid Unicode.
  const std::optional<std::string> appdata = environment_variable("APPDATA");
  // fs::u8path requires valid UTF-8, hence the check; otherwise the fallback is a folder relative
  // to the working directory.
  if (appdata && is_valid_utf8(*appdata)) return fs::u8path(*appdata) / "quillon";
  return fs::path(".quillon-data");
}

// Turns a repository name into a single path component: "owner/name" becomes "owner--name".
// Without this the slash would name a subfolder.
std::string file_stem(std::string_view repo) {
  std::string stem;
  stem.reserve(repo.size() + 4);
  for (const char c : repo) {
    if (c == '/' || c == '\\') {
      stem += "--";
    } else {
      stem += c;
    }
  }
  return stem;
}

Result<Snapshot> save_snapshot(const fs::path& dir, std::vector<RepoTotals> repos,
                               std::uint64_t total_stars, std::uint64_t total_downloads,
                               const Clock& clock) {
  Snapshot snapshot;
  snapshot.timestamp = clock.now_ms();
  // The day comes from the stored timestamp, not a second clock reading, so the two agree even
  // around midnight. A second save on the same day goes to the same file name.
  snapshot.date = format_day(snapshot.timestamp);
  snapshot.repos = std::move(repos);
  snapshot.totals = Totals{total_stars, total_downloads};
  ensure_dir(dir / kSnapshotsDir);
  if (auto written =
          write_store_file(dir, kSnapshotFolder, snapshot.date + ".json", encode(snapshot));
      !written) {
    return written.error();
  }
  return snapshot;
}

// Reads all snapshots, oldest first. Unlike load_recent_snapshots, it accepts any ".json" name,
// not just days.
std::vector<Snapshot> load_snapshots(const fs::path& dir) {
  const fs::path folder = dir / kSnapshotsDir;
  ensure_dir(folder);
  std::vector<Snapshot> snapshots;
  for (const fs::path& path : json_files(folder)) {
    auto content = read_file(path);
    if (!content) continue;
    auto snapshot = decode_snapshot(*content);
    if (snapshot) snapshots.push_back(std::move(snapshot).value());
  }
  // Stable, so snapshots with equal timestamps stay in path order.
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.timestamp < b.timestamp; });
  return snapshots;
}

std::vector<Snapshot> load_recent_snapshots(const fs::path& dir, std::size_t days) {
  const std::vector<fs::path> files = json_files(dir / kSnapshotsDir);
  std::vector<Snapshot> snapshots;
  std::set<std::string> dates;
  // Walks from the last name backwards and counts distinct dates, not files, so two files holding
  // the same date use up one day. With days 2 and files for the 1st, 2nd and 3rd, it reads the 3rd
  // and 2nd and stops; with days 0 it reads none.
  for (auto it = files.rbegin(); it != files.rend() && dates.size() < days; ++it) {
    // A name that is not a day says nothing about its age, so it is skipped before being read.
    if (!parse_day(path_text(it->stem()))) continue;
    auto content = read_file(*it);
    if (!content) continue;
    auto snapshot = decode_snapshot(*content);
    if (!snapshot) continue;
    // Counted only after decoding, so a damaged file does not use up one of the days.
    dates.insert(snapshot->date);
    snapshots.push_back(std::move(snapshot).value());
  }
  // Restores ascending path order first, so that the stable sort breaks timestamp ties as
  // load_snapshots does.
  std::reverse(snapshots.begin(), snapshots.end());
  std::stable_sort(snapshots.begin(), snapshots.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.timestamp < b.timestamp; });
  return snapshots;
}

Status save_health(const fs::path& dir, const HealthSnapshot& health) {
  return write_store_file(dir, kRootFolder, kHealthFile, encode(health));
}

std::optional<HealthSnapshot> load_health(const fs::path& dir) {
  auto content = read_file(dir / kHealthFile);
  if (!content) return std::nullopt;
  auto health = decode_health(*content);
  if (!health) return std::nullopt;
  return std::move(health).value();
}

Status save_star_history(const fs::path& dir, const StarHistory& history) {
  ensure_dir(dir / kStarHistoryDir);
  return write_store_file(dir, kStarHistoryFolder, file_stem(history.repo) + ".json",
                          encode(history));
}

std::optional<StarHistory> load_star_history(const fs::path& dir, std::string_view repo) {
  ensure_dir(dir / kStarHistoryDir);
  auto content = read_file(star_history_path(dir, repo));
  if (!content) return std::nullopt;
  auto history = decode_star_history(*content);
  if (!history) return std::nullopt;
  return std::move(history).value();
}

Json load_star_histories(const fs::path& dir, const std::vector<std::string>& repos) {
  Json out = Json::object();
  for (const std::string& repo : repos) {
    // A repository without a readable history gets no key at all, rather than a null.
    if (auto history = load_star_history(dir, repo)) out[repo] = to_generic_json(*history);
  }
  return out;
}

Result<std::size_t> import_legacy_data(const fs::path& dir) {
  const fs::path legacy = kLegacyDir;
  std::error_code ec;
  if (!fs::is_directory(legacy, ec)) return std::size_t{0};
  std::size_t total = 0;
  const struct {
    const char* name;
    bool nameless_fails;
  } folders[] = {{kSnapshotsDir, true}, {kStarHistoryDir, false}, {kTrafficDir, false}};
  for (const auto& folder : folders) {
    auto copied = import_folder(legacy, dir, folder.name, folder.nameless_fails);
    // Stops at the first failing folder; files already copied stay, and a later run skips them.
    if (!copied) return copied.error();
    total += *copied;
  }
  return total;
}

}  // namespace quillon
