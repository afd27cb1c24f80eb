// The tray balloon under wine: a fetch's notification reaches Shell_NotifyIconW (recorded in
// its place through the host's seam) with its title and text, and a click on the balloon
// reaches the program's notification listener with the view it opens.
// <windows.h> must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "notifier.h"
#include "quillon/store.h"
#include "shell/win/win_host.h"
#include "support/test_support.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

// What one call of Shell_NotifyIconW was handed.
struct IconCall {
  DWORD message = 0;
  NOTIFYICONDATAW data{};
};

class NoCommands final : public CommandRouter {
 public:
  void call(std::string_view, Json, CommandReply reply) const override {
    reply(Error{"no commands here"});
  }
};

// A 16×16 icon file (32 bits a pixel, all transparent), enough for the tray to load.
void write_icon(const fs::path& path) {
  std::string ico;
  const auto put16 = [&](std::uint16_t v) { ico.append(reinterpret_cast<const char*>(&v), 2); };
  const auto put32 = [&](std::uint32_t v) { ico.append(reinterpret_cast<const char*>(&v), 4); };
  const std::uint32_t image_size = 40 + 16 * 16 * 4 + 16 * 4;
  put16(0), put16(1), put16(1);                            // an icon file of one image
  ico += '\x10', ico += '\x10', ico += '\0', ico += '\0';  // 16×16, no palette
  put16(1), put16(32), put32(image_size), put32(6 + 16);   // planes, bits, size, offset
  put32(40), put32(16), put32(32), put16(1), put16(32);    // the bitmap's header: height × 2
  for (int i = 0; i < 6; ++i) put32(0);
  ico.append(16 * 16 * 4 + 16 * 4, '\0');
  testing::write_text(path, ico);
}

TEST(WinBalloonTest, AFetchsNoticeIsShownAsABalloonAndItsClickOpensItsView) {
  testing::TempDir dir;
  const fs::path icon = dir / "icon.ico";
  write_icon(icon);
  const fs::path data = dir / "data";

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<IconCall> calls;
  std::vector<std::string> clicked;
  bool done = false;

  WinHostOptions options;
  options.app_id = L"dev.quillon.BalloonTests";
  options.notify_icon = [&](unsigned long message, _NOTIFYICONDATAW* d) {
    std::lock_guard lock(mutex);
    calls.push_back({message, *d});
    return true;
  };
  WinHost host(std::move(options));

  struct Listener final : NotificationListener {
    std::function<void(std::string_view)> on_click;
    void on_notification_clicked(std::string_view action) override { on_click(action); }
    void on_notification_failed(std::string_view reason) override {
      ADD_FAILURE() << "notification failed: " << reason;
    }
  } listener;
  listener.on_click = [&](std::string_view action) {
    {
      std::lock_guard lock(mutex);
      clicked.emplace_back(action);
    }
    host.request_exit(0);
  };
  host.set_notification_listener(&listener);

  ManualClock clock(testing::day_ms("2026-03-15", 8));
  std::ostringstream console;
  Logger logger(clock, console, console);
  Notifier notifier(host, logger, clock);
  // Two fetches: the repository short of 100 stars, then past it.
  const auto fetch = [&](std::uint64_t stars) {
    ASSERT_TRUE(
        save_snapshot(data, {RepoTotals{"octo/tool", stars, 0, {}, {}, {}}}, stars, 0, clock));
    notifier.review_fetch(data);
    clock.advance(60 * 60 * 1000);
  };

  // Should the click never come, the loop is ended all the same.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
      host.request_exit(1);
    }
  });
  const Result<int> ran = host.run(NoCommands(), [&]() -> Status {
    if (Status tray = host.install_tray(TrayIconOptions{"main", "Quillon", icon}, {}, nullptr);
        !tray) {
      return tray;
    }
    fetch(95);
    fetch(120);
    // After the balloon (queued by the notifier before this), the user clicks it, as the
    // notification area tells the icon's window.
    host.run_on_ui([&] {
      std::lock_guard lock(mutex);
      ASSERT_FALSE(calls.empty());
      const NOTIFYICONDATAW& added = calls.front().data;
      PostMessageW(added.hWnd, added.uCallbackMessage, added.uID, NIN_BALLOONUSERCLICK);
    });
    return {};
  });
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  watchdog.join();
  ASSERT_TRUE(ran) << ran.message();
  EXPECT_EQ(*ran, 0) << "the click never came";

  std::lock_guard lock(mutex);
  std::vector<IconCall> balloons;
  for (const IconCall& c : calls) {
    if (c.message == NIM_MODIFY && (c.data.uFlags & NIF_INFO) != 0) balloons.push_back(c);
  }
  ASSERT_EQ(balloons.size(), 1u) << "one balloon, for the second fetch alone";
  EXPECT_EQ(std::wstring(balloons[0].data.szInfoTitle), L"Star milestone");
  EXPECT_EQ(std::wstring(balloons[0].data.szInfo), L"octo/tool reached 100 stars");
  EXPECT_EQ(balloons[0].data.hWnd, calls.front().data.hWnd) << "on the tray's own icon";
  EXPECT_EQ(calls.front().message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(clicked, std::vector<std::string>{"analytics"});
  EXPECT_EQ(calls.back().message, static_cast<DWORD>(NIM_DELETE)) << "the icon goes at the end";
}

}  // namespace
}  // namespace quillon
