#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "folder_watch.h"
#include "quillon/json_text.h"
#include "quillon/records.h"
#include "quillon/result.h"
#include "record_decoder.h"

namespace quillon {

// The folders of the data directory that the index keeps: the directory itself (for the
// health file) and its three record folders.
enum StoreFolder : int { kRootFolder = 0, kSnapshotFolder, kStarHistoryFolder, kTrafficFolder };

// One repository of a snapshot, its name interned by the index. A large portfolio keeps
// hundreds of thousands of these, so the package counts share one set of presence bits
// instead of carrying an optional's padding each.
class RepoFigures {
 public:
  RepoFigures() = default;
  RepoFigures(std::uint32_t name_id, const RepoTotals& r)
      : name(name_id), stars(r.stars), downloads(r.downloads) {
    set(kNpm, npm_, r.npm_downloads);
    set(kPypi, pypi_, r.pypi_downloads);
    set(kCrate, crate_, r.crate_downloads);
  }

  std::optional<std::uint64_t> npm_downloads() const { return get(kNpm, npm_); }
  std::optional<std::uint64_t> pypi_downloads() const { return get(kPypi, pypi_); }
  std::optional<std::uint64_t> crate_downloads() const { return get(kCrate, crate_); }
  bool operator==(const RepoFigures&) const = default;

  std::uint32_t name = 0;

 private:
  std::uint8_t present_ = 0;  // in the padding after `name`

 public:
  std::uint64_t stars = 0;
  std::uint64_t downloads = 0;

 private:
  enum : std::uint8_t { kNpm = 1, kPypi = 2, kCrate = 4 };
  // An absent count is kept as 0, so that equal figures compare equal.
  void set(std::uint8_t bit, std::uint64_t& count, const std::optional<std::uint64_t>& value) {
    if (!value) return;
    present_ |= bit;
    count = *value;
  }
  std::optional<std::uint64_t> get(std::uint8_t bit, std::uint64_t count) const {
    if ((present_ & bit) == 0) return std::nullopt;
    return count;
  }

  std::uint64_t npm_ = 0;
  std::uint64_t pypi_ = 0;
  std::uint64_t crate_ = 0;
};

struct SnapshotFigures {
  std::int64_t timestamp = 0;
  std::int32_t day = 0;  // days since 1970-01-01
  Totals totals;
  std::vector<RepoFigures> repos;
  bool operator==(const SnapshotFigures&) const = default;
};

// A file of a record folder as the index keeps it.
template <class Record>
struct StoreEntry {
  // Absent: the file cannot be read or decoded. The flag below sits in its tail padding.
  [[no_unique_address]] std::optional<Record> record;
  bool is_volatile = false;  // reached through a link: read again on every sync
};

// The entries of one folder by file name. A large portfolio has hundreds of thousands of
// files, so the per-file cost is kept low: the records lie side by side in one block (a pass
// over all of them runs through it instead of chasing hash-table nodes), the names lie one
// after another in one block of characters, and the table from name to slot is an open
// addressing one of 32-bit slot numbers.
template <class Record>
class RecordTable {
 public:
  using Entry = StoreEntry<Record>;

  // The slot of `name` (which holds no NUL byte), added empty when missing.
  std::uint32_t add(std::string_view name) {
    if ((live_ + 1) * 4 > buckets_.size() * 3) grow();
    std::uint32_t& bucket = buckets_[bucket_of(name)];
    if (bucket != 0) return bucket - 1;
    std::uint32_t slot;
    if (free_.empty()) {
      slot = static_cast<std::uint32_t>(entries_.size());
      entries_.emplace_back();
      name_at_.push_back(0);
    } else {
      slot = free_.back();
      free_.pop_back();
      entries_[slot] = Entry{};
    }
    name_at_[slot] = static_cast<std::uint32_t>(chars_.size());
    chars_.insert(chars_.end(), name.begin(), name.end());
    chars_.push_back('\0');
    bucket = slot + 1;
    ++live_;
    return slot;
  }
  Entry& at(std::uint32_t slot) { return entries_[slot]; }
  // The file name of a live slot, NUL-terminated; moves when names are added or erased.
  const char* name(std::uint32_t slot) const { return chars_.data() + name_at_[slot]; }
  Entry* find(std::string_view name) {
    const std::uint32_t slot = slot_of(name);
    return slot == 0 ? nullptr : &entries_[slot - 1];
  }
  const Entry* find(std::string_view name) const {
    const std::uint32_t slot = slot_of(name);
    return slot == 0 ? nullptr : &entries_[slot - 1];
  }
  // True when there was such an entry.
  bool erase(std::string_view name) {
    if (buckets_.empty()) return false;
    std::size_t hole = bucket_of(name);
    if (buckets_[hole] == 0) return false;
    const std::uint32_t slot = buckets_[hole] - 1;
    // Backward-shift deletion keeps every probe sequence unbroken without tombstones.
    const std::size_t mask = buckets_.size() - 1;
    for (std::size_t next = (hole + 1) & mask; buckets_[next] != 0; next = (next + 1) & mask) {
      const std::size_t home = hash(this->name(buckets_[next] - 1)) & mask;
      const bool stays =
          hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
      if (stays) continue;
      buckets_[hole] = buckets_[next];
      hole = next;
    }
    buckets_[hole] = 0;
    --live_;
    dropped_chars_ += std::char_traits<char>::length(this->name(slot)) + 1;
    entries_[slot] = Entry{};
    name_at_[slot] = kFree;
    free_.push_back(slot);
    if (dropped_chars_ > 4096 && dropped_chars_ * 2 > chars_.size()) pack_names();
    return true;
  }
  void clear() { *this = RecordTable{}; }
  // Gives back what the blocks reserved beyond their contents, after many adds at once.
  void shrink_to_fit() {
    entries_.shrink_to_fit();
    name_at_.shrink_to_fit();
    chars_.shrink_to_fit();
    free_.shrink_to_fit();
  }
  // Every entry, in no particular order.
  template <class Visit>
  void for_each(Visit visit) const {
    for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
      if (name_at_[slot] != kFree) visit(entries_[slot]);
    }
  }
  // Every entry with its file name, in no particular order.
  template <class Visit>
  void for_each_named(Visit visit) const {
    for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
      if (name_at_[slot] != kFree) {
        visit(std::string_view(name(static_cast<std::uint32_t>(slot))), entries_[slot]);
      }
    }
  }

 private:
  static constexpr std::uint32_t kFree = 0xffffffff;

  static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
  // The bucket that holds `name`, or the empty one where it would go.
  std::size_t bucket_of(std::string_view name) const {
    const std::size_t mask = buckets_.size() - 1;
    std::size_t at = hash(name) & mask;
    while (buckets_[at] != 0 && std::string_view(this->name(buckets_[at] - 1)) != name) {
      at = (at + 1) & mask;
    }
    return at;
  }
  // The slot of `name` plus one, or 0.
  std::uint32_t slot_of(std::string_view name) const {
    return buckets_.empty() ? 0 : buckets_[bucket_of(name)];
  }
  void grow() {
    std::vector<std::uint32_t> old = std::move(buckets_);
    buckets_.assign(std::max<std::size_t>(16, old.size() * 2), 0);
    for (const std::uint32_t b : old) {
      if (b != 0) buckets_[bucket_of(name(b - 1))] = b;
    }
  }
  // Writes the live names again without the gaps the erased ones left.
  void pack_names() {
    std::vector<char> packed;
    packed.reserve(chars_.size() - dropped_chars_);
    for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
      if (name_at_[slot] == kFree) continue;
      const char* n = name(static_cast<std::uint32_t>(slot));
      const std::size_t length = std::char_traits<char>::length(n) + 1;
      name_at_[slot] = static_cast<std::uint32_t>(packed.size());
      packed.insert(packed.end(), n, n + length);
    }
    chars_ = std::move(packed);
    dropped_chars_ = 0;
  }

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> name_at_;  // offset of each slot's name in chars_, or kFree
  std::vector<char> chars_;
  std::size_t dropped_chars_ = 0;       // of erased names, still in chars_
  std::vector<std::uint32_t> buckets_;  // slot + 1, or 0 for an empty bucket
  std::size_t live_ = 0;
  std::vector<std::uint32_t> free_;
};

// The decoded records of one data directory, kept in memory for the whole process and
// kept true to the disk: the store's own writes update it in place (write_store_file), and
// every change made by anyone else is reported by a FolderWatch and read again before the
// next answer. Only what the dashboard reads is kept.
//
// All members are used under mutex(); sync() must run first in each locked section.
class StoreIndex {
 public:
  StoreIndex() = default;
  StoreIndex(const StoreIndex&) = delete;
  StoreIndex& operator=(const StoreIndex&) = delete;
  ~StoreIndex();

  // The records of `dir` read once from the disk, for one answer, and neither watched nor
  // kept: what a platform without change notification, or a process that keeps no index,
  // answers from. Reads the folders whose bit (1 << StoreFolder) is set in `folders`; of the
  // star histories only those of the last saved snapshot's repositories. Its mutex() and
  // sync() are not for use.
  static std::unique_ptr<StoreIndex> load_once(const std::filesystem::path& dir, unsigned folders);

  std::mutex& mutex() { return mutex_; }

  // Forgets everything, so that the next sync reads every file again. For a caller that
  // met an error halfway through using the index.
  void reset() { close_all(); }

  // Makes the index hold what is on disk now: reads every file on first use, and later
  // only the files that changed. False when the folders cannot be watched; the caller
  // must then read the disk itself.
  bool sync(const std::filesystem::path& dir);

  // Replaces dir/<folder>/name with `text` (atomically) and, when it lands in the folder
  // that the index watches, takes the new record from `text` without reading it back.
  Status write(const std::filesystem::path& dir, StoreFolder folder, const std::string& name,
               const std::string& text);

  const std::string& name(std::uint32_t id) const { return names_[id]; }
  // The id of an interned name; nullopt when no record kept names it.
  std::optional<std::uint32_t> find_name(const std::string& name);
  // Every decodable snapshot in the order of load_snapshots: by timestamp, then file name.
  const std::vector<const SnapshotFigures*>& snapshots_by_time();
  // The decodable star history stored in star-history/`file_name`, or null.
  const HistoryFigures* history(const std::string& file_name) const;
  const RecordTable<TrafficFigures>& traffic() const { return traffic_; }
  const std::optional<HealthSnapshot>& health() const { return health_.record; }

  // The size of the last document written for `slot` (the caller's choice of numbering),
  // so that the next one can be written without growing its buffer step by step.
  std::size_t& size_hint(std::size_t slot) { return size_hints_[slot % size_hints_.size()]; }

  // A document computed earlier for `key` from the records kept now, or null (any change to
  // them lets go of every kept document).
  // Shared, so that a caller can send or print one without copying it.
  std::shared_ptr<const std::string> cached_document(const std::string& key) const;
  void keep_document(std::string key, std::shared_ptr<const std::string> text);
  // Lets go of the kept documents and of the buffers kept for reading; the records stay.
  void drop_documents();

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
  };
  struct Expectation {
    StoreFolder folder;
    const std::string* name;
    bool met = false;
  };

  bool rebuild(const std::filesystem::path& dir);
  void close_all();
  bool same_folders(const std::filesystem::path& dir) const;
  // Takes the pending events in; false when the whole index must be rebuilt.
  bool take_events(Expectation* own_write);
  bool is_record_name(StoreFolder folder, const std::string& name) const;
  // False when a reading thread failed (out of memory); the index is then unusable.
  bool load_everything();
  void reread(StoreFolder folder, const std::string& name, RecordDecoder& decoder);
  template <class Record>
  void reread_into(RecordTable<Record>& table, StoreFolder folder, const std::string& name,
                   RecordDecoder& decoder);
  void take_text(StoreFolder folder, const std::string& name, const std::string& text);
  std::optional<SnapshotFigures> intern(std::optional<Snapshot> snapshot);
  // The traffic record the decoder just read, with its repository's name interned.
  std::optional<TrafficFigures> intern_traffic(RecordDecoder& decoder, std::size_t size);
  // Under names_mutex_.
  std::uint32_t name_id(std::string name);
  void changed(StoreFolder folder);
  RecordDecoder& own_decoder();

  std::mutex mutex_;
  std::unique_ptr<RecordDecoder> decoder_;  // for reading on the calling thread
  bool ready_ = false;
  std::unique_ptr<FolderWatch> watch_;
  std::array<int, 4> fds_{-1, -1, -1, -1};
  std::array<FileId, 4> ids_{};
  std::array<int, 4> watch_ids_{-1, -1, -1, -1};
  std::set<std::pair<StoreFolder, std::string>> dirty_;
  std::set<std::pair<StoreFolder, std::string>> volatiles_;

  RecordTable<SnapshotFigures> snapshots_;
  RecordTable<HistoryFigures> histories_;
  RecordTable<TrafficFigures> traffic_;
  StoreEntry<HealthSnapshot> health_;

  std::mutex names_mutex_;  // interning runs on the loading threads too
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint32_t> name_ids_;

  std::vector<const SnapshotFigures*> by_time_;
  bool by_time_valid_ = false;
  // (key, text), newest last.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> documents_;
  std::array<std::size_t, 16> size_hints_{};
};

// The process's index of the data directory `dir`, created (empty) when `create` is true
// and there is none yet; null otherwise. A few directories are kept at most.
std::shared_ptr<StoreIndex> store_index(const std::filesystem::path& dir, bool create);

// Lets go of the documents every index keeps (release_kept_memory). An index that a request
// is using right now keeps them: that request is about to want them.
void drop_kept_documents();

// Replaces dir/<folder>/name with `text` through the index of `dir` when there is one.
Status write_store_file(const std::filesystem::path& dir, StoreFolder folder,
                        const std::string& name, const std::string& text);

}  // namespace quillon
