/*
 * Holds the shell's settings in memory, mirrors them in a JSON file and carries their effects to
 * the window, the tray menu and the listeners. A change is applied and saved under the settings
 * mutex; the window calls, the event and the menu rebuild follow after its release, using values
 * copied while it was held. For typed keys memory is the authority. For other keys the file is,
 * except for those just changed, so a save keeps what another writer put there. Callbacks are
 * copied out under their own mutexes and run with none held.
 */
#include "trellis/trellis.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <utility>

#include "quillon/files.h"
#include "quillon/settings.h"
#include "quillon/version.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

fs::path shell_data_dir(const Host& host) {
  if (auto dir = host.app_data_dir()) return *dir;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec && !cwd.empty()) return cwd;
  return ".";
}

// The file's object, or nullopt when it cannot be read or is not a JSON object.
std::optional<OrderedJson> read_object_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

// The shortest decimal text that reads back as `value`.
std::string shortest(double value) {
  // to_chars ignores the locale, so the separator is a point, as a CSS number needs: 0.85 gives
  // "0.85". The shortest form of a double fits easily in 64 characters.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("1");
}

}  // namespace

std::string_view program_version() { return QUILLON_VERSION; }

std::string_view program_platform() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

// The tray items are copied from the member config_, not from the parameter, which has been moved
// from by then. This relies on config_ being declared before extra_tray_items_ in the class.
TrellisState::TrellisState(Host& host, TrellisConfig config, fs::path settings_path)
    : host_(host),
      config_(std::move(config)),
      settings_path_(std::move(settings_path)),
      extra_tray_items_(config_.extra_tray_items) {}

Result<std::unique_ptr<TrellisState>> TrellisState::set_up(Host& host, TrellisConfig config) {
  const fs::path dir = shell_data_dir(host);
  secure_data_dir(dir);  // a failure surfaces when the file is written
  // The path must be built before the next statement, which moves config away.
  fs::path path = dir / config.settings_file_name;
  std::unique_ptr<TrellisState> state(new TrellisState(host, std::move(config), std::move(path)));

  // The state is declared before both locks, so on an error return they are released before the
  // mutex is destroyed with it.
  std::lock_guard settings_lock(state->settings_mutex_);
  std::lock_guard file_lock(settings_file_lock());
  const fs::path& file = state->settings_path_;

  std::error_code ec;
  const bool exists = fs::exists(file, ec);
  // A failed existence check is not the same as a missing file. Going on as if nothing were there
  // would let the defaults replace settings that merely could not be reached.
  if (ec) return Error{"could not read " + file.string() + ": " + ec.message()};
  if (exists) {
    auto text = read_file(file);
    if (!text) return text.error();
    auto parsed = parse_json(*text);
    if (parsed && parsed->is_object()) {
      bool repaired = false;
      state->settings_ = settings_from_file_object(*parsed, &repaired);
      const double stored = state->settings_.opacity;
      state->settings_.opacity = sanitize_stored_opacity(stored);
      // The comparison is negated so that a NaN counts as a change: with a stored NaN the
      // difference is NaN, "<=" is false and the corrected value gets written.
      const bool opacity_changed =
          !(std::abs(state->settings_.opacity - stored) <= std::numeric_limits<double>::epsilon());
      if (opacity_changed || repaired) {
        // Only the file's own copy is corrected here; a failure leaves it for the next save.
        (void)state->write_file_locked({});
      }
      return state;
    }
  }
  // No file, or one that does not parse: a fresh one from the application's defaults.
  state->settings_ = settings_from_defaults(state->config_.default_settings);
  // The empty set still saves every default. With no readable object in the file,
  // write_file_locked takes all the other keys from memory.
  Status written = state->write_file_locked({});
  if (!written) return written.error();
  return state;
}

// For callers that hold only the settings mutex; set_up already has the file lock and calls
// write_file_locked directly.
Status TrellisState::save_locked(const std::set<std::string>& changed) {
  std::lock_guard file_lock(settings_file_lock());
  return write_file_locked(changed);
}

// Starts from the file's other keys and lays the changed ones over them. With a=1, b=2 in the
// file, a=5, b=7 in memory and only a in `changed`, the result is a=5, b=2. A key that memory has
// but the file has lost is dropped unless it is in `changed`.
Status TrellisState::write_file_locked(const std::set<std::string>& changed) {
  std::map<std::string, OrderedJson, std::less<>> others;
  if (auto file = read_object_file(settings_path_)) {
    for (auto& [key, value] : file->items()) {
      if (!PersistedSettings::is_typed_key(key)) others[key] = value;
    }
    for (const auto& key : changed) {
      if (PersistedSettings::is_typed_key(key)) continue;
      const auto it = settings_.other.find(key);
      if (it != settings_.other.end()) others[key] = it->second;
    }
  } else {
    others = settings_.other;
  }
  PersistedSettings written = settings_;
  written.other = std::move(others);
  Status status = write_file_atomic(settings_path_, to_pretty(written.to_json()));
  // Memory takes over the merged keys only once the file holds them; after a failed write
  // settings_ is as it was before the call.
  if (status) settings_.other = std::move(written.other);
  return status;
}

// Typed keys found in the file are skipped, so an outside edit to one of them is not picked up
// here and the next save overwrites it. The file is read before the clear, since an unreadable one
// must not empty memory.
void TrellisState::refresh_from_file_locked() {
  std::lock_guard file_lock(settings_file_lock());
  auto file = read_object_file(settings_path_);
  if (!file) return;
  settings_.other.clear();
  for (auto& [key, value] : file->items()) {
    if (!PersistedSettings::is_typed_key(key)) settings_.other[key] = value;
  }
}

void TrellisState::register_commands(Dispatcher& dispatcher) {
  dispatcher.add_dispatch("settings_get",
                          [this](const CommandArgs&) -> CommandAnswer { return settings_get(); });
  dispatcher.add_dispatch("settings_set", [this](const CommandArgs& args) -> CommandAnswer {
    auto partial = args.value("partial");
    if (!partial) return partial.error();
    return settings_set(*partial);
  });
  dispatcher.add_dispatch("app_get_state",
                          [this](const CommandArgs&) -> CommandAnswer { return app_get_state(); });
}

void TrellisState::emit(std::string_view event, const Json& payload) {
  host_.emit(event, payload);
  std::vector<std::function<void(std::string_view)>> matching;
  {
    // The listeners are copied so that they run without the mutex; one that calls listen() or
    // emit() would otherwise deadlock. A listener added during an emit first hears the next event.
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [name, listener] : listeners_) {
      if (name == event) matching.push_back(listener);
    }
  }
  if (matching.empty()) return;
  // The text is made once and shared; each listener gets a view that is valid only during its call
  // and must copy what it keeps.
  const std::string text = to_compact(payload);
  for (const auto& listener : matching) {
    try {
      listener(text);
    } catch (const std::exception& e) {
      std::cerr << "quillon: a listener of " << event << " failed: " << e.what() << "\n";
    } catch (...) {
      std::cerr << "quillon: a listener of " << event << " failed\n";
    }
  }
}

void TrellisState::listen(std::string event, std::function<void(std::string_view)> listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.emplace_back(std::move(event), std::move(listener));
}

Json TrellisState::settings_get() {
  std::lock_guard lock(settings_mutex_);
  refresh_from_file_locked();
  return settings_.snapshot();
}

Json TrellisState::settings_set(const Json& partial) {
  Json snapshot;
  double opacity = 1.0;
  bool always_on_top = false;
  {
    // This scope has to end before the side effects below: sync_launch_at_login() and tray_menu()
    // lock the same mutex, which is not recursive.
    std::lock_guard lock(settings_mutex_);
    std::set<std::string> changed;
    if (partial.is_object()) {
      for (const auto& [key, value] : partial.items()) {
        if (apply_setting(settings_, key, to_ordered(value))) changed.insert(key);
      }
    }
    // A write failure leaves the change in memory; the page still sees it.
    (void)save_locked(changed);
    snapshot = settings_.snapshot();
    opacity = settings_.opacity;
    always_on_top = settings_.always_on_top;
  }
  // The effects depend on the key being present in `partial`, not on its being in `changed`. They
  // use the value that settings_ ended up with, so a value that was not taken just applies the
  // current one again.
  if (partial.is_object()) {
    if (partial.contains(PersistedSettings::kAlwaysOnTop)) set_always_on_top(always_on_top);
    if (partial.contains(PersistedSettings::kOpacity)) apply_opacity(opacity);
    if (partial.contains(PersistedSettings::kStartMinimised)) sync_launch_at_login();
  }
  emit("settings:changed", snapshot);
  rebuild_tray_menu();
  return snapshot;
}

Json TrellisState::app_get_state() {
  Json state = Json::object();
  state["version"] = program_version();
  state["settings"] = settings_get();
  state["platform"] = program_platform();
  return state;
}

Json TrellisState::settings_snapshot() const {
  std::lock_guard lock(settings_mutex_);
  return settings_.snapshot();
}

// Searches a fresh copy of the whole settings object, so the result stays valid after later
// changes. The caller must not hold settings_mutex_.
std::optional<Json> TrellisState::setting(std::string_view key) const {
  Json snapshot = settings_snapshot();
  const auto it = snapshot.find(key);
  if (it == snapshot.end()) return std::nullopt;
  return *it;
}

Status TrellisState::store_settings(const Json& changes) {
  std::lock_guard lock(settings_mutex_);
  std::set<std::string> changed;
  if (changes.is_object()) {
    for (const auto& [key, value] : changes.items()) {
      if (apply_setting(settings_, key, to_ordered(value))) changed.insert(key);
    }
  }
  return save_locked(changed);
}

void TrellisState::set_always_on_top(bool on) {
  // The window is looked up inside the posted work, because it may be gone by the time the UI
  // thread gets there.
  host_.run_on_ui([this, on] {
    if (Window* w = host_.find_window(config_.main_window_label)) w->set_always_on_top(on);
  });
}

void TrellisState::apply_opacity(double opacity) {
  // Infinities and NaN become 1, fully opaque; finite values are clamped, so 1.4 gives 1 and -0.2
  // gives 0.
  const double x = std::isfinite(opacity) ? std::clamp(opacity, 0.0, 1.0) : 1.0;
  host_.run_on_ui([this, x] {
    Window* w = host_.find_window(config_.main_window_label);
    if (w == nullptr) return;
    if (w->set_opacity(x)) {
      // Clears a fade the page may still carry from an earlier fallback. Otherwise the two would
      // multiply: 0.5 natively and 0.5 in the page would look like 0.25.
      w->evaluate_script("document.documentElement.style.opacity = '';");
    } else {
      w->evaluate_script("document.documentElement.style.opacity = '" + shortest(x) + "';");
    }
  });
}

void TrellisState::sync_launch_at_login() {
  bool on = false;
  {
    std::lock_guard lock(settings_mutex_);
    on = settings_.start_minimised;
  }
  (void)host_.set_launch_at_login(on);
}

// Takes the settings, tray item and hook mutexes one after another, never two together, so the
// caller must hold none of them.
TrayMenu TrellisState::tray_menu() const {
  bool always_on_top = false;
  bool start_minimised = false;
  {
    std::lock_guard lock(settings_mutex_);
    always_on_top = settings_.always_on_top;
    start_minimised = settings_.start_minimised;
  }
  using Kind = TrayMenuItem::Kind;
  const std::string& app = config_.app_name;
  TrayMenu menu;
  menu.push_back({Kind::kItem, "show", "Show " + app});
  if (config_.show_both_show_and_hide) menu.push_back({Kind::kItem, "hide", "Hide " + app});
  menu.push_back({Kind::kSeparator, "", ""});
  if (config_.offer_always_on_top) {
    menu.push_back({Kind::kCheck, "always-on-top", "Always on Top", always_on_top});
  }
  menu.push_back({Kind::kCheck, "start-minimised", "Start Minimised", start_minimised});
  const std::vector<TrayItem> extras = extra_tray_items();
  if (!extras.empty()) {
    menu.push_back({Kind::kSeparator, "", ""});
    for (const auto& item : extras) {
      if (item.setting.empty()) {
        // The prefix keeps an application's ids apart from the built-in ones: an extra item "quit"
        // becomes "extra:quit".
        menu.push_back({Kind::kItem, "extra:" + item.id, item.label});
        continue;
      }
      // An absent setting and one that is not a boolean, such as the text "yes", both fall back to
      // default_on.
      const Json value = setting(item.setting).value_or(item.default_on);
      menu.push_back({Kind::kCheck, "extra:" + item.id, item.label,
                      value.is_boolean() ? value.get<bool>() : item.default_on});
    }
  }
  menu.push_back({Kind::kSeparator, "", ""});
  menu.push_back({Kind::kItem, "check-updates", "Check for Updates"});
  menu.push_back(
      {Kind::kItem, "", "Version " + std::string(program_version()), false, /*enabled=*/false});
  std::string notice;
  {
    std::lock_guard lock(hook_mutex_);
    notice = update_notice_;
  }
  if (!notice.empty()) menu.push_back({Kind::kItem, "", notice, false, /*enabled=*/false});
  menu.push_back({Kind::kItem, "quit", "Quit"});
  return menu;
}

void TrellisState::rebuild_tray_menu() {
  // The menu is built now, on the calling thread, and only handed over on the UI thread. A setting
  // changed in between shows up at the next rebuild.
  host_.run_on_ui([this, menu = tray_menu()] { host_.set_tray_menu(menu); });
}

std::vector<TrayItem> TrellisState::extra_tray_items() const {
  std::lock_guard lock(tray_items_mutex_);
  return extra_tray_items_;
}

// Replaces the live list only; config_ keeps the original items, and the tray shows the new ones
// after the next rebuild_tray_menu().
void TrellisState::set_extra_tray_items(std::vector<TrayItem> items) {
  std::lock_guard lock(tray_items_mutex_);
  extra_tray_items_ = std::move(items);
}

void TrellisState::set_before_quit_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex_);
  before_quit_hook_ = std::move(hook);
}

// Returns a copy, so the caller can run a slow hook without holding hook_mutex_. The copy is empty
// when no hook is set.
std::function<void()> TrellisState::before_quit_hook() const {
  std::lock_guard lock(hook_mutex_);
  return before_quit_hook_;
}

void TrellisState::set_update_notice(std::string line) {
  std::lock_guard lock(hook_mutex_);
  update_notice_ = std::move(line);
}

void TrellisState::on_quit(std::function<void()> listener) {
  std::lock_guard lock(hook_mutex_);
  quit_listeners_.push_back(std::move(listener));
}

// Calls the listeners in the order they were added, from a copy, so one of them may use the
// members guarded by hook_mutex_ without a deadlock.
void TrellisState::announce_quit() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(hook_mutex_);
    listeners = quit_listeners_;
  }
  for (const auto& listener : listeners) listener();
}

}  // namespace quillon
