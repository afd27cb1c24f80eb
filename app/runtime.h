#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "logger.h"

namespace quillon {

// The application's one piece of shared state, created once at process start and shared by
// every command handler and fetch thread until the process ends. The four flags are
// independent; no lock guards them together.
struct AppRuntime {
  explicit AppRuntime(std::shared_ptr<Logger> log) : logger(std::move(log)) {}
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;

  // Claims the right to run a fetch: true for exactly one of any number of racing callers,
  // until that one calls release_fetch().
  bool claim_fetch() { return !fetching.exchange(true); }
  void release_fetch() { fetching.store(false); }

  std::shared_ptr<Logger> logger;
  std::atomic<bool> fetching{false};              // set and cleared only by the fetch run
  std::atomic<bool> page_ready{false};            // the page has reported ready; never cleared
  std::atomic<bool> auto_fetch_pending{false};    // consumed by the page's first ready report
  std::atomic<bool> auto_history_pending{false};  // likewise, for star history
};

// The per-user application-data folder of this program on Linux and other XDG systems:
// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when XDG_DATA_HOME is unset,
// empty or relative. Nullopt when neither gives an absolute folder (no usable HOME).
std::optional<std::filesystem::path> xdg_app_data_dir();

// The per-user application-data folder of this program on this platform: the XDG rule above,
// or on Windows the user's roaming application-data folder (the known-folder query) joined
// with the identifier. Nullopt when the platform cannot name one.
std::optional<std::filesystem::path> user_app_data_dir();

// The data directory: the host's application-data folder when it names one, else the
// core's own rule (core_data_dir). Holds no state; callers resolve it anew for every use.
std::filesystem::path resolve_data_dir(std::optional<std::filesystem::path> shell_app_data_dir);

}  // namespace quillon
