#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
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
  void ask(std::string_view title, std::string_view text, std::string_view yes_label,
           std::function<void(bool)> answer) override;
  void set_quitting(bool quitting) override;
  // The "updatePrereleases" setting, true only when it holds true.
  bool prereleases_wanted() override;
  void run_before_quit_hook() override;
  Status restart(const std::filesystem::path& program) override;
  void quit() override;
  void open_url(const std::string& url) override;
  // The tray menu's line under the version (cut to fit a menu); the page has the status event.
  void show_notice(const std::string& line) override;

 private:
  TrellisState& state_;
};

// The program's updater on the tray library: an interactive check on the host's pool each
// time the tray's "Check for Updates" item announces itself ("tray:check-updates"), and, once
// started, the daily background check. `state` must outlive it.
class TrellisUpdater {
 public:
  TrellisUpdater(TrellisState& state, UpdaterConfig config, HttpClient& http, ProcessRunner& runner,
                 std::ostream& err, UpdateLog log = nullptr);
  // Abandons a download under way, waits for the checks under way and stops the daily one;
  // interactive checks still queued on the pool then do nothing. Quitting through the tray
  // library abandons the download earlier, before its quit waits for anything.
  ~TrellisUpdater();
  TrellisUpdater(const TrellisUpdater&) = delete;
  TrellisUpdater& operator=(const TrellisUpdater&) = delete;

  // The first silent check now, then one a day, on a thread of its own.
  void start_background_checks();

  Updater& updater() { return updater_; }

 private:
  // Lets pool tasks and the tray listener, which may outlive this object, find out that it is
  // gone, and lets the destructor wait for the checks they started.
  struct Gate {
    std::mutex mutex;
    std::condition_variable idle;
    bool open = true;
    int running = 0;  // checks asked for and not yet over
  };
  // Queues an interactive check unless `self` is going away.
  static void post_check(TrellisUpdater* self, const std::shared_ptr<Gate>& gate);

  TrellisState& state_;
  TrellisUpdaterShell shell_;
  Updater updater_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace quillon
