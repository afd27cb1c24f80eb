#include "trellis/updater/trellis_updater.h"

#include <chrono>
#include <future>
#include <thread>

#include "trellis/updater/install.h"

namespace quillon {

void TrellisUpdaterShell::emit(std::string_view event, const Json& payload) {
  state_.emit(event, payload);
}

void TrellisUpdaterShell::show_message(std::string_view title, std::string_view text,
                                       NoticeLevel level) {
  state_.host().message_box(
      title, text, level == NoticeLevel::kError ? MessageLevel::kError : MessageLevel::kInfo);
}

void TrellisUpdaterShell::ask(std::string_view title, std::string_view text,
                              std::string_view yes_label, std::function<void(bool)> answer) {
  state_.host().ask(title, text, yes_label, std::move(answer));
}

void TrellisUpdaterShell::set_quitting(bool quitting) { state_.quitting().store(quitting); }

bool TrellisUpdaterShell::prereleases_wanted() {
  return state_.setting(PersistedSettings::kUpdatePrereleases).value_or(false) == true;
}

void TrellisUpdaterShell::run_before_quit_hook() {
  std::function<void()> hook = state_.before_quit_hook();
  if (!hook) return;
  // The hook gets a thread of its own so that one that hangs costs 5 seconds, not the update.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([hook = std::move(hook), done] {
    try {
      hook();
    } catch (...) {
    }
    done->set_value();
  }).detach();
  finished.wait_for(std::chrono::seconds(5));
}

Status TrellisUpdaterShell::restart(const std::filesystem::path& program) {
  return restart_process(program, state_.host().arguments());
}

void TrellisUpdaterShell::quit() {
  Host& host = state_.host();
  const std::string label = state_.main_window_label();
  host.run_on_ui([&host, label] {
    if (Window* window = host.find_window(label)) window->close();
    host.remove_tray();
    host.request_exit(0);
  });
}

void TrellisUpdaterShell::open_url(const std::string& url) { state_.host().open_url(url); }

void TrellisUpdaterShell::show_notice(const std::string& line) {
  constexpr std::size_t kMost = 80;
  std::string shown = line;
  if (shown.size() > kMost) {
    std::size_t cut = kMost;
    // Never inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "\u2026";
  }
  state_.set_update_notice(shown);
  state_.rebuild_tray_menu();
}

TrellisUpdater::TrellisUpdater(TrellisState& state, UpdaterConfig config, HttpClient& http,
                               ProcessRunner& runner, std::ostream& err, UpdateLog log)
    : state_(state),
      shell_(state),
      updater_(std::move(config), shell_, http, runner, err, std::move(log)) {
  // The tray library keeps its listeners for good; the gate tells this one when to stop.
  state_.listen("tray:check-updates",
                [this, gate = gate_](std::string_view) { post_check(this, gate); });
  // Quit must not wait for a download: it is abandoned before anything waits for the check.
  state_.on_quit([this, gate = gate_] {
    std::lock_guard lock(gate->mutex);
    if (gate->open) updater_.stop();
  });
}

TrellisUpdater::~TrellisUpdater() {
  updater_.stop();
  std::unique_lock lock(gate_->mutex);
  gate_->open = false;
  gate_->idle.wait(lock, [this] { return gate_->running == 0; });
}

void TrellisUpdater::start_background_checks() { updater_.start_background_loop(); }

void TrellisUpdater::post_check(TrellisUpdater* self, const std::shared_ptr<Gate>& gate) {
  {
    std::lock_guard lock(gate->mutex);
    if (!gate->open) return;
    ++gate->running;
  }
  // From here on the destructor waits until the ticket is let go, whether the pool runs the
  // task or drops it.
  std::shared_ptr<void> ticket(nullptr, [gate](void*) {
    std::lock_guard lock(gate->mutex);
    --gate->running;
    gate->idle.notify_all();
  });
  self->state_.host().run_blocking([self, gate, ticket] {
    bool open = false;
    {
      std::lock_guard lock(gate->mutex);
      open = gate->open;
    }
    if (open) self->updater_.check_for_updates(true);
  });
}

}  // namespace quillon
