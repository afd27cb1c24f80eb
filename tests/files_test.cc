#include "quillon/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(AtomicWriteTest, LinksPlantedAtTemporaryNamesAreNeverWrittenThrough) {
  TempDir dir;
  const fs::path victim = dir / "victim";
  write_text(victim, "precious");
  const fs::path target = dir / "settings.json";
  // Every name this process's earlier scheme could have chosen: "<file>.tmp-<pid>-<n>".
  for (int n = 0; n < 500; ++n) {
    fs::create_symlink(victim, dir / ("settings.json.tmp-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(n)));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_file_atomic(target, "new " + std::to_string(i)));
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_EQ(read_text(target), "new 2");
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(AtomicWriteTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  write_text(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / "health-latest.json");
  ASSERT_TRUE(write_file_atomic(dir / "health-latest.json", "{}"));
  EXPECT_EQ(read_text(dir / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir / "health-latest.json"));
}

TEST(PrivateDataTest, NewFilesAndFoldersAreTheUsersAlone) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  ensure_dir(dir / "data" / "snapshots");
  ASSERT_TRUE(write_file_atomic(dir / "data" / "snapshots" / "2024-03-01.json", "{}"));
  ASSERT_TRUE(write_file_atomic(dir / "data" / "tool", "#!", fs::perms(0755)));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "data" / "snapshots"), 0700u);
  EXPECT_EQ(mode_of(dir / "data" / "snapshots" / "2024-03-01.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "data" / "tool"), 0755u) << "permissions asked for are kept";
}

TEST(PrivateDataTest, AnOwnDataFolderIsTightenedButNotThroughALink) {
  TempDir dir;
  fs::create_directory(dir / "data");
  fs::create_directory(dir / "shared");
  ::chmod((dir / "data").c_str(), 0755);
  ::chmod((dir / "shared").c_str(), 0755);
  fs::create_directory_symlink(dir / "shared", dir / "link");
  secure_data_dir(dir / "data");
  secure_data_dir(dir / "link");
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);

  secure_data_dir(dir / "fresh" / "quillon");
  EXPECT_EQ(mode_of(dir / "fresh" / "quillon"), 0700u);
}

TEST(AppendTest, AppendsCreatesPrivatelyAndRefusesALink) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  auto size = append_to_file(dir / "a.log", "one\n");
  ::umask(old_mask);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 4u);
  EXPECT_EQ(*append_to_file(dir / "a.log", "two\n"), 8u);
  EXPECT_EQ(read_text(dir / "a.log"), "one\ntwo\n");
  EXPECT_EQ(mode_of(dir / "a.log"), 0600u);

  write_text(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", dir / "b.log");
  EXPECT_FALSE(append_to_file(dir / "b.log", "planted\n"));
  EXPECT_EQ(read_text(dir / "victim"), "precious");
}

TEST(PathFromUtf8Test, KeepsNonAsciiNames) {
  EXPECT_EQ(path_from_utf8("Zo\xc3\xab"), fs::path(u8"Zo\u00eb"));
}

}  // namespace
}  // namespace quillon
