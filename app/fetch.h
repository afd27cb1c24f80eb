#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quillon/clock.h"
#include "quillon/events.h"
#include "quillon/gh_runner.h"
#include "quillon/gh_setup.h"
#include "quillon/http_client.h"
#include "quillon/json_text.h"
#include "quillon/records.h"
#include "quillon/registry.h"
#include "runtime.h"

namespace quillon {

class TrellisState;

// The outside parts every command and fetch run reaches: gh, the registries, pauses and time.
// Tests hand in a recording gh, a loopback registry address and a recording sleeper; all the
// referenced parts must outlive the application.
struct AppServices {
  GhRunner& gh;
  GhTools tools;
  HttpClient& http;
  RegistrySettings registries;
  Sleeper& sleeper;
  const Clock& clock;
};

// The process-wide real parts.
AppServices real_app_services();

// What one fetch run works with. `shell` is the tray library's settings store; null where there
// is none (the headless verb), and then only the settings file is read and written.
struct FetchEnv {
  AppRuntime& runtime;
  EventSink& sink;
  TrellisState* shell = nullptr;
  // Resolves the data directory; asked once per run, after the run is claimed.
  std::function<std::filesystem::path()> data_dir;
  AppServices services;
};

// The pause between two repositories, both while collecting and while reading traffic.
inline constexpr std::int64_t kRepoPauseMs = 200;

// The settings file's record with the shell store's copies of the run's keys laid over it.
// `shell_settings` is the store's object (null when there is no store).
AppSettings effective_settings(const std::filesystem::path& dir, const Json& shell_settings);

// The dashboard document for `range` with the page's two flags added: `demoMode` (the settings'
// flag, or whether the newest snapshot is sample data) and `onboardingComplete`.
Json dashboard_document(const std::filesystem::path& dir, const Json& range, const Clock& clock);
// The same document as compact JSON text, which a command can answer without a second pass.
std::string dashboard_document_text(const std::filesystem::path& dir, const Json& range,
                                    const Clock& clock);

// One whole fetch run on the calling thread: sign-in, repository list, each repository's data,
// traffic, the day's snapshot and health file, optionally star history, the settings and timing
// updates, then "fetch:done" and "dashboard:updated". Progress goes out as "fetch:progress";
// a failure ends the run with an "error" progress. Returns at once, doing nothing, while another
// run holds the runtime's fetch claim. Never throws.
void run_fetch(const FetchEnv& env, bool include_star_history);

}  // namespace quillon
