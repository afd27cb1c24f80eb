#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fetch.h"
#include "quillon/export.h"
#include "quillon/json_text.h"
#include "runtime.h"
#include "shell/dispatcher.h"
#include "shell/host.h"

namespace quillon {

class TrellisState;

// The page's application commands and the threads of the fetch runs they start. Handlers never
// reject a call: what fails is part of the answer.
class AppCommands {
 public:
  AppCommands(Host& host, AppRuntime& runtime, AppServices services);
  // Stops every fetch run this object started and waits for them.
  ~AppCommands();
  AppCommands(const AppCommands&) = delete;
  AppCommands& operator=(const AppCommands&) = delete;

  // The tray library's state, once it exists; commands that touch the shell's settings store
  // skip it while there is none.
  void set_shell(TrellisState* shell) { shell_.store(shell); }
  TrellisState* shell() const { return shell_.load(); }

  // Registers every application command on `dispatcher`, as "dispatch" or "worker".
  void register_commands(Dispatcher& dispatcher);

  std::filesystem::path data_dir() const;
  FetchEnv fetch_env();
  // Starts a fetch run on a new thread of its own; false (and logged) when the system refuses
  // the thread. Without a claim the run claims itself and does nothing when it cannot.
  bool start_fetch(bool include_star_history, FetchClaim claim = {});
  // Starts runs one after another on one new thread, all under `claim`, with its own
  // observer call after each; `star_history` says which of them load star history.
  bool start_fetches(std::vector<bool> star_history, FetchClaim claim);
  // Called on a run's thread after every run this object started, however it ended.
  void set_run_observer(std::function<void()> observer);
  // Called on the worker thread of every renderer_ready, after the page's state is settled:
  // the page has loaded and the program is in its event loop. Set before the host runs.
  void set_ready_observer(std::function<void()> observer) { ready_observer_ = std::move(observer); }
  // Waits for the fetch runs started so far.
  void wait_for_runs();
  // Ends the runs started so far at their next pause or request (a gh child is killed) and
  // refuses every later start; for the program's end. Does not wait.
  void stop_runs() { stop_.request_stop(); }

  // The handlers, callable directly.
  Json renderer_ready();
  Json auth_check();
  Json gh_status();
  Json gh_install();
  Json auth_login();
  Json dashboard_get(const Json& range);
  Json fetch_run(bool include_star_history);
  Json fetch_status() const;
  Json timings_get() const;
  Json logs_get(std::uint64_t limit) const;
  Json logs_path() const;
  // The kept notifications, newest first; an unreadable record lists none (the next fetch
  // sets it aside).
  Json notifications_recent() const;
  Json seed_demo();
  Json complete_onboarding();
  Json dismiss_demo();
  // Saves one export table for the page. Where the host has a save dialog the answer is
  // {"ok": true, "asked": true} at once, and "export:done" follows with {"ok", "what", and
  // "path", "error" or "cancelled"}; where the page saves files itself (the browser) the
  // answer carries the file: {"ok": true, "download": {"fileName", "text"}}.
  Json export_save(ExportWhat what, const Json& range, ExportFormat format);

  // Worker failure objects, by the failure's text.
  static Json auth_check_failure(const std::string& text);
  static Json gh_status_failure(const std::string& text);
  static Json gh_install_failure(const std::string& text);
  static Json dashboard_failure(const std::string& text);  // also timings_get's
  // renderer_ready, seed_demo and dismiss_demo: {"ok": false, "error": text}.
  static Json not_ok_failure(const std::string& text);

  AppRuntime& runtime() { return runtime_; }
  const AppServices& services() const { return services_; }

 private:
  struct RunThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  Host& host_;
  AppRuntime& runtime_;
  AppServices services_;
  // Points gh at the host the settings name, before a command's own gh calls.
  void use_host();
  std::atomic<TrellisState*> shell_{nullptr};

  StopSignal stop_;
  std::mutex runs_mutex_;
  std::vector<RunThread> runs_;
  std::shared_ptr<std::function<void()>> run_observer_;  // under runs_mutex_
  std::function<void()> ready_observer_;
};

}  // namespace quillon
