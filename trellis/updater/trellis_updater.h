#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string_view>

#include "quillon/json_text.h"
#include "quillon/result.h"
#include "trellis/trellis.h"
#include "trellis/updater/updater.h"

namespace quillon {

// The updater's view of the tray library and its desktop host: status events go through the
// library's emit (the page and in-process listeners), message boxes to the host, and the
// quitting flag and before-quit hook are the library's own.
class TrellisUpdaterShell final : public UpdaterShell {
 public:
  explicit TrellisUpdaterShell(TrellisState& state) : state_(state) {}

  void emit(std::string_view event, const Json& payload) override;
  void show_message(std::string_view title, std::string_view text, NoticeLevel level) override;
  void set_quitting(bool quitting) override;
  void run_before_quit_hook() override;
  Status restart(const std::filesystem::path& program) override;
  void quit() override;

 private:
  TrellisState& state_;
};

// The program's updater on the tray library: interactive checks on the host's pool each time
// the tray's "Check for Updates" item announces itself ("tray:check-updates"), and, once
// started, the daily background check.
class TrellisUpdater {
 public:
  TrellisUpdater(TrellisState& state, UpdaterConfig config, HttpClient& http, ProcessRunner& runner,
                 std::ostream& err);

  // The first silent check now, then one a day, on a thread of its own. From then on the
  // object must live until the process ends.
  void start_background_checks();
  // An interactive check on the host's pool; returns at once.
  void check_interactively();

  Updater& updater() { return updater_; }

 private:
  TrellisState& state_;
  TrellisUpdaterShell shell_;
  Updater updater_;
};

// Sets up the updater of this build (its release settings, the real network and processes,
// lines to standard error) on `state` and starts its daily checks. It lives until the
// process ends.
TrellisUpdater& start_program_updater(TrellisState& state);

}  // namespace quillon
