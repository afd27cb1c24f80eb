// The data folder's fetch lock, within one process: each attempt opens the file anew, as
// another process would.
#include "quillon/fetch_lock.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "support/test_support.h"

namespace quillon {
namespace {

std::int64_t own_pid() {
#ifdef _WIN32
  return static_cast<std::int64_t>(GetCurrentProcessId());
#else
  return static_cast<std::int64_t>(::getpid());
#endif
}

TEST(FetchLockTest, OneHolderAtATimeNamedByItsProcessIdAndFreeAgainOnRelease) {
  testing::TempDir dir;
  const auto folder = dir / "new folder";  // created by the first attempt
  FetchLockAttempt first = try_lock_fetch(folder);
  ASSERT_EQ(first.outcome, FetchLockAttempt::Outcome::kAcquired) << first.message;
  EXPECT_TRUE(first.lock.held());

  FetchLockAttempt second = try_lock_fetch(folder);
  EXPECT_EQ(second.outcome, FetchLockAttempt::Outcome::kHeld);
  EXPECT_FALSE(second.lock.held());
  EXPECT_EQ(second.holder, own_pid());

  FetchLock moved = std::move(first.lock);
  EXPECT_FALSE(first.lock.held());
  EXPECT_EQ(try_lock_fetch(folder).outcome, FetchLockAttempt::Outcome::kHeld);
  moved.release();
  FetchLockAttempt third = try_lock_fetch(folder);
  EXPECT_EQ(third.outcome, FetchLockAttempt::Outcome::kAcquired) << third.message;
}

#ifndef _WIN32
TEST(FetchLockTest, NeverFollowsALinkPlantedUnderTheLocksName) {
  testing::TempDir dir;
  testing::write_text(dir / "victim.txt", "keep me");
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_symlink(dir / "victim.txt", dir / "data" / kFetchLockFile);
  const FetchLockAttempt attempt = try_lock_fetch(dir / "data");
  EXPECT_EQ(attempt.outcome, FetchLockAttempt::Outcome::kFailed);
  EXPECT_NE(attempt.message.find("fetch.lock"), std::string::npos) << attempt.message;
  EXPECT_EQ(testing::read_text(dir / "victim.txt"), "keep me");
}
#endif

}  // namespace
}  // namespace quillon
