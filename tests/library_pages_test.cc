#include "shell/gtk/library_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace quillon {
namespace {

constexpr std::size_t kSize = 64 * 4096;

// Resident kB of this process's mappings of `path`, from /proc/self/smaps.
long resident_kb(const std::string& path) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_mapping = false;
  long total = 0;
  while (std::getline(smaps, line)) {
    if (line.find('-') < line.find(' ') && line.find(':') > line.find(' ')) {
      in_mapping = line.size() >= path.size() &&
                   line.compare(line.size() - path.size(), path.size(), path) == 0;
    } else if (in_mapping && line.rfind("Rss:", 0) == 0) {
      total += std::stol(line.substr(4));
    }
  }
  return total;
}

// Maps `path` (made with kSize bytes) and reads, or writes, every page of it.
char* map_touched(const std::string& path, bool writable) {
  testing::write_text(path, std::string(kSize, 'x'));
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  fdatasync(fd);  // clean in the page cache, as a library's pages are
  void* at = mmap(nullptr, kSize, PROT_READ | (writable ? PROT_WRITE : 0), MAP_PRIVATE, fd, 0);
  close(fd);
  EXPECT_NE(at, MAP_FAILED);
  auto* bytes = static_cast<char*>(at);
  volatile char sum = 0;
  for (std::size_t i = 0; i < kSize; i += 4096) {
    if (writable) bytes[i] = 'y';
    sum = static_cast<char>(sum + bytes[i]);
  }
  return bytes;
}

TEST(ReleaseLibraryPagesTest, HandsBackOnlyTheNamedLibrariesCleanPages) {
  testing::TempDir dir;
  const std::string page_lib = (dir / "libpage-engine.so").string();
  const std::string page_data = (dir / "libpage-engine-data.so").string();  // written to
  const std::string other_lib = (dir / "libother.so").string();
  char* page = map_touched(page_lib, false);
  char* written = map_touched(page_data, true);
  char* other = map_touched(other_lib, false);
  ASSERT_GT(resident_kb(page_lib), 0);
  const long written_before = resident_kb(page_data);
  const long other_before = resident_kb(other_lib);

  const std::string_view fragments[] = {"/libpage-engine"};
  EXPECT_EQ(release_library_pages(fragments), 1u);
  EXPECT_EQ(resident_kb(page_lib), 0);
  EXPECT_EQ(resident_kb(page_data), written_before);  // copies of its own would need swap
  EXPECT_EQ(resident_kb(other_lib), other_before);
  // Still mapped: the pages come back when read.
  EXPECT_EQ(page[kSize - 1], 'x');
  EXPECT_EQ(written[0], 'y');

  munmap(page, kSize);
  munmap(written, kSize);
  munmap(other, kSize);
}

TEST(ChildProcessRunningTest, FindsAChildByTheStartOfItsNameUntilItEnds) {
  const std::string name = "PageEngineProc" + std::to_string(getpid() % 10);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_NAME, name.c_str());
    const char named = 1;
    (void)!write(ready[1], &named, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char named = 0;
  ASSERT_EQ(read(ready[0], &named, 1), 1);
  close(ready[0]);

  EXPECT_TRUE(child_process_running("PageEngine"));
  EXPECT_FALSE(child_process_running("PageEngineX"));
  EXPECT_FALSE(child_process_running("ngineProc"));  // the start of the name only

  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(child_process_running("PageEngine"));
}

}  // namespace
}  // namespace quillon
