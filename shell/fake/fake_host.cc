/*
 * Keeps the state of a window and a host in memory: operations are written down as text lines or
 * stored values, and getters hand that state back. FakeWindow and FakeHost each guard their
 * records with a mutex of their own, and list getters return copies, so a caller can inspect a
 * snapshot while other threads go on recording. Answers for questions and save dialogs are set
 * beforehand and read when the dialog is asked for. Callbacks, set-up and inline tasks run with no
 * lock held, because they may call back into the host.
 */
#include "shell/fake/fake_host.h"

#include <future>
#include <sstream>
#include <utility>

namespace quillon {

void FakeWindow::record(std::string line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(line));
}

void FakeWindow::show() {
  // record takes mutex_ itself and the mutex is not recursive, so it must finish before the lock
  // below; the other way round would deadlock. Between the two, another thread can see "show" in
  // calls() while is_visible() is still false.
  record("show");
  std::lock_guard lock(mutex_);
  visible_ = true;
}

void FakeWindow::hide() {
  record("hide");
  std::lock_guard lock(mutex_);
  visible_ = false;
}

void FakeWindow::unminimize() { record("unminimize"); }
void FakeWindow::focus() { record("focus"); }

void FakeWindow::set_always_on_top(bool on) {
  record(std::string("always-on-top ") + (on ? "true" : "false"));
}

bool FakeWindow::set_opacity(double opacity) {
  std::ostringstream line;
  // Stream formatting drops trailing zeros: 0.5 is recorded as "opacity 0.5" and 1.0 as "opacity
  // 1".
  line << "opacity " << opacity;
  record(line.str());
  std::lock_guard lock(mutex_);
  return native_opacity_;
}

// Only recorded: visible_ keeps its value, and the host's find_window goes on returning the
// window.
void FakeWindow::close() { record("close"); }
void FakeWindow::evaluate_script(std::string_view script) { record("eval " + std::string(script)); }

bool FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

void FakeWindow::release_page_after(std::chrono::seconds delay) {
  // No timer is started; a delay of one minute is simply recorded as 60.
  record("release-page-after " + std::to_string(delay.count()));
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeWindow::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void FakeWindow::set_native_opacity_works(bool works) {
  std::lock_guard lock(mutex_);
  native_opacity_ = works;
}

FakeHost::FakeHost(Options options) : options_(std::move(options)) {
  // With 0 threads pool_ stays null, which is what run_blocking tests to run work inline.
  if (options_.pool_threads > 0) pool_ = std::make_unique<ThreadPool>(options_.pool_threads);
}

FakeHost::~FakeHost() {
  // pool_ is declared before mutex_ and the records, so member destruction alone would end it
  // after them, and a task still calling emit would lock a destroyed mutex. Here every member is
  // still alive.
  if (pool_) pool_->shutdown();
}

void FakeHost::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{std::string(event), payload});
  // Waiters may want different names and counts, so all are woken and each recounts for itself.
  event_added_.notify_all();
}

// The task has finished when this returns, and an exception from it reaches the caller.
void FakeHost::run_on_ui(std::function<void()> task) { task(); }

void FakeHost::run_blocking(std::function<void()> task) {
  if (pool_) {
    pool_->post(std::move(task));
  } else {
    task();
  }
}

std::optional<std::filesystem::path> FakeHost::app_data_dir() const {
  return options_.app_data_dir;
}

const std::vector<std::string>& FakeHost::arguments() const { return options_.arguments; }

Window* FakeHost::find_window(std::string_view label) {
  // Read without the lock, since options_ does not change after construction. Without the option
  // this answers null, though main_window() still reaches the object.
  return options_.main_window && label == "main" ? &main_window_ : nullptr;
}

void FakeHost::set_window_observer(WindowObserver* observer) {
  std::lock_guard lock(mutex_);
  observer_ = observer;
}

Status FakeHost::install_tray(const TrayIconOptions&, const TrayMenu& menu, TrayHandler* handler) {
  std::lock_guard lock(mutex_);
  tray_menu_ = menu;
  // Kept as a plain pointer, not owned; tray_handler() hands it out until remove_tray or another
  // install.
  tray_handler_ = handler;
  return {};
}

void FakeHost::set_tray_menu(const TrayMenu& menu) {
  std::lock_guard lock(mutex_);
  // Stored even when no tray was installed, so a menu here does not prove there is a handler.
  tray_menu_ = menu;
}

void FakeHost::remove_tray() {
  std::lock_guard lock(mutex_);
  tray_menu_.reset();
  tray_handler_ = nullptr;
}

void FakeHost::set_tray_tooltip(std::string_view text) {
  std::lock_guard lock(mutex_);
  tray_tooltips_.emplace_back(text);
}

bool FakeHost::notify(const Notification& note) {
  std::lock_guard lock(mutex_);
  notifications_.push_back(note);
  return true;
}

void FakeHost::set_notification_listener(NotificationListener* listener) {
  std::lock_guard lock(mutex_);
  notification_listener_ = listener;
}

NotificationListener* FakeHost::notification_listener() const {
  std::lock_guard lock(mutex_);
  return notification_listener_;
}

std::vector<Notification> FakeHost::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> FakeHost::tray_tooltips() const {
  std::lock_guard lock(mutex_);
  return tray_tooltips_;
}

// The level is dropped: an error and a notice with the same words leave the same record.
void FakeHost::message_box(std::string_view title, std::string_view text, MessageLevel) {
  std::lock_guard lock(mutex_);
  message_boxes_.push_back(std::string(title) + ": " + std::string(text));
}

void FakeHost::ask(std::string_view title, std::string_view text, std::string_view yes_label,
                   std::function<void(bool)> answer) {
  bool yes = false;
  {
    std::lock_guard lock(mutex_);
    questions_.push_back(std::string(title) + ": " + std::string(text) + " [" +
                         std::string(yes_label) + "]");
    // Copied out under the lock so that the callback below runs without it and may itself call ask
    // or set_answer. The callback has returned by the time ask does.
    yes = answer_;
  }
  answer(yes);
}

bool FakeHost::ask_save_path(std::string_view title, std::string_view suggested_name,
                             SavePathAnswer chosen) {
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(mutex_);
    save_dialogs_.push_back(std::string(title) + " [" + std::string(suggested_name) + "]");
    // Copied, not moved, so the same path answers later dialogs too; nullopt stands for a
    // cancelled one.
    path = save_path_;
  }
  chosen(std::move(path));
  return true;
}

void FakeHost::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_urls_.emplace_back(url);
}

Status FakeHost::set_launch_at_login(bool enabled) {
  std::lock_guard lock(mutex_);
  launch_at_login_calls_.push_back(enabled);
  return {};
}

Result<int> FakeHost::run(const CommandRouter& commands, const SetupHook& setup) {
  {
    std::lock_guard lock(mutex_);
    // Set before the set-up runs, so router() already works inside it. The lock ends with this
    // block because the set-up may call emit or request_exit, which take the same mutex.
    router_ = &commands;
  }
  if (setup) {
    Status status = setup();
    // A set-up error wins over an exit code requested during the same set-up.
    if (!status) return status.error();
  }
  std::lock_guard lock(mutex_);
  // The code is not reset between runs: after request_exit(3), a second run also returns 3 unless
  // another code replaces it.
  return exit_code_.value_or(0);
}

void FakeHost::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

CommandAnswer FakeHost::call(const CommandRouter& router, std::string_view name, Json args,
                             std::chrono::milliseconds limit) {
  // Shared with the callback, so an answer that comes after the time-out still finds a live
  // promise. Giving up does not cancel the command.
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  std::future<CommandAnswer> future = answer->get_future();
  router.call(name, std::move(args),
              [answer](CommandAnswer a) { answer->set_value(std::move(a)); });
  if (future.wait_for(limit) != std::future_status::ready) {
    return Error{"no answer to " + std::string(name) + " in time"};
  }
  CommandAnswer got = future.get();
  // Answers carried as written text read as the values they stand for, as the page would.
  if (got) {
    if (auto text = json_text_of(*got)) return Json::parse(*text);
  }
  return got;
}

std::vector<FakeHost::Event> FakeHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<FakeHost::Event> FakeHost::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

bool FakeHost::wait_for_events(std::string_view name, std::size_t count,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so events emitted earlier count and a count of
  // 0 returns at once.
  return event_added_.wait_for(lock, limit, [&] {
    // Recounted from the whole list on each test: with events a, b, a, waiting for two of "a"
    // finds n = 2 and succeeds. A clear_events during the wait therefore starts the count again.
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == name ? 1 : 0;
    return n >= count;
  });
}

void FakeHost::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::optional<TrayMenu> FakeHost::tray_menu() const {
  std::lock_guard lock(mutex_);
  return tray_menu_;
}

TrayHandler* FakeHost::tray_handler() const {
  std::lock_guard lock(mutex_);
  return tray_handler_;
}

WindowObserver* FakeHost::window_observer() const {
  std::lock_guard lock(mutex_);
  return observer_;
}

std::vector<std::string> FakeHost::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

void FakeHost::set_answer(bool yes) {
  std::lock_guard lock(mutex_);
  answer_ = yes;
}

std::vector<std::string> FakeHost::save_dialogs() const {
  std::lock_guard lock(mutex_);
  return save_dialogs_;
}

void FakeHost::set_save_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  save_path_ = std::move(path);
}

std::vector<std::string> FakeHost::message_boxes() const {
  std::lock_guard lock(mutex_);
  return message_boxes_;
}

std::vector<std::string> FakeHost::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::vector<bool> FakeHost::launch_at_login_calls() const {
  std::lock_guard lock(mutex_);
  return launch_at_login_calls_;
}

std::optional<int> FakeHost::exit_code() const {
  std::lock_guard lock(mutex_);
  // Empty until request_exit is called, which tells no request apart from a request with code 0;
  // run's default of 0 is not stored.
  return exit_code_;
}

const CommandRouter* FakeHost::router() const {
  std::lock_guard lock(mutex_);
  // Still set after run has returned, so the router must outlive any use of this pointer.
  return router_;
}

}  // namespace quillon
