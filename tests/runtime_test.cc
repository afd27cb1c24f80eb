#include "runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quillon {
namespace {

namespace fs = std::filesystem;

// Sets or unsets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  void set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    apply(name, value == nullptr ? std::nullopt : std::optional<std::string>(value));
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ResolveDataDirTest, HostFolderFirstThenTheCoreRule) {
  ScopedEnv env;
  env.set("APPDATA", nullptr);
  EXPECT_EQ(resolve_data_dir(fs::path("/data/dev.quillon.Quillon")),
            fs::path("/data/dev.quillon.Quillon"));
  EXPECT_EQ(resolve_data_dir(std::nullopt), fs::path(".quillon-data"));
  env.set("APPDATA", "/roaming");
  EXPECT_EQ(resolve_data_dir(std::nullopt), fs::path("/roaming/quillon"));
}

TEST(XdgAppDataDirTest, FollowsTheXdgRules) {
  const struct {
    const char* name;
    const char* xdg_data_home;  // nullptr: unset
    const char* home;
    std::optional<fs::path> dir;
  } cases[] = {
      {"XDG_DATA_HOME set", "/xdg", "/home/u", fs::path("/xdg/dev.quillon.Quillon")},
      {"XDG_DATA_HOME unset", nullptr, "/home/u",
       fs::path("/home/u/.local/share/dev.quillon.Quillon")},
      {"XDG_DATA_HOME empty", "", "/home/u", fs::path("/home/u/.local/share/dev.quillon.Quillon")},
      {"XDG_DATA_HOME relative", "xdg", "/home/u",
       fs::path("/home/u/.local/share/dev.quillon.Quillon")},
      {"no usable home", nullptr, "home/u", std::nullopt},
      {"nothing set", nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set("XDG_DATA_HOME", c.xdg_data_home);
    env.set("HOME", c.home);
    EXPECT_EQ(xdg_app_data_dir(), c.dir);
  }
}

TEST(AppRuntimeTest, ExactlyOneOfManyRacingStartersClaimsTheFetch) {
  AppRuntime runtime(std::make_shared<Logger>());
  constexpr int kStarters = 8;
  std::atomic<int> ready{0};
  std::atomic<int> claimed{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([&] {
      ++ready;
      while (ready.load() < kStarters) std::this_thread::yield();
      if (runtime.claim_fetch()) ++claimed;
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_TRUE(runtime.fetching.load());
  EXPECT_FALSE(runtime.claim_fetch());
  runtime.release_fetch();
  EXPECT_TRUE(runtime.claim_fetch());
}

}  // namespace
}  // namespace quillon
