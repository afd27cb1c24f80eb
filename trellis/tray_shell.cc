#include "trellis/tray_shell.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <utility>

namespace quillon {

namespace {

constexpr const char* kStartMinimisedSwitch = "--start-minimised";
constexpr std::string_view kExtraPrefix = "extra:";

// Names the calling thread as a debugger or `top -H` shows it (at most 15 characters).
void name_this_thread(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace

TrayShell::TrayShell(TrellisState& state) : state_(state), host_(state.host()) {}

TrayShell::~TrayShell() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_wake_.notify_all();
  if (start_helper_.joinable()) start_helper_.join();
  if (quit_thread_.joinable()) quit_thread_.join();
}

Status TrayShell::set_up(const TrayIconOptions& icon) {
  host_.set_window_observer(this);
  if (Status tray = host_.install_tray(icon, state_.tray_menu(), this); !tray) return tray;
  state_.sync_launch_at_login();
  state_.set_always_on_top(state_.setting(PersistedSettings::kAlwaysOnTop).value_or(false) == true);
  state_.apply_opacity(stored_opacity());
  show_at_start();
  return {};
}

bool TrayShell::start_minimised_applies() const {
  const auto& args = host_.arguments();
  if (std::find(args.begin(), args.end(), kStartMinimisedSwitch) != args.end()) return true;
  if (state_.setting(PersistedSettings::kStartMinimised).value_or(false) == true) return true;
  return !state_.config().show_main_window_at_start;
}

void TrayShell::show_at_start() {
  if (start_minimised_applies()) {
    // The page loads all the same, for its start-up work, and then goes like a hidden one.
    host_.run_on_ui([this] {
      if (Window* w = host_.find_window(state_.main_window_label())) release_page_later(*w);
    });
    return;
  }
  show_main_window();
  // The first show can be lost while the window system is still settling; try again a few
  // times until the window is known to be up.
  start_helper_ = std::thread([this] {
    name_this_thread("start-show");
    for (const auto delay : {std::chrono::milliseconds(150), std::chrono::milliseconds(400),
                             std::chrono::milliseconds(1200)}) {
      if (!wait_or_stop(delay)) return;
      if (state_.window_visible() || state_.window_shown_once() || start_minimised_applies()) {
        return;
      }
      show_main_window();
    }
  });
}

bool TrayShell::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !stop_wake_.wait_for(lock, delay, [this] { return stopping_; });
}

void TrayShell::show_main_window() {
  host_.run_on_ui([this] { show_on_ui(5); });
}

void TrayShell::show_on_ui(int attempts_left) {
  Window* w = host_.find_window(state_.main_window_label());
  if (w == nullptr) {
    if (attempts_left <= 0) return;
    // Not created yet: look again in 10 ms, without holding up the UI thread meanwhile.
    host_.run_blocking([this, attempts_left] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      host_.run_on_ui([this, attempts_left] { show_on_ui(attempts_left - 1); });
    });
    return;
  }
  w->unminimize();
  w->show();
  if (state_.setting(PersistedSettings::kAlwaysOnTop).value_or(false) == true) {
    w->focus();
  } else {
    // Raising above other windows takes a moment on top; some window managers only let a
    // window take focus that way.
    w->set_always_on_top(true);
    w->focus();
    w->set_always_on_top(false);
    w->set_always_on_top(false);
  }
  w->set_opacity(std::clamp(stored_opacity(), 0.0, 1.0));
  state_.window_visible() = true;
  state_.window_shown_once() = true;
}

void TrayShell::hide_main_window() {
  host_.run_on_ui([this] {
    if (Window* w = host_.find_window(state_.main_window_label())) {
      w->hide();
      release_page_later(*w);
    }
    state_.window_visible() = false;
  });
}

void TrayShell::release_page_later(Window& w) {
  if (const auto delay = page_release_delay()) w.release_page_after(*delay);
}

std::optional<std::chrono::seconds> TrayShell::page_release_delay() const {
  const Json stored = state_.setting(PersistedSettings::kReleasePageAfter)
                          .value_or(Json(kDefaultPageRelease.count()));
  if (!stored.is_number()) return kDefaultPageRelease;
  const double seconds = stored.get<double>();
  if (!std::isfinite(seconds) || seconds < 0) return kDefaultPageRelease;
  if (seconds == 0) return std::nullopt;
  // A year is as good as never, and keeps the count within every timer's range.
  constexpr double kLongest = 365.0 * 24 * 3600;
  return std::chrono::seconds(static_cast<std::int64_t>(std::ceil(std::min(seconds, kLongest))));
}

void TrayShell::quit() {
  state_.quitting() = true;
  state_.announce_quit();
  std::lock_guard lock(mutex_);
  if (quit_thread_.joinable()) return;  // already on its way out
  quit_thread_ = std::thread([this] {
    name_this_thread("quit");
    run_before_quit_hook();
    host_.run_on_ui([this] {
      if (Window* w = host_.find_window(state_.main_window_label())) w->close();
      host_.remove_tray();
      host_.request_exit(0);
    });
  });
}

void TrayShell::run_before_quit_hook(std::chrono::milliseconds limit) {
  std::function<void()> hook = state_.before_quit_hook();
  if (!hook) return;
  // The hook may outlive the wait; it owns its copy and the shared completion flag.
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([hook = std::move(hook), done] {
    name_this_thread("before-quit");
    try {
      hook();
    } catch (...) {
      std::cerr << "quillon: the before-quit hook failed: " << current_exception_text() << "\n";
    }
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  }).detach();
  std::unique_lock lock(done->mutex);
  done->cv.wait_for(lock, limit, [&] { return done->done; });
}

double TrayShell::stored_opacity() const {
  const Json opacity = state_.setting(PersistedSettings::kOpacity).value_or(1.0);
  return opacity.is_number() ? opacity.get<double>() : 1.0;
}

bool TrayShell::flip_setting(const char* key, bool default_on) {
  const Json stored = state_.setting(key).value_or(default_on);
  const bool value = !(stored.is_boolean() ? stored.get<bool>() : default_on);
  // A failed write keeps the change in memory; the menu and the page still follow it.
  (void)state_.store_settings(Json{{key, value}});
  return value;
}

void TrayShell::on_menu_item(std::string_view id) {
  if (id == "show") {
    show_main_window();
  } else if (id == "hide") {
    hide_main_window();
  } else if (id == "quit") {
    quit();
  } else if (id == "always-on-top") {
    state_.set_always_on_top(flip_setting(PersistedSettings::kAlwaysOnTop));
    state_.emit("settings:changed", state_.settings_snapshot());
    state_.rebuild_tray_menu();
  } else if (id == "start-minimised") {
    const bool on = flip_setting(PersistedSettings::kStartMinimised);
    state_.sync_launch_at_login();
    if (!on) show_main_window();
    state_.emit("settings:changed", state_.settings_snapshot());
    state_.rebuild_tray_menu();
  } else if (id == "check-updates") {
    // The updater listens for this event and runs its interactive check on the pool.
    state_.emit("tray:check-updates", nullptr);
  } else if (id.starts_with(kExtraPrefix)) {
    const std::string_view extra = id.substr(kExtraPrefix.size());
    for (const TrayItem& item : state_.extra_tray_items()) {
      if (item.id != extra || item.setting.empty()) continue;
      (void)flip_setting(item.setting.c_str(), item.default_on);
      state_.emit("settings:changed", state_.settings_snapshot());
      state_.rebuild_tray_menu();
      return;
    }
    state_.emit("tray:action", Json(std::string(extra)));
  }
}

void TrayShell::on_icon_activated() { show_main_window(); }

bool TrayShell::on_close_requested(std::string_view label) {
  if (label != state_.main_window_label() || state_.quitting()) return true;
  hide_main_window();
  return false;
}

void TrayShell::on_focus_changed(std::string_view label, bool focused) {
  if (label == state_.main_window_label()) state_.window_visible() = focused;
}

void TrayShell::on_page_loaded(std::string_view label) {
  if (label != state_.main_window_label()) return;
  // A page that (re)loads has lost the opacity it was given when the window cannot fade.
  state_.apply_opacity(stored_opacity());
  if (state_.window_shown_once() || start_minimised_applies()) return;
  show_main_window();
}

void TrayShell::on_second_instance(const std::vector<std::string>& args) {
  // The installer's "--quit" ends the program as the menu's Quit does.
  if (std::find(args.begin(), args.end(), "--quit") != args.end()) {
    quit();
    return;
  }
  show_main_window();
}

}  // namespace quillon
