#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillon {

// Tells which entries of a few folders changed since it was last asked, so that the store
// can keep records in memory without re-reading unchanged files. A change made by any
// process is reported once the system call that made it has returned.
class FolderWatch {
 public:
  struct Event {
    enum Kind {
      kChanged,    // the entry `name` was created, written, truncated, deleted or renamed away
      kRenamedIn,  // an entry was renamed to `name` (how atomic writes land)
      kFolderGone  // the folder itself was deleted, moved or changed its permissions
    };
    int folder;  // the id that add() returned
    Kind kind;
    std::string name;
  };

  // Null when change notification is not available here.
  static std::unique_ptr<FolderWatch> create();
  virtual ~FolderWatch() = default;

  // Starts watching the folder at `path`: its id, or -1 when it cannot be watched reliably
  // (no notification there, or a file system where other machines may write unseen).
  virtual int add(const std::filesystem::path& path) = 0;
  // Appends what happened since the last call. False when events were lost: the caller
  // must then assume that anything may have changed.
  virtual bool drain(std::vector<Event>& out) = 0;
};

}  // namespace quillon
