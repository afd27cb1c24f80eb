// The index's records and how they are read, apart from keeping them true to the disk
// (store_index.cc, which rests on POSIX directory calls and change notification): this part
// builds everywhere, so that every platform answers from the same records.

#include <algorithm>
#include <cstring>
#include <system_error>

#include "quillon/dates.h"
#include "quillon/files.h"
#include "quillon/process.h"
#include "quillon/store.h"
#include "store_index.h"

namespace quillon {

namespace fs = std::filesystem;

// Kept by the hundred thousand in a large portfolio.
static_assert(sizeof(RepoFigures) <= 48);

std::optional<SnapshotFigures> StoreIndex::intern(std::optional<Snapshot> snapshot) {
  if (!snapshot) return std::nullopt;
  SnapshotFigures f;
  f.timestamp = snapshot->timestamp;
  f.day = static_cast<std::int32_t>(parse_day(snapshot->date).value_or(0));
  f.totals = snapshot->totals;
  f.repos.reserve(snapshot->repos.size());
  std::lock_guard lock(names_mutex_);
  for (RepoTotals& r : snapshot->repos) {
    const std::uint32_t id = name_id(std::move(r.name));
    f.repos.emplace_back(id, r);
  }
  return f;
}

std::optional<TrafficFigures> StoreIndex::intern_traffic(RecordDecoder& decoder, std::size_t size) {
  auto figures = decoder.traffic(size);
  if (!figures) return figures;
  std::lock_guard lock(names_mutex_);
  figures->repo = name_id(decoder.traffic_repo());
  return figures;
}

std::uint32_t StoreIndex::name_id(std::string name) {
  const auto [it, inserted] =
      name_ids_.try_emplace(std::move(name), static_cast<std::uint32_t>(names_.size()));
  if (inserted) names_.push_back(it->first);
  return it->second;
}

std::optional<std::uint32_t> StoreIndex::find_name(const std::string& name) {
  std::lock_guard lock(names_mutex_);
  const auto it = name_ids_.find(name);
  if (it == name_ids_.end()) return std::nullopt;
  return it->second;
}

const std::vector<const SnapshotFigures*>& StoreIndex::snapshots_by_time() {
  if (by_time_valid_) return by_time_;
  std::vector<std::pair<std::string_view, const SnapshotFigures*>> files;
  snapshots_.for_each_named([&](std::string_view name, const auto& entry) {
    if (entry.record) files.emplace_back(name, &*entry.record);
  });
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.second->timestamp < b.second->timestamp;
  });
  by_time_.clear();
  for (const auto& f : files) by_time_.push_back(f.second);
  by_time_valid_ = true;
  return by_time_;
}

const HistoryFigures* StoreIndex::history(const std::string& file_name) const {
  const auto* entry = histories_.find(file_name);
  return entry != nullptr && entry->record ? &*entry->record : nullptr;
}

std::shared_ptr<const std::string> StoreIndex::cached_document(const std::string& key) const {
  for (const auto& [k, text] : documents_) {
    if (k == key) return text;
  }
  return nullptr;
}

void StoreIndex::keep_document(std::string key, std::shared_ptr<const std::string> text) {
  constexpr std::size_t kKept = 4;
  if (documents_.size() >= kKept) documents_.erase(documents_.begin());
  documents_.emplace_back(std::move(key), std::move(text));
}

void StoreIndex::drop_documents() {
  documents_.clear();
  documents_.shrink_to_fit();
  decoder_.reset();
}

std::unique_ptr<StoreIndex> StoreIndex::load_once(const fs::path& dir, unsigned folders) {
  auto index = std::make_unique<StoreIndex>();
  RecordDecoder decoder;
  // The text of `path` in the decoder's buffer, read as the store's own loaders read it;
  // nullopt when it cannot be read.
  auto read = [&](const fs::path& path) -> std::optional<std::size_t> {
    auto content = read_file(path);
    if (!content) return std::nullopt;
    std::memcpy(decoder.buffer(content->size()), content->data(), content->size());
    return content->size();
  };
  // The folder's files whose extension is exactly ".json", by file name.
  auto each_file = [](const fs::path& folder, auto visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      if (p.extension() == ".json") visit(p, path_text(p.filename()));
    }
  };
  if (folders & (1u << kSnapshotFolder)) {
    each_file(dir / kSnapshotsDir, [&](const fs::path& path, const std::string& name) {
      auto& entry = index->snapshots_.at(index->snapshots_.add(name));
      if (const auto size = read(path)) entry.record = index->intern(decoder.snapshot(*size));
    });
  }
  if (folders & (1u << kTrafficFolder)) {
    each_file(dir / kTrafficDir, [&](const fs::path& path, const std::string& name) {
      auto& entry = index->traffic_.at(index->traffic_.add(name));
      if (const auto size = read(path)) entry.record = index->intern_traffic(decoder, *size);
    });
  }
  if (folders & (1u << kStarHistoryFolder)) {
    // Only the histories the dashboard reads: those of the last snapshot's repositories,
    // opened by name as the store opens them.
    const auto& by_time = index->snapshots_by_time();
    if (!by_time.empty()) {
      for (const RepoFigures& r : by_time.back()->repos) {
        const std::string file_name = file_stem(index->name(r.name)) + ".json";
        if (file_name.find('\0') != std::string::npos) continue;  // see DocumentWriter
        auto& entry = index->histories_.at(index->histories_.add(file_name));
        if (entry.record) continue;
        if (const auto size = read(dir / kStarHistoryDir / file_name)) {
          entry.record = decoder.history(*size);
        }
      }
    }
  }
  if (folders & (1u << kRootFolder)) index->health_.record = load_health(dir);
  return index;
}

}  // namespace quillon
