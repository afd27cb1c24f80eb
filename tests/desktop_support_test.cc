#include "shell/gtk/desktop_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "shell/gtk/single_instance.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;

TEST(LinkPolicyTest, OnlyTheProgramsOwnPagesStayInTheView) {
  const struct {
    const char* uri;
    bool app;
    bool external;
  } cases[] = {
      {"quillon://app/index.html", true, false},
      {"QUILLON://APP/styles.css?x=1", true, false},
      {"quillon://app", true, false},
      {"quillon://app.evil/index.html", false, false},
      {"quillon://other/index.html", false, false},
      {"quillon:app/index.html", false, false},
      {"https://github.com/octo/tool", false, true},
      {"HTTP://example.com", false, true},
      {"mailto:someone@example.com", false, true},
      {"tel:+15551234", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"data:text/html,hi", false, false},
      {"about:blank", false, false},
      {"", false, false},
      {"://nothing", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_app_uri(c.uri, "quillon", "app"), c.app);
    EXPECT_EQ(is_external_link(c.uri), c.external);
  }
}

TEST(AutostartTest, TheExecPathIsQuotedAndEscapedAsDesktopEntriesWantIt) {
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/quillon", "/usr/bin/quillon"},
      {"/home/a b/quillon", "\"/home/a b/quillon\""},
      {"/opt/100%/quillon", "/opt/100%%/quillon"},
      {"/opt/$x/q\"t", "\"/opt/\\\\$x/q\\\\\"t\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(desktop_exec_argument(c.path), c.exec);
  }
}

TEST(AutostartTest, TheEntryIsWrittenAndRemovedWithTheChoice) {
  TempDir dir;
  const fs::path folder = dir / "config" / "autostart";
  DesktopEntry entry{"Quillon", "Local GitHub stars\nInjected=1", "/opt/Quillon App/quillon",
                     "dev.quillon.Quillon"};
  ASSERT_TRUE(set_autostart_entry(folder, "dev.quillon.Quillon", entry, true));
  const fs::path file = folder / "dev.quillon.Quillon.desktop";
  EXPECT_EQ(read_text(file),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quillon\n"
            "Comment=Local GitHub stars Injected=1\n"
            "Exec=\"/opt/Quillon App/quillon\"\n"
            "Icon=dev.quillon.Quillon\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(set_autostart_entry(folder, "dev.quillon.Quillon", entry, false));
  EXPECT_FALSE(fs::exists(file));
  // Removing what is not there is fine.
  EXPECT_TRUE(set_autostart_entry(folder, "dev.quillon.Quillon", entry, false));

  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "xdg").string());
  EXPECT_EQ(autostart_dir(), dir / "xdg" / "autostart");
  testing::ScopedEnv relative("XDG_CONFIG_HOME", "relative/path");
  testing::ScopedEnv home("HOME", (dir / "home").string());
  EXPECT_EQ(autostart_dir(), dir / "home" / ".config" / "autostart");
}

TEST(SingleInstanceTest, ALaterLaunchHandsItsCommandLineToTheFirst) {
  TempDir dir;  // a key no other test run uses
  const std::string key = "quillon-test\n" + dir.path().string();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<std::string>> launches;

  SingleInstance::Role role = SingleInstance::Role::kForwarded;
  auto first = SingleInstance::acquire(
      key, {},
      [&](std::vector<std::string> args) {
        std::lock_guard lock(mutex);
        launches.push_back(std::move(args));
        arrived.notify_all();
      },
      &role);
  ASSERT_TRUE(first) << first.message();
  EXPECT_EQ(role, SingleInstance::Role::kPrimary);

  const std::vector<std::string> args = {"--start-minimised", "", "two words", "ünï"};
  auto second = SingleInstance::acquire(key, args, nullptr, &role);
  ASSERT_TRUE(second) << second.message();
  EXPECT_EQ(role, SingleInstance::Role::kForwarded);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !launches.empty(); }));
    EXPECT_EQ(launches.front(), args);
  }

  // Another key is another program; once the first ends, the next launch is the first again.
  auto other = SingleInstance::acquire(key + "-other", {}, nullptr, &role);
  ASSERT_TRUE(other);
  EXPECT_EQ(role, SingleInstance::Role::kPrimary);
  first->reset();
  auto again = SingleInstance::acquire(key, {}, nullptr, &role);
  ASSERT_TRUE(again);
  EXPECT_EQ(role, SingleInstance::Role::kPrimary);
}

}  // namespace
}  // namespace quillon
