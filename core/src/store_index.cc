#include "store_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "quillon/dates.h"
#include "quillon/files.h"
#include "quillon/store.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

fs::path folder_path(const fs::path& dir, StoreFolder folder) {
  switch (folder) {
    case kSnapshotFolder:
      return dir / kSnapshotsDir;
    case kStarHistoryFolder:
      return dir / kStarHistoryDir;
    case kTrafficFolder:
      return dir / kTrafficDir;
    case kRootFolder:
      break;
  }
  return dir;
}

bool ends_with_json(const std::string& name) {
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

// The rule of the folder listings: the extension is exactly ".json" (so ".json" alone,
// a hidden file without extension, does not count).
bool has_json_extension(const std::string& name) {
  if (!ends_with_json(name)) return false;
  if (name.size() > 5 && name[0] != '.') return true;
  return fs::path(name).extension() == ".json";
}

// What reading one folder entry found; the content is in the decoder's buffer.
struct ReadResult {
  bool exists = true;
  bool is_volatile = false;
  std::optional<std::size_t> size;  // absent: not a readable file
};

// Reads the entry `name` of the folder open as `dir_fd`, following links as opening a path
// does. `d_type` is what the listing said, or DT_UNKNOWN. Special files are not opened
// (a pipe would block the reader).
ReadResult read_entry(int dir_fd, const char* name, unsigned char d_type, RecordDecoder& decoder) {
  ReadResult r;
  if (d_type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      r.exists = errno != ENOENT;
      return r;
    }
    if (S_ISLNK(st.st_mode)) {
      r.is_volatile = true;
    } else if (!S_ISREG(st.st_mode)) {
      return r;
    }
  } else if (d_type == DT_LNK) {
    r.is_volatile = true;
  } else if (d_type != DT_REG) {
    return r;
  }
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT && !r.is_volatile) r.exists = false;
    return r;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return r;
  }
  // Writes through another name of the same file would not be seen in this folder.
  if (st.st_nlink > 1) r.is_volatile = true;
  std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
  char* buffer = decoder.buffer(capacity);
  std::size_t length = 0;
  for (;;) {
    if (length == capacity) {
      capacity *= 2;
      buffer = decoder.buffer(capacity);
    }
    const ssize_t n = ::read(fd, buffer + length, capacity - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    // A file that grows while it is read is written by someone: the watch reports that
    // write and the file is read again, so the end of the size seen is end enough.
    if (length == static_cast<std::size_t>(st.st_size)) break;
  }
  ::close(fd);
  r.size = length;
  return r;
}

std::optional<HealthSnapshot> decode_health_text(RecordDecoder& decoder, std::size_t size) {
  auto health = decode_health(std::string_view(decoder.buffer(size), size));
  if (!health) return std::nullopt;
  return std::move(health).value();
}

}  // namespace

StoreIndex::~StoreIndex() { close_all(); }

RecordDecoder& StoreIndex::own_decoder() {
  if (!decoder_) decoder_ = std::make_unique<RecordDecoder>();
  return *decoder_;
}

void StoreIndex::close_all() {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  watch_.reset();
  watch_ids_.fill(-1);
  ready_ = false;
  dirty_.clear();
  volatiles_.clear();
  snapshots_.clear();
  histories_.clear();
  traffic_.clear();
  health_ = {};
  by_time_.clear();
  by_time_valid_ = false;
  documents_.clear();
}

bool StoreIndex::same_folders(const fs::path& dir) const {
  for (int f = kRootFolder; f <= kTrafficFolder; ++f) {
    struct stat st;
    if (::stat(folder_path(dir, static_cast<StoreFolder>(f)).c_str(), &st) != 0) return false;
    if (!(FileId{st.st_dev, st.st_ino} == ids_[f])) return false;
  }
  return true;
}

bool StoreIndex::is_record_name(StoreFolder folder, const std::string& name) const {
  switch (folder) {
    case kSnapshotFolder:
    case kTrafficFolder:
      return has_json_extension(name);
    case kStarHistoryFolder:
      // Histories are opened by name, so every name ending in ".json" can be one.
      return ends_with_json(name);
    case kRootFolder:
      break;
  }
  return name == kHealthFile;
}

bool StoreIndex::rebuild(const fs::path& dir) {
  close_all();
  for (int f = kSnapshotFolder; f <= kTrafficFolder; ++f) {
    ensure_dir(folder_path(dir, static_cast<StoreFolder>(f)));
  }
  watch_ = FolderWatch::create();
  if (!watch_) return false;
  // Watch first, then read: a change made while reading is reported and read again.
  for (int f = kRootFolder; f <= kTrafficFolder; ++f) {
    const fs::path path = folder_path(dir, static_cast<StoreFolder>(f));
    fds_[f] = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds_[f] < 0) break;
    watch_ids_[f] = watch_->add(path);
    struct stat opened, named;
    if (watch_ids_[f] < 0 || ::fstat(fds_[f], &opened) != 0 || ::stat(path.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
      break;
    }
    ids_[f] = FileId{opened.st_dev, opened.st_ino};
    if (f == kTrafficFolder) {
      if (!load_everything()) break;
      ready_ = true;
      return true;
    }
  }
  close_all();
  return false;
}

bool StoreIndex::load_everything() {
  struct Job {
    StoreFolder folder;
    std::uint32_t slot;
    unsigned char d_type;
  };
  std::vector<Job> jobs;
  jobs.push_back(Job{kRootFolder, 0, DT_UNKNOWN});
  // Valid while no name is added to or erased from the tables.
  auto name_of = [this](const Job& job) -> const char* {
    switch (job.folder) {
      case kSnapshotFolder:
        return snapshots_.name(job.slot);
      case kStarHistoryFolder:
        return histories_.name(job.slot);
      case kTrafficFolder:
        return traffic_.name(job.slot);
      case kRootFolder:
        break;
    }
    return kHealthFile;
  };
  auto list = [&](StoreFolder folder, auto& table) {
    const int fd = ::dup(fds_[folder]);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return;
    }
    ::rewinddir(d);
    while (const struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (!is_record_name(folder, name)) continue;
      jobs.push_back(Job{folder, table.add(name), e->d_type});
    }
    ::closedir(d);
    table.shrink_to_fit();
  };
  list(kSnapshotFolder, snapshots_);
  list(kStarHistoryFolder, histories_);
  list(kTrafficFolder, traffic_);

  std::vector<char> gone(jobs.size(), 0);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto read_jobs = [&] {
    RecordDecoder decoder;
    constexpr std::size_t kChunk = 64;
    for (;;) {
      const std::size_t from = next.fetch_add(kChunk);
      if (from >= jobs.size()) break;
      const std::size_t to = std::min(jobs.size(), from + kChunk);
      for (std::size_t i = from; i < to; ++i) {
        const Job& job = jobs[i];
        const ReadResult r = read_entry(fds_[job.folder], name_of(job), job.d_type, decoder);
        if (!r.exists) {
          gone[i] = 1;
          continue;
        }
        switch (job.folder) {
          case kSnapshotFolder: {
            auto& entry = snapshots_.at(job.slot);
            entry.is_volatile = r.is_volatile;
            if (r.size) entry.record = intern(decoder.snapshot(*r.size));
            break;
          }
          case kStarHistoryFolder: {
            auto& entry = histories_.at(job.slot);
            entry.is_volatile = r.is_volatile;
            if (r.size) entry.record = decoder.history(*r.size);
            break;
          }
          case kTrafficFolder: {
            auto& entry = traffic_.at(job.slot);
            entry.is_volatile = r.is_volatile;
            if (r.size) entry.record = intern_traffic(decoder, *r.size);
            break;
          }
          case kRootFolder: {
            health_.is_volatile = r.is_volatile;
            if (r.size) health_.record = decode_health_text(decoder, *r.size);
            break;
          }
        }
      }
    }
  };
  auto work = [&] {
    try {
      read_jobs();
    } catch (...) {  // nothing may leave a thread
      failed = true;
      next = jobs.size();  // the other threads stop too
    }
  };
  // A few threads: reading small files is mostly system-call time, which they share out.
  const unsigned threads =
      jobs.size() < 512 ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  for (unsigned i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the system refused a thread: the ones started, and this one, share the work
    }
  }
  work();
  for (auto& t : helpers) t.join();

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    const bool is_volatile = [&] {
      switch (job.folder) {
        case kSnapshotFolder:
          return snapshots_.at(job.slot).is_volatile;
        case kStarHistoryFolder:
          return histories_.at(job.slot).is_volatile;
        case kTrafficFolder:
          return traffic_.at(job.slot).is_volatile;
        case kRootFolder:
          break;
      }
      return health_.is_volatile;
    }();
    if (is_volatile && !gone[i]) volatiles_.emplace(job.folder, name_of(job));
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!gone[i]) continue;
    const std::string name = name_of(jobs[i]);  // the table's copy is about to go
    switch (jobs[i].folder) {
      case kSnapshotFolder:
        snapshots_.erase(name);
        break;
      case kStarHistoryFolder:
        histories_.erase(name);
        break;
      case kTrafficFolder:
        traffic_.erase(name);
        break;
      case kRootFolder:
        health_ = {};
        break;
    }
  }
  by_time_valid_ = false;
  return !failed;
}

void StoreIndex::changed(StoreFolder folder) {
  documents_.clear();
  if (folder == kSnapshotFolder) by_time_valid_ = false;
}

template <class Record>
void StoreIndex::reread_into(RecordTable<Record>& table, StoreFolder folder,
                             const std::string& name, RecordDecoder& decoder) {
  const ReadResult r = read_entry(fds_[folder], name.c_str(), DT_UNKNOWN, decoder);
  if (!r.exists) {
    volatiles_.erase({folder, name});
    if (table.erase(name)) changed(folder);
    return;
  }
  StoreEntry<Record> fresh;
  fresh.is_volatile = r.is_volatile;
  if (r.size) {
    if constexpr (std::is_same_v<Record, SnapshotFigures>) {
      fresh.record = intern(decoder.snapshot(*r.size));
    } else if constexpr (std::is_same_v<Record, HistoryFigures>) {
      fresh.record = decoder.history(*r.size);
    } else {
      fresh.record = intern_traffic(decoder, *r.size);
    }
  }
  if (fresh.is_volatile) {
    volatiles_.emplace(folder, name);
  } else {
    volatiles_.erase({folder, name});
  }
  StoreEntry<Record>* entry = table.find(name);
  if (entry == nullptr) {
    table.at(table.add(name)) = std::move(fresh);
    changed(folder);
  } else if (entry->record != fresh.record) {
    *entry = std::move(fresh);
    changed(folder);
  } else {
    entry->is_volatile = fresh.is_volatile;
  }
}

void StoreIndex::reread(StoreFolder folder, const std::string& name, RecordDecoder& decoder) {
  switch (folder) {
    case kSnapshotFolder:
      return reread_into(snapshots_, folder, name, decoder);
    case kStarHistoryFolder:
      return reread_into(histories_, folder, name, decoder);
    case kTrafficFolder:
      return reread_into(traffic_, folder, name, decoder);
    case kRootFolder:
      break;
  }
  const ReadResult r = read_entry(fds_[kRootFolder], name.c_str(), DT_UNKNOWN, decoder);
  StoreEntry<HealthSnapshot> fresh;
  fresh.is_volatile = r.exists && r.is_volatile;
  if (r.size) fresh.record = decode_health_text(decoder, *r.size);
  if (fresh.is_volatile) {
    volatiles_.emplace(kRootFolder, name);
  } else {
    volatiles_.erase({kRootFolder, name});
  }
  if (fresh.record != health_.record) changed(kRootFolder);
  health_ = std::move(fresh);
}

bool StoreIndex::take_events(Expectation* own_write) {
  std::vector<FolderWatch::Event> events;
  if (!watch_->drain(events)) return false;
  for (const FolderWatch::Event& e : events) {
    const auto at = std::find(watch_ids_.begin(), watch_ids_.end(), e.folder);
    if (at == watch_ids_.end()) continue;
    const auto folder = static_cast<StoreFolder>(at - watch_ids_.begin());
    if (e.kind == FolderWatch::Event::kFolderGone) return false;
    if (folder == kRootFolder &&
        (e.name == kSnapshotsDir || e.name == kStarHistoryDir || e.name == kTrafficDir)) {
      return false;  // a record folder was replaced, moved or had its permissions changed
    }
    if (!is_record_name(folder, e.name)) continue;
    if (own_write != nullptr && !own_write->met && e.kind == FolderWatch::Event::kRenamedIn &&
        own_write->folder == folder && *own_write->name == e.name) {
      own_write->met = true;
      continue;
    }
    dirty_.emplace(folder, e.name);
  }
  return true;
}

bool StoreIndex::sync(const fs::path& dir) {
  if (!ready_ || !same_folders(dir) || !take_events(nullptr)) return rebuild(dir);
  if (dirty_.empty() && volatiles_.empty()) return true;
  RecordDecoder& decoder = own_decoder();
  const auto dirty = std::move(dirty_);
  dirty_.clear();
  for (const auto& [folder, name] : dirty) reread(folder, name, decoder);
  const auto volatiles = volatiles_;
  for (const auto& [folder, name] : volatiles) {
    if (!dirty.count({folder, name})) reread(folder, name, decoder);
  }
  return true;
}

void StoreIndex::take_text(StoreFolder folder, const std::string& name, const std::string& text) {
  RecordDecoder& decoder = own_decoder();
  std::memcpy(decoder.buffer(text.size()), text.data(), text.size());
  volatiles_.erase({folder, name});
  auto store = [&](auto& table, auto record) {
    auto& entry = table.at(table.add(name));
    entry.is_volatile = false;
    if (entry.record != record) {
      entry.record = std::move(record);
      changed(folder);
    }
  };
  switch (folder) {
    case kSnapshotFolder:
      return store(snapshots_, intern(decoder.snapshot(text.size())));
    case kStarHistoryFolder:
      return store(histories_, decoder.history(text.size()));
    case kTrafficFolder:
      return store(traffic_, intern_traffic(decoder, text.size()));
    case kRootFolder:
      break;
  }
  auto health = decode_health(text);
  std::optional<HealthSnapshot> record;
  if (health) record = std::move(health).value();
  health_.is_volatile = false;
  if (health_.record != record) {
    health_.record = std::move(record);
    changed(kRootFolder);
  }
}

Status StoreIndex::write(const fs::path& dir, StoreFolder folder, const std::string& name,
                         const std::string& text) {
  const fs::path path = folder_path(dir, folder) / name;
  // Only a plain name in a folder that is still the watched one can be taken from `text`.
  // Otherwise its events are taken as anyone else's change at the next sync.
  const bool tracked = ready_ && name.find('/') == std::string::npos &&
                       name.find('\0') == std::string::npos && is_record_name(folder, name) &&
                       same_folders(dir);
  if (!tracked) return write_file_atomic(path, text);
  if (!take_events(nullptr)) {
    ready_ = false;
    return write_file_atomic(path, text);
  }
  // The rename that lands the file is recognised among the events: anything else that
  // happened to the name meanwhile, or a second rename onto it, still marks it for reading.
  Expectation own{folder, &name};
  Status written = write_file_atomic(path, text);
  if (!take_events(&own)) {
    ready_ = false;
    return written;
  }
  if (own.met) {
    // A failed write may still have met a rename by someone else onto the name.
    if (written) {
      take_text(folder, name, text);
    } else {
      dirty_.emplace(folder, name);
    }
  }
  return written;
}

namespace {

struct Registry {
  std::mutex mutex;
  // (device, inode) of each data directory; the most recently used last.
  std::vector<std::pair<std::pair<dev_t, ino_t>, std::shared_ptr<StoreIndex>>> indexes;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: saves may run during exit
  return *r;
}

std::atomic<bool> keeping_indexes{true};

}  // namespace

void keep_store_indexes(bool keep) {
  keeping_indexes = keep;
  if (!keep) drop_store_indexes();
}

std::shared_ptr<StoreIndex> store_index(const fs::path& dir, bool create) {
  if (!keeping_indexes) return nullptr;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return nullptr;
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto it = r.indexes.begin(); it != r.indexes.end(); ++it) {
    if (it->first == id) {
      auto found = it->second;
      r.indexes.erase(it);
      r.indexes.emplace_back(id, found);
      return found;
    }
  }
  if (!create) return nullptr;
  constexpr std::size_t kKept = 4;
  if (r.indexes.size() >= kKept) r.indexes.erase(r.indexes.begin());
  auto index = std::make_shared<StoreIndex>();
  r.indexes.emplace_back(id, index);
  return index;
}

Status write_store_file(const fs::path& dir, StoreFolder folder, const std::string& name,
                        const std::string& text) {
  if (auto index = store_index(dir, false)) {
    std::lock_guard lock(index->mutex());
    return index->write(dir, folder, name, text);
  }
  return write_file_atomic(folder_path(dir, folder) / name, text);
}

void drop_kept_documents() {
  std::vector<std::shared_ptr<StoreIndex>> indexes;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, index] : r.indexes) indexes.push_back(index);
  }
  // Not under the registry's lock: a request holds its index's lock while it may look up
  // another index.
  for (const auto& index : indexes) {
    std::unique_lock lock(index->mutex(), std::try_to_lock);
    if (lock.owns_lock()) index->drop_documents();
  }
}

void drop_store_indexes() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.indexes.clear();
}

}  // namespace quillon
