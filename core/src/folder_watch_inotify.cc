/*
 * Implements folder watching on Linux inotify. One non-blocking descriptor serves all the folders,
 * and a map leads from the kernel's watch descriptors to the ids given out. Events queue up in the
 * kernel until drain reads the queue empty and translates them. There is no lock, so calls on one
 * object must not overlap.
 */
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "folder_watch.h"

namespace quillon {

namespace {

// File systems whose changes all pass through this kernel, so that every change is
// notified. Network and user-space file systems are left out: a change made by another
// machine would go unseen there.
bool is_local_file_system(const std::filesystem::path& path) {
  struct statfs info;
  if (::statfs(path.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0x794C7630UL:  // overlayfs
    case 0xF2F52010UL:  // f2fs
    case 0x2FC12FC1UL:  // zfs
    case 0xCA451A4EUL:  // bcachefs
    case 0x52654973UL:  // reiserfs
    case 0x3153464AUL:  // jfs
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;

class InotifyWatch final : public FolderWatch {
 public:
  explicit InotifyWatch(int fd) : fd_(fd) {}
  ~InotifyWatch() override { ::close(fd_); }

  int add(const std::filesystem::path& path) override {
    if (!is_local_file_system(path)) return -1;
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) return -1;
    const int id = next_id_++;
    // Adding a folder twice gives the same descriptor, so the newer id takes over its events.
    folders_[wd] = id;
    return id;
  }

  bool drain(std::vector<Event>& out) override {
    alignas(struct inotify_event) char buffer[64 * 1024];
    bool complete = true;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return false;
      }
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        // An overflow event carries descriptor -1, so it must be caught before the lookup would
        // discard it. Reading goes on, to empty the queue.
        if (e->mask & IN_Q_OVERFLOW) {
          complete = false;
          continue;
        }
        const auto it = folders_.find(e->wd);
        if (it == folders_.end()) continue;
        const int folder = it->second;
        // An event without a name concerns the folder itself, such as IN_ATTRIB after a chmod.
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED) || e->len == 0) {
          out.push_back(Event{folder, Event::kFolderGone, {}});
          continue;
        }
        const Event::Kind kind = (e->mask & IN_MOVED_TO) ? Event::kRenamedIn : Event::kChanged;
        // The kernel pads names with NULs and counts them in len: "a.json" may come with len 16,
        // of which strnlen keeps 6.
        out.push_back(Event{folder, kind, std::string(e->name, ::strnlen(e->name, e->len))});
      }
    }
    return complete;
  }

 private:
  int fd_;
  int next_id_ = 0;
  std::unordered_map<int, int> folders_;  // watch descriptor → folder id
};

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::create() {
  // drain relies on IN_NONBLOCK: an empty queue gives EAGAIN there instead of blocking.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<InotifyWatch>(fd);
}

}  // namespace quillon
