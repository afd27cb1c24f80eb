#include "folder_watch.h"

namespace quillon {

// Without change notification the store reads the disk on every request.
std::unique_ptr<FolderWatch> FolderWatch::create() { return nullptr; }

}  // namespace quillon
