// Builds without the kept in-memory index of the data directory (it rests on POSIX directory
// and change-notification calls): every dashboard request reads the files again.

#include "quillon/files.h"
#include "quillon/store.h"
#include "store_index.h"

namespace quillon {

namespace fs = std::filesystem;

// Only one-off indexes (StoreIndex::load_once) are made here, which hold no folder.
StoreIndex::~StoreIndex() = default;

std::shared_ptr<StoreIndex> store_index(const fs::path&, bool) { return nullptr; }

void keep_store_indexes(bool) {}

Status write_store_file(const fs::path& dir, StoreFolder folder, const std::string& name,
                        const std::string& text) {
  fs::path path = dir;
  if (folder == kSnapshotFolder) path /= kSnapshotsDir;
  if (folder == kStarHistoryFolder) path /= kStarHistoryDir;
  if (folder == kTrafficFolder) path /= kTrafficDir;
  return write_file_atomic(path / name, text);
}

void drop_store_indexes() {}

void drop_kept_documents() {}

}  // namespace quillon
