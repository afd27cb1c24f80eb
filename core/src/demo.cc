#include "quillon/demo.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "quillon/dates.h"
#include "quillon/files.h"
#include "quillon/process.h"
#include "quillon/settings.h"
#include "quillon/store.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

constexpr int kSampleDays = 30;
constexpr const char* kDemoStemPrefix = "demo-user--";

struct SampleRepo {
  const char* name;
  std::uint64_t stars;
  std::uint64_t downloads;
};

constexpr SampleRepo kSampleRepos[] = {
    {"demo-user/awesome-cli", 1240, 8500}, {"demo-user/dev-dashboard", 890, 4200},
    {"demo-user/rust-tools", 456, 12000},  {"demo-user/js-utils", 2100, 15600},
    {"demo-user/python-kit", 678, 3100},
};

bool is_demo_name(std::string_view name) { return name.starts_with(kDemoOwnerPrefix); }

bool holds_demo_repo(const Snapshot& snapshot) {
  for (const RepoTotals& repo : snapshot.repos) {
    if (is_demo_name(repo.name)) return true;
  }
  return false;
}

// Growth of the sample on day k of 30 (k = 30 is today), in percent, truncated.
std::uint64_t growth(int k) {
  return static_cast<std::uint64_t>(static_cast<double>(k) / kSampleDays * 100.0);
}

Snapshot sample_day(std::int64_t instant, int k) {
  const std::uint64_t f = growth(k);
  Snapshot s;
  s.timestamp = instant;
  s.date = format_day(instant);
  for (const SampleRepo& r : kSampleRepos) {
    s.repos.push_back(RepoTotals{r.name, r.stars + f, r.downloads + 10 * f, 5 * f + r.downloads / 2,
                                 r.downloads / 4 + 2 * f, std::nullopt});
    s.totals.stars += s.repos.back().stars;
    s.totals.downloads += s.repos.back().downloads;
  }
  return s;
}

// A day file holds the user's own data unless it decodes as a snapshot with a sample
// repository; an unreadable or undecodable file counts as the user's too.
bool holds_real_snapshot(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return false;
  auto content = read_file(file);
  if (!content) return true;
  auto snapshot = decode_snapshot(*content);
  return !snapshot || !holds_demo_repo(*snapshot);
}

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Error{"could not list " + folder.string() + ": " + ec.message()};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error{"could not list " + folder.string() + ": " + ec.message()};
    entries.push_back(it->path());
  }
  if (ec) return Error{"could not list " + folder.string() + ": " + ec.message()};
  return entries;
}

}  // namespace

Result<DemoSeedCount> seed_demo_data(const fs::path& dir, const Clock& clock) {
  secure_data_dir(dir);
  const std::int64_t now = clock.now_ms();
  const fs::path snapshots = dir / kSnapshotsDir;

  std::vector<std::string> taken;
  for (int d = kSampleDays - 1; d >= 0; --d) {
    const std::string day = format_day(now - d * kMsPerDay);
    if (holds_real_snapshot(snapshots / (day + ".json"))) taken.push_back(day);
  }
  if (!taken.empty()) {
    std::string days = taken.front();
    if (taken.size() > 1) days += " to " + taken.back();
    return Error{"sample data not written: real snapshots exist for " +
                 std::to_string(taken.size()) + " of its " + std::to_string(kSampleDays) +
                 " days (" + days + ")"};
  }

  DemoSeedCount count;
  for (int d = kSampleDays - 1; d >= 0; --d) {
    const Snapshot s = sample_day(now - d * kMsPerDay, kSampleDays - d);
    ensure_dir(snapshots);
    if (auto written = write_file_atomic(snapshots / (s.date + ".json"), encode(s)); !written) {
      return written.error();
    }
    ++count.snapshots;
  }

  for (const SampleRepo& r : kSampleRepos) {
    StarHistory history;
    history.repo = r.name;
    history.fetched_at = clock.now_ms();
    const auto per_day = static_cast<std::uint64_t>(static_cast<double>(r.stars) / kSampleDays);
    for (int d = kSampleDays - 1; d >= 0; --d) {
      history.daily[format_day(now - d * kMsPerDay)] = std::max<std::uint64_t>(per_day, 1);
    }
    history.total_stars = r.stars + 100;
    if (auto saved = save_star_history(dir, history); !saved) return saved.error();
    ++count.star_histories;
  }

  HealthSnapshot health;
  health.fetched_at = clock.now_ms();
  health.issues.push_back(Json{{"repo", "demo-user/dev-dashboard"},
                               {"kind", "ci_failed"},
                               {"severity", "error"},
                               {"message", "Demo: CI build failed (sample data)"}});
  (void)save_health(dir, health);

  std::vector<RepoTotals> today;
  std::uint64_t stars = 0;
  std::uint64_t downloads = 0;
  for (const SampleRepo& r : kSampleRepos) {
    today.push_back(RepoTotals{r.name, r.stars + 100, r.downloads + 1000, r.downloads / 2,
                               r.downloads / 4, std::nullopt});
    stars += today.back().stars;
    downloads += today.back().downloads;
  }
  (void)save_snapshot(dir, std::move(today), stars, downloads, clock);

  return count;
}

bool is_demo_data(const std::vector<Snapshot>& snapshots) {
  if (snapshots.empty()) return false;
  const Snapshot& newest = snapshots.back();
  return !newest.repos.empty() && is_demo_name(newest.repos.front().name);
}

namespace {

// Deletes the sample's snapshots and star histories, going on past a failed deletion; each
// failure is added to `failures`. Only a folder that cannot be listed ends it early.
Status remove_sample_files(const fs::path& dir, std::vector<std::string>& failures) {
  std::error_code ec;
  const auto remove = [&](const fs::path& entry) {
    std::error_code removed;
    if (!fs::remove(entry, removed) && removed) {
      failures.push_back("could not remove " + path_text(entry) + ": " + removed.message());
    }
  };
  const fs::path snapshots = dir / kSnapshotsDir;
  if (fs::is_directory(snapshots, ec)) {
    auto entries = list_folder(snapshots);
    if (!entries) return entries.error();
    for (const fs::path& entry : *entries) {
      if (entry.extension() != ".json") continue;
      auto content = read_file(entry);
      if (!content) continue;
      auto snapshot = decode_snapshot(*content);
      if (snapshot && holds_demo_repo(*snapshot)) remove(entry);
    }
  }
  const fs::path histories = dir / kStarHistoryDir;
  if (fs::is_directory(histories, ec)) {
    auto entries = list_folder(histories);
    if (!entries) return entries.error();
    for (const fs::path& entry : *entries) {
      if (path_text(entry.filename()).starts_with(kDemoStemPrefix)) remove(entry);
    }
  }
  return {};
}

std::string row_repo(const Json& row) {
  const auto it = row.is_object() ? row.find("repo") : row.end();
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The sample's health file names sample repositories only; a file of any real repository,
// an empty one or one that does not decode is the user's.
bool is_sample_health(const fs::path& file) {
  auto content = read_file(file);
  if (!content) return false;
  auto health = decode_health(*content);
  if (!health) return false;
  std::size_t rows = 0;
  for (const RepoHealth& repo : health->repos) {
    if (!is_demo_name(repo.name)) return false;
    ++rows;
  }
  for (const auto* list : {&health->issues, &health->builds, &health->releases}) {
    for (const Json& row : *list) {
      if (!is_demo_name(row_repo(row))) return false;
      ++rows;
    }
  }
  return rows > 0;
}

Status failed(const std::vector<std::string>& failures) {
  if (failures.empty()) return {};
  std::string text = failures.front();
  for (std::size_t i = 1; i < failures.size(); ++i) text += "\n" + failures[i];
  return Error{text};
}

}  // namespace

Status purge_demo_files(const fs::path& dir) {
  std::vector<std::string> failures;
  if (auto removed = remove_sample_files(dir, failures); !removed) return removed;
  return failed(failures);
}

Status clear_demo_data(const fs::path& dir) {
  std::vector<std::string> failures;
  if (auto removed = remove_sample_files(dir, failures); !removed) return removed;
  std::error_code ec;
  const fs::path health = dir / kHealthFile;
  if (fs::is_regular_file(fs::symlink_status(health, ec)) && is_sample_health(health)) {
    std::error_code removed;
    if (!fs::remove(health, removed) && removed) {
      failures.push_back("could not remove " + path_text(health) + ": " + removed.message());
    }
  }
  if (auto unmarked = mark_demo_source(dir, std::nullopt); !unmarked) {
    failures.push_back(unmarked.message());
  }
  return failed(failures);
}

bool demo_kept_until_dismissed(const fs::path& dir) {
  const std::optional<OrderedJson> settings = read_settings_object(dir);
  if (!settings) return false;
  const auto it = settings->find(kDemoSourceKey);
  return it != settings->end() && *it == kDemoSourceCli;
}

Status mark_demo_source(const fs::path& dir, std::optional<std::string_view> source) {
  // Only a file that holds the key is rewritten when clearing it: clearing creates nothing.
  if (!source) {
    const std::optional<OrderedJson> settings = read_settings_object(dir);
    if (!settings || !settings->contains(kDemoSourceKey)) return {};
  }
  auto written = update_settings_file(dir, [&](OrderedJson& settings, bool /*held*/) {
    if (source) {
      settings[kDemoSourceKey] = std::string(*source);
    } else {
      settings.erase(kDemoSourceKey);
    }
  });
  if (!written) return written.error();
  return {};
}

}  // namespace quillon
