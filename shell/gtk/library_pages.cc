/*
 * Walks Linux's /proc text files to shrink the memory this process holds in libraries and to look
 * for its running children. One function parses its own mappings and advises the kernel range by
 * range; the other scans the process list for entries whose parent is this process. They share no
 * state, and lines they cannot parse are skipped.
 */
#include "shell/gtk/library_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace quillon {

std::size_t release_library_pages(std::span<const std::string_view> fragments) {
  std::ifstream maps("/proc/self/maps");
  std::size_t released = 0;
  std::string line;
  while (std::getline(maps, line)) {
    // start-end perms offset dev inode path
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    // Takes the rest of the line, so a path with spaces stays whole; anonymous mappings leave it
    // empty.
    std::getline(fields >> std::ws, path);
    // Only clean file pages go: written (private, copied) pages would need swap to leave.
    if (path.empty() || path.front() != '/' || perms.size() < 2 || perms[1] == 'w') continue;
    const bool wanted = std::any_of(fragments.begin(), fragments.end(), [&](std::string_view f) {
      return path.find(f) != std::string::npos;
    });
    if (!wanted) continue;
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    const char* first = range.data();
    const char* last = first + range.size();
    // For "7f10a000-7f10c000", parsing stops at the dash with start 0x7f10a000; the length below
    // becomes 0x2000.
    const auto [dash, start_ok] = std::from_chars(first, last, start, 16);
    if (start_ok != std::errc() || dash == last || *dash != '-') continue;
    if (std::from_chars(dash + 1, last, end, 16).ec != std::errc() || end <= start) continue;
    // A refusal, as from a kernel without this advice, just leaves the mapping uncounted.
    if (madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) == 0) ++released;
  }
  return released;
}

bool child_process_running(std::string_view prefix) {
  const std::string parent = std::to_string(getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid …", where the name may hold spaces and parentheses.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t open = line.find('(');
    // The last parenthesis ends the name: "42 (a) b) S 7" yields "a) b", state S, parent 7.
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    // A zombie has exited and maps nothing, though it stays listed until reaped.
    if (ppid != parent || state == "Z") continue;
    // The kernel cuts this name to 15 bytes, so a longer prefix never matches.
    if (std::string_view(line).substr(open + 1, close - open - 1).starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace quillon
