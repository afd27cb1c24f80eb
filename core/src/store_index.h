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

// One repository of a snapshot, its name interned by the index.
struct RepoFigures {
  std::uint32_t name = 0;
  std::uint64_t stars = 0;
  std::uint64_t downloads = 0;
  std::optional<std::uint64_t> npm_downloads;
  std::optional<std::uint64_t> pypi_downloads;
  std::optional<std::uint64_t> crate_downloads;
  bool operator==(const RepoFigures&) const = default;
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
  std::optional<Record> record;  // absent: the file cannot be read or decoded
  bool is_volatile = false;      // reached through a link: read again on every sync
};

// The entries of one folder by file name, their records side by side in memory so that a
// pass over all of them runs through one block instead of chasing hash-table nodes.
template <class Record>
class RecordTable {
 public:
  using Entry = StoreEntry<Record>;

  // The slot of `name`, added empty when missing; the file name stays put in memory.
  std::pair<std::uint32_t, const std::string*> add(const std::string& name) {
    const auto [it, inserted] = slot_of_.try_emplace(name, 0);
    if (inserted) {
      if (free_.empty()) {
        it->second = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
      } else {
        it->second = free_.back();
        free_.pop_back();
      }
      slots_[it->second] = Slot{Entry{}, true};
    }
    return {it->second, &it->first};
  }
  Entry& at(std::uint32_t slot) { return slots_[slot].entry; }
  Entry* find(const std::string& name) {
    const auto it = slot_of_.find(name);
    return it == slot_of_.end() ? nullptr : &slots_[it->second].entry;
  }
  const Entry* find(const std::string& name) const {
    const auto it = slot_of_.find(name);
    return it == slot_of_.end() ? nullptr : &slots_[it->second].entry;
  }
  // True when there was such an entry.
  bool erase(const std::string& name) {
    const auto it = slot_of_.find(name);
    if (it == slot_of_.end()) return false;
    slots_[it->second] = Slot{};
    free_.push_back(it->second);
    slot_of_.erase(it);
    return true;
  }
  void clear() {
    slot_of_.clear();
    slots_.clear();
    free_.clear();
  }
  // Every entry, in no particular order.
  template <class Visit>
  void for_each(Visit visit) const {
    for (const Slot& s : slots_) {
      if (s.live) visit(s.entry);
    }
  }
  template <class Visit>
  void for_each_named(Visit visit) const {
    for (const auto& [name, slot] : slot_of_) visit(name, slots_[slot].entry);
  }

 private:
  struct Slot {
    Entry entry;
    bool live = false;
  };
  std::unordered_map<std::string, std::uint32_t> slot_of_;
  std::vector<Slot> slots_;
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

// Replaces dir/<folder>/name with `text` through the index of `dir` when there is one.
Status write_store_file(const std::filesystem::path& dir, StoreFolder folder,
                        const std::string& name, const std::string& text);

}  // namespace quillon
