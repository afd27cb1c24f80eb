#include "shell/gtk/gtk_host.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "quillon/files.h"
#include "quillon/heap.h"
#include "shell/gtk/library_pages.h"
#include "shell/gtk/notifications.h"
#include "shell/gtk/page_cover.h"
#include "shell/gtk/single_instance.h"
#include "shell/thread_pool.h"

namespace quillon {

// The host's script interface (shell/gtk/shell.js), built into the program.
std::span<const EmbeddedFile> gtk_host_files();

namespace fs = std::filesystem;

namespace {

constexpr const char* kScheme = "quillon";
constexpr const char* kSchemeHost = "app";
constexpr const char* kMessageHandler = "shell";

// The longest the picture of the page stays over a reloading window when the page never says
// it has painted (a failing page, a page that cannot reach the program).
constexpr guint kCoverSeconds = 20;
// The longest a hidden page may take to give its picture before it is let go without one.
constexpr guint kSnapshotSeconds = 5;

// The libraries that only the page needs, whose pages leave the program with the page.
constexpr std::string_view kPageLibraries[] = {
    "/libwebkit2gtk-", "/libjavascriptcoregtk-", "/dri/", "/libLLVM", "/libgallium", "/libflite"};
// The names of WebKit's page and network processes start so.
constexpr std::string_view kPageProcessPrefix = "WebKit";
// How many seconds those processes may take to end before the pages are handed back anyway.
constexpr guint kLibraryTries = 30;

std::string_view host_script() {
  for (const auto& f : gtk_host_files()) {
    if (f.path == "shell.js") return f.bytes;
  }
  return {};
}

// Takes ownership of a g_malloc'ed string.
std::string take_gstring(char* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

Json ok_answer(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json error_answer(std::string_view text) {
  return Json{{"ok", false}, {"error", std::string(text)}};
}

}  // namespace

namespace {

// One reply the page waits for. Answered and released on the UI thread only; one that can no
// longer be answered there is left to the process's end rather than touched off it.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    if (std::this_thread::get_id() != owner_) return;
    if (!answered_) answer(error_answer("the program is closing"));
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  void answer(const Json& envelope) {
    if (answered_) return;
    answered_ = true;
    JSCValue* value = jsc_value_new_string(context_, to_compact(envelope).c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::thread::id owner_ = std::this_thread::get_id();
  bool answered_ = false;
};

class MainWindow;

// A new context for the page's view: ephemeral (nothing written under the home folder) and
// serving the program's scheme.
WebKitWebContext* new_page_context(GtkHost::Impl* impl);

// Opens `url` with the user's default application for it.
Status show_uri(GtkWindow* parent, const std::string& url) {
  GError* error = nullptr;
  if (gtk_show_uri_on_window(parent, url.c_str(), GDK_CURRENT_TIME, &error)) return {};
  Error failed{"could not open " + url + ": " + error->message};
  g_error_free(error);
  return failed;
}

}  // namespace

struct GtkHost::Impl {
  explicit Impl(GtkHostOptions o) : options(std::move(o)), pool(options.pool_threads) {}

  void post(std::function<void()> task);
  // Refuses every later post; the tasks queued so far are then drained without running.
  void end_loop();
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  GtkHostOptions options;
  ThreadPool pool;
  std::mutex post_mutex;
  std::atomic<bool> loop_ended{false};  // set under post_mutex
  std::thread::id ui_thread;
  std::atomic<int> exit_code{0};
  const CommandRouter* router = nullptr;

  // UI thread only, from here on.
  WindowObserver* observer = nullptr;
  NotificationListener* notification_listener = nullptr;  // GTK thread
  std::unique_ptr<MainWindow> window;
  // The page's context: made with the view, let go with a released page, since WebKit's
  // network process lives as long as the context.
  WebKitWebContext* web_context = nullptr;
  AppIndicator* indicator = nullptr;
  TrayHandler* tray_handler = nullptr;
  fs::path tray_icon_path;  // the icon file the indicator shows, also used by notifications
};

namespace {

struct UiTask {
  GtkHost::Impl* impl;
  std::function<void()> fn;
};

gboolean run_ui_task(gpointer data) {
  auto* task = static_cast<UiTask*>(data);
  if (task->impl->loop_ended) return G_SOURCE_REMOVE;
  try {
    task->fn();
  } catch (...) {
    std::cerr << "quillon: a window task failed: " << current_exception_text() << "\n";
  }
  return G_SOURCE_REMOVE;
}

void free_ui_task(gpointer data) { delete static_cast<UiTask*>(data); }

// The main window: a GTK window around one web view. Created hidden; `close` destroys the
// GTK window for good, after which the host no longer finds it.
class MainWindow final : public Window {
 public:
  explicit MainWindow(GtkHost::Impl& impl) : impl_(impl) {}
  ~MainWindow() override {
    cancel_release();
    cancel_cover_bound();
  }
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void create();
  bool closed() const { return widget_ == nullptr; }
  const std::string& label() const { return impl_.options.window.label; }
  // The GTK window, or null once closed.
  GtkWidget* widget() const { return widget_; }
  // Starts loading the program's entry page into a new view when the window has none.
  void load_page();

  void show() override {
    if (closed()) return;
    cancel_release();
    // A page let go comes back under its picture: the window shows at once, and the new
    // page, whose start blocks this thread for a while, starts once the picture is on screen.
    if (view_ == nullptr && !cover_page()) load_page();
    gtk_widget_show(widget_);
    gtk_window_present(GTK_WINDOW(widget_));
    if (native_opacity()) gtk_widget_set_opacity(widget_, opacity_);
  }
  void hide() override {
    if (closed()) return;
    lift_cover();
    gtk_widget_hide(widget_);
  }
  void unminimize() override {
    if (!closed()) gtk_window_deiconify(GTK_WINDOW(widget_));
  }
  void focus() override {
    if (!closed()) gtk_window_present(GTK_WINDOW(widget_));
  }
  void set_always_on_top(bool on) override {
    if (!closed()) gtk_window_set_keep_above(GTK_WINDOW(widget_), on ? TRUE : FALSE);
  }
  // A window's opacity only shows where a compositor draws the screen; it reaches the window
  // once it is mapped, so the value is kept and applied again at every show.
  bool set_opacity(double opacity) override {
    if (closed() || !native_opacity()) return false;
    opacity_ = opacity;
    if (gtk_widget_get_visible(widget_)) gtk_widget_set_opacity(widget_, opacity_);
    return true;
  }
  void close() override {
    if (closed()) return;
    cancel_release();
    cancel_cover_bound();
    cover_.lift(nullptr);
    GtkWidget* w = widget_;
    widget_ = nullptr;
    view_ = nullptr;
    overlay_ = nullptr;
    gtk_widget_destroy(w);
  }
  void evaluate_script(std::string_view script) override {
    if (closed() || view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // An event of the program's for the page.
  void deliver_event(std::string_view script) {
    // An event after the picture was taken may change what the page shows (a fetch ended,
    // the archive was checked): a click held on the picture could then land on something
    // else, so the picture's input is dropped instead of handed on.
    if (cover_.has_picture()) picture_stale_ = true;
    evaluate_script(script);
  }
  bool is_visible() const override { return !closed() && gtk_widget_get_visible(widget_); }
  void release_page_after(std::chrono::seconds delay) override;

  // A window operation asked for by the page; returns its value.
  Result<Json> page_operation(std::string_view op);

 private:
  bool native_opacity() const { return gdk_screen_is_composited(gtk_widget_get_screen(widget_)); }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static void on_snapshot(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);

  void handle_message(const Json& message, std::shared_ptr<PendingReply> reply);
  void create_view();
  // Takes a picture of the hidden page, then lets the page go.
  void release_page();
  void let_go_of_page();
  // Hands the page's libraries' pages back to the system once its processes have ended.
  void hand_back_library_pages();
  void cancel_release();
  // Lays the picture of the page let go over the window, which loads the new page once the
  // picture is drawn. False without a picture.
  bool cover_page();
  // Shows the live page, with the input the picture held.
  void lift_cover();
  void cancel_cover_bound();
  // The user's (or the page's) request to close: the observer decides.
  void request_close();

  GtkHost::Impl& impl_;
  GtkWidget* widget_ = nullptr;
  GtkWidget* overlay_ = nullptr;  // the window's child: the page, and its picture over it
  WebKitWebView* view_ = nullptr;
  PageCover cover_;
  guint cover_source_ = 0;                   // the cover's bound, 0: none
  bool picture_stale_ = false;               // an event reached the page after the picture
  GCancellable* snapshot_cancel_ = nullptr;  // a picture on its way before a release
  double opacity_ = 1.0;
  bool maximized_ = false;
  bool minimized_ = false;
  // The last press of a mouse button on the page, which a drag of the window continues.
  bool have_press_ = false;
  guint press_button_ = 0;
  gint press_x_ = 0;
  gint press_y_ = 0;
  guint32 press_time_ = 0;
  guint release_source_ = 0;  // the pending release of the hidden page, 0: none
  guint library_source_ = 0;  // the libraries' pages handed back once the page's processes end
  guint library_tries_ = 0;
};

void MainWindow::create() {
  const GtkWindowConfig& config = impl_.options.window;
  widget_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_widget_set_size_request(widget_, config.min_width, config.min_height);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_role(window, config.label.c_str());
  // The page draws its own title bar and window buttons: the window keeps the system's frame
  // (borders, shadow, resizing) through client-side decorations whose title bar is an empty,
  // hidden widget.
  gtk_window_set_titlebar(window, gtk_event_box_new());
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(widget_), overlay_);
  gtk_widget_show(overlay_);

  g_signal_connect(widget_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(widget_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(widget_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(widget_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(widget_, "window-state-event", G_CALLBACK(on_state), this);
  create_view();
}

void MainWindow::create_view() {
  if (impl_.web_context == nullptr) impl_.web_context = new_page_context(&impl_);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string_view script = host_script();
  WebKitUserScript* user_script =
      webkit_user_script_new(std::string(script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::shell", G_CALLBACK(on_message),
                   this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_.web_context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);

  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

void MainWindow::load_page() {
  if (closed()) return;
  if (view_ == nullptr) create_view();
  webkit_web_view_load_uri(view_, GtkHost::kEntryUri);
}

void MainWindow::release_page_after(std::chrono::seconds delay) {
  cancel_release();
  if (closed() || view_ == nullptr || gtk_widget_get_visible(widget_)) return;
  const auto seconds = std::clamp<std::chrono::seconds::rep>(delay.count(), 0, G_MAXUINT / 1000);
  // One wake-up, at the end: a hidden window keeps nothing else ticking.
  release_source_ = g_timeout_add_seconds(
      static_cast<guint>(seconds),
      [](gpointer self) -> gboolean {
        auto* w = static_cast<MainWindow*>(self);
        w->release_source_ = 0;
        w->release_page();
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindow::cancel_release() {
  if (release_source_ != 0) g_source_remove(std::exchange(release_source_, 0));
  if (library_source_ != 0) g_source_remove(std::exchange(library_source_, 0));
  // A picture still on its way is for a release that no longer comes.
  if (snapshot_cancel_ != nullptr) {
    g_cancellable_cancel(snapshot_cancel_);
    g_clear_object(&snapshot_cancel_);
  }
}

void MainWindow::release_page() {
  if (closed() || view_ == nullptr || gtk_widget_get_visible(widget_)) return;
  if (snapshot_cancel_ != nullptr) return;
  snapshot_cancel_ = g_cancellable_new();
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               snapshot_cancel_, on_snapshot, this);
  release_source_ = g_timeout_add_seconds(
      kSnapshotSeconds,
      [](gpointer self) -> gboolean {
        auto* w = static_cast<MainWindow*>(self);
        w->release_source_ = 0;
        g_cancellable_cancel(w->snapshot_cancel_);
        g_clear_object(&w->snapshot_cancel_);
        w->cover_.forget();
        w->let_go_of_page();
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindow::on_snapshot(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  cairo_surface_t* picture =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // Cancelled: the window was shown again or closed, and `self` may be gone.
  const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error != nullptr) g_error_free(error);
  if (cancelled) {
    if (picture != nullptr) cairo_surface_destroy(picture);
    return;
  }
  auto* w = static_cast<MainWindow*>(self);
  g_clear_object(&w->snapshot_cancel_);
  if (w->release_source_ != 0) g_source_remove(std::exchange(w->release_source_, 0));
  // Without a picture the window shows the new page as it loads.
  if (picture != nullptr) {
    w->cover_.keep(picture);
    w->picture_stale_ = false;
    cairo_surface_destroy(picture);
  } else {
    w->cover_.forget();
  }
  w->let_go_of_page();
}

void MainWindow::let_go_of_page() {
  if (closed() || view_ == nullptr || gtk_widget_get_visible(widget_)) return;
  WebKitWebView* view = std::exchange(view_, nullptr);
  // What the dying view and its page still report has no window to go to.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view), this);
  g_signal_handlers_disconnect_by_data(view, this);
  have_press_ = false;
  // The window held the only reference: the view goes, and with it the page's process.
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(std::exchange(impl_.web_context, nullptr));
  // What was kept only to serve the page goes too.
  release_kept_memory();
  hand_back_library_pages();
}

void MainWindow::hand_back_library_pages() {
  // The system keeps a page that another process still maps, and WebKit's processes end a
  // moment after their view: the pages go once they have, looked for once a second.
  if (!child_process_running(kPageProcessPrefix)) {
    release_library_pages(kPageLibraries);
    return;
  }
  library_tries_ = 0;
  library_source_ = g_timeout_add_seconds(
      1,
      [](gpointer self) -> gboolean {
        auto* w = static_cast<MainWindow*>(self);
        if (child_process_running(kPageProcessPrefix) && ++w->library_tries_ < kLibraryTries) {
          return G_SOURCE_CONTINUE;
        }
        w->library_source_ = 0;
        release_library_pages(kPageLibraries);
        return G_SOURCE_REMOVE;
      },
      this);
}

bool MainWindow::cover_page() {
  const auto drawn = [this] {
    g_log("quillon", G_LOG_LEVEL_DEBUG, "the page's picture is on screen");
    load_page();
  };
  if (closed() || !cover_.show_over(GTK_OVERLAY(overlay_), drawn)) return false;
  // For G_MESSAGES_DEBUG=quillon (bench/tray_idle.sh times the live page by it).
  g_log("quillon", G_LOG_LEVEL_DEBUG, "the page's picture covers the window");
  cancel_cover_bound();
  cover_source_ = g_timeout_add_seconds(
      kCoverSeconds,
      [](gpointer self) -> gboolean {
        auto* w = static_cast<MainWindow*>(self);
        w->cover_source_ = 0;
        w->lift_cover();
        if (w->view_ == nullptr && w->is_visible()) w->load_page();
        return G_SOURCE_REMOVE;
      },
      this);
  return true;
}

void MainWindow::lift_cover() {
  cancel_cover_bound();
  if (cover_.shown()) g_log("quillon", G_LOG_LEVEL_DEBUG, "the live page replaces its picture");
  cover_.lift(view_ != nullptr && !picture_stale_ ? GTK_WIDGET(view_) : nullptr);
  cover_.forget();
}

void MainWindow::cancel_cover_bound() {
  if (cover_source_ != 0) g_source_remove(std::exchange(cover_source_, 0));
}

void MainWindow::request_close() {
  WindowObserver* observer = impl_.observer;
  if (observer != nullptr && !observer->on_close_requested(label())) return;
  close();
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<MainWindow*>(self)->request_close();
  return TRUE;  // request_close has destroyed the window when it may close
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  w->cancel_cover_bound();
  w->cover_.lift(nullptr);
  w->widget_ = nullptr;
  w->overlay_ = nullptr;
  w->view_ = nullptr;
}

gboolean MainWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (w->impl_.observer != nullptr) w->impl_.observer->on_focus_changed(w->label(), true);
  return FALSE;
}

gboolean MainWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (w->impl_.observer != nullptr) w->impl_.observer->on_focus_changed(w->label(), false);
  return FALSE;
}

gboolean MainWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  w->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  w->have_press_ = true;
  w->press_button_ = event->button;
  w->press_x_ = static_cast<gint>(event->x_root);
  w->press_y_ = static_cast<gint>(event->y_root);
  w->press_time_ = event->time;
  return FALSE;  // the page gets the press as usual
}

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (event != WEBKIT_LOAD_FINISHED || w->impl_.observer == nullptr) return;
  w->impl_.observer->on_page_loaded(w->label());
}

gboolean MainWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                    gpointer self) {
  // A refused navigation is reported here too, and is no failure of the page.
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR,
                       WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    // The picture of the page would hide what went wrong.
    static_cast<MainWindow*>(self)->lift_cover();
    std::cerr << "quillon: could not load " << (uri != nullptr ? uri : "the page") << ": "
              << error->message << "\n";
  }
  return FALSE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: the default handling
  }
  auto* w = static_cast<MainWindow*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      is_app_uri(target, kScheme, kSchemeHost)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The view never leaves the program's pages: anything else any page asks for is refused,
  // and a link the user opened in a new window goes to the browser instead.
  webkit_policy_decision_ignore(decision);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && is_external_link(target) &&
      webkit_navigation_action_is_user_gesture(action)) {
    GtkWidget* parent = w->closed() ? nullptr : w->widget_;
    if (Status shown = show_uri(parent ? GTK_WINDOW(parent) : nullptr, target); !shown) {
      std::cerr << "quillon: " << shown.message() << "\n";
    }
  }
  return TRUE;
}

void MainWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                           gpointer self) {
  static_cast<MainWindow*>(self)->lift_cover();
  // A crashed or killed page process would leave an empty window; start the page again.
  std::cerr << "quillon: the page's process ended; reloading the page\n";
  webkit_web_view_load_uri(view, GtkHost::kEntryUri);
}

gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (w->closed() || w->view_ == nullptr) return TRUE;  // answered as closing
  const char* page = webkit_web_view_get_uri(w->view_);
  if (page == nullptr || !is_app_uri(page, kScheme, kSchemeHost)) {
    pending->answer(error_answer("this page may not use the program's commands"));
    return TRUE;
  }
  auto parsed = jsc_value_is_string(value)
                    ? parse_generic_json(take_gstring(jsc_value_to_string(value)))
                    : Result<Json>(Error{"the message is not a JSON text"});
  if (!parsed || !parsed->is_object()) {
    pending->answer(error_answer("malformed message to the shell"));
    return TRUE;
  }
  w->handle_message(*parsed, std::move(pending));
  return TRUE;
}

void MainWindow::handle_message(const Json& message, std::shared_ptr<PendingReply> reply) {
  const auto kind = message.find("kind");
  const auto text_member = [&message](const char* key) -> std::string {
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string what =
      kind != message.end() && kind->is_string() ? kind->get<std::string>() : std::string();
  if (what == "invoke") {
    if (impl_.router == nullptr) {
      reply->answer(error_answer("the program is not ready"));
      return;
    }
    const auto args = message.find("args");
    Json arguments = args != message.end() ? *args : Json::object();
    GtkHost::Impl* impl = &impl_;
    impl_.router->call(
        text_member("cmd"), std::move(arguments), [impl, reply](CommandAnswer answer) mutable {
          Json envelope =
              answer ? ok_answer(std::move(answer).value()) : error_answer(answer.error().message);
          impl->post([reply = std::move(reply), envelope = std::move(envelope)] {
            reply->answer(envelope);
          });
        });
    return;
  }
  if (what == "painted") {
    // The page has drawn what it shows first: its picture may go.
    g_log("quillon", G_LOG_LEVEL_DEBUG, "the page has painted");
    lift_cover();
    reply->answer(ok_answer(nullptr));
    return;
  }
  if (what == "window") {
    auto result = page_operation(text_member("op"));
    reply->answer(result ? ok_answer(*result) : error_answer(result.error().message));
    return;
  }
  if (what == "open") {
    const std::string url = text_member("url");
    if (!is_external_link(url)) {
      reply->answer(error_answer("only web, mail and telephone links open outside"));
      return;
    }
    if (Status shown = show_uri(GTK_WINDOW(widget_), url); !shown) {
      reply->answer(error_answer(shown.message()));
      return;
    }
    reply->answer(ok_answer(nullptr));
    return;
  }
  reply->answer(error_answer("unknown message to the shell: " + what));
}

Result<Json> MainWindow::page_operation(std::string_view op) {
  if (closed()) return Error{"the window is closed"};
  GtkWindow* window = GTK_WINDOW(widget_);
  if (op == "minimize") {
    gtk_window_iconify(window);
  } else if (op == "maximize") {
    gtk_window_maximize(window);
  } else if (op == "unmaximize") {
    gtk_window_unmaximize(window);
  } else if (op == "isMaximized") {
    return Json(maximized_ || gtk_window_is_maximized(window));
  } else if (op == "isMinimized") {
    return Json(minimized_);
  } else if (op == "isVisible") {
    return Json(is_visible());
  } else if (op == "close") {
    request_close();
  } else if (op == "startDragging") {
    if (have_press_) {
      gtk_window_begin_move_drag(window, static_cast<gint>(press_button_), press_x_, press_y_,
                                 press_time_);
    }
  } else {
    return Error{"unknown window operation: " + std::string(op)};
  }
  return Json(nullptr);
}

// Serves the page's files under quillon://app/, each with the program's content policy.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

WebKitWebContext* new_page_context(GtkHost::Impl* impl) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  return context;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request) != nullptr
                         ? webkit_uri_scheme_request_get_path(request)
                         : "";
  if (path.empty() || path == "/") path = "/index.html";
  Result<PageFiles::File> file = Error{"not one of the program's pages"};
  if (uri != nullptr && is_app_uri(uri, kScheme, kSchemeHost)) file = impl->options.page.read(path);
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", path.c_str(),
                                file.error().message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::size_t size = file->bytes.size();
  auto* bytes = new std::string(std::move(file->bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      bytes->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  g_bytes_unref(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_content_type(response, file->mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!impl->options.window.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                impl->options.window.content_security_policy.c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

GdkPixbuf* pixbuf_from_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

void set_default_icons(const std::vector<std::string_view>& pngs) {
  GList* list = nullptr;
  for (const auto png : pngs) {
    if (GdkPixbuf* pixbuf = pixbuf_from_png(png)) list = g_list_append(list, pixbuf);
  }
  if (list == nullptr) return;
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

// The tray's menu entry that was clicked.
struct MenuClick {
  GtkHost::Impl* impl;
  std::string id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* click = static_cast<MenuClick*>(data);
  if (click->impl->tray_handler == nullptr) return;
  try {
    click->impl->tray_handler->on_menu_item(click->id);
  } catch (const std::exception& e) {
    std::cerr << "quillon: the tray menu entry " << click->id << " failed: " << e.what() << "\n";
  }
}

GtkWidget* build_menu(GtkHost::Impl* impl, const TrayMenu& model, GtkWidget** show_item) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : model) {
    GtkWidget* entry = nullptr;
    switch (item.kind) {
      case TrayMenuItem::Kind::kSeparator:
        entry = gtk_separator_menu_item_new();
        break;
      case TrayMenuItem::Kind::kCheck:
        entry = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item.checked ? TRUE : FALSE);
        break;
      case TrayMenuItem::Kind::kItem:
        entry = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
    // Connected after the check state is set, so that only the user's clicks arrive.
    if (!item.id.empty() && item.kind != TrayMenuItem::Kind::kSeparator) {
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(on_menu_activate), new MenuClick{impl, item.id},
          [](gpointer data, GClosure*) { delete static_cast<MenuClick*>(data); }, GConnectFlags(0));
      if (item.id == "show" && show_item != nullptr) *show_item = entry;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void quit_main_loop() {
  g_idle_add(
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

void GtkHost::Impl::post(std::function<void()> task) {
  {
    // The flag and the add under one lock: a task added after the loop's final drain would
    // stay queued on a context nobody runs, holding what it captured.
    std::lock_guard lock(post_mutex);
    if (!loop_ended) {
      g_idle_add_full(G_PRIORITY_DEFAULT, run_ui_task, new UiTask{this, std::move(task)},
                      free_ui_task);
      return;
    }
  }
  // A refused task is released here, outside the lock: what it holds may post again.
  task = nullptr;
}

void GtkHost::Impl::end_loop() {
  std::lock_guard lock(post_mutex);
  loop_ended = true;
}

GtkHost::GtkHost(GtkHostOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

GtkHost::~GtkHost() {
  impl_->pool.shutdown();
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  impl_->window.reset();
}

void GtkHost::emit(std::string_view event, const Json& payload) {
  std::string script = "(function(d){if(typeof d==='function')d(" + to_compact(Json(event)) + "," +
                       to_compact(payload) + ");})(window.__SHELL_DELIVER__);";
  Impl* impl = impl_.get();
  impl->post([impl, script = std::move(script)] {
    if (impl->window && !impl->window->closed()) impl->window->deliver_event(script);
  });
}

void GtkHost::run_on_ui(std::function<void()> task) { impl_->post(std::move(task)); }

void GtkHost::run_blocking(std::function<void()> task) { impl_->pool.post(std::move(task)); }

std::optional<fs::path> GtkHost::app_data_dir() const { return impl_->options.app_data_dir; }

const std::vector<std::string>& GtkHost::arguments() const { return impl_->options.arguments; }

Window* GtkHost::find_window(std::string_view label) {
  MainWindow* w = impl_->window.get();
  if (w == nullptr || w->closed() || label != w->label()) return nullptr;
  return w;
}

void GtkHost::set_window_observer(WindowObserver* observer) { impl_->observer = observer; }

void GtkHost::set_notification_listener(NotificationListener* listener) {
  impl_->notification_listener = listener;
}

Status GtkHost::install_tray(const TrayIconOptions& icon, const TrayMenu& menu,
                             TrayHandler* handler) {
  fs::path icon_path = icon.icon;
  if (icon_path.empty()) {
    if (impl_->options.icon_pngs.empty()) return Error{"default window icon"};
    // The indicator takes an icon by file: the program's own icon, written where the user's
    // session keeps its runtime files.
    const fs::path dir = fs::path(g_get_user_runtime_dir()) / impl_->options.app_id;
    ensure_dir(dir);
    icon_path = dir / "tray-icon.png";
    const std::string_view png = impl_->options.icon_pngs.size() > 1
                                     ? impl_->options.icon_pngs[1]
                                     : impl_->options.icon_pngs.front();
    if (Status written = write_file_atomic(icon_path, png); !written) return written.error();
  }
  impl_->tray_handler = handler;
  impl_->tray_icon_path = icon_path;
  const std::string id = icon.id.empty() ? impl_->options.app_id : icon.id;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  impl_->indicator =
      app_indicator_new(id.c_str(), icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl_->indicator == nullptr) return Error{"could not make the tray icon"};
  app_indicator_set_title(impl_->indicator, icon.tooltip.empty()
                                                ? impl_->options.window.title.c_str()
                                                : icon.tooltip.c_str());
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  set_tray_menu(menu);
  return {};
}

void GtkHost::set_tray_menu(const TrayMenu& menu) {
  if (impl_->indicator == nullptr) return;
  GtkWidget* show_item = nullptr;
  GtkWidget* widget = build_menu(impl_.get(), menu, &show_item);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // The old menu's item stops being the click target first: the indicator follows its target's
  // parent and would walk out of the old, detached menu into a null widget.
  app_indicator_set_secondary_activate_target(impl_->indicator, nullptr);
  // The indicator keeps the new menu and lets go of the old one.
  app_indicator_set_menu(impl_->indicator, GTK_MENU(widget));
  // Where the platform reports a click on the icon itself (a middle click on most panels), it
  // shows the window like the menu's first entry.
  if (show_item != nullptr)
    app_indicator_set_secondary_activate_target(impl_->indicator, show_item);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkHost::set_tray_tooltip(std::string_view text) {
  if (impl_->indicator == nullptr) return;
  const std::string title(text);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  app_indicator_set_title(impl_->indicator, title.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
}

bool GtkHost::notify(const Notification& note) {
  Impl* impl = impl_.get();
  impl->post([impl, note] {
    const std::string icon = impl->tray_icon_path.empty() ? "" : impl->tray_icon_path.string();
    show_desktop_notification(impl->options.window.title, icon, note, impl->notification_listener);
  });
  return true;
}

void GtkHost::remove_tray() {
  if (impl_->indicator == nullptr) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(impl_->indicator);
  impl_->indicator = nullptr;
  impl_->tray_handler = nullptr;
}

void GtkHost::message_box(std::string_view title, std::string_view text, MessageLevel level) {
  Impl* impl = impl_.get();
  impl->post([impl, title = std::string(title), text = std::string(text), level] {
    const GtkMessageType type = level == MessageLevel::kError     ? GTK_MESSAGE_ERROR
                                : level == MessageLevel::kWarning ? GTK_MESSAGE_WARNING
                                                                  : GTK_MESSAGE_INFO;
    GtkWindow* parent = nullptr;
    if (impl->window && impl->window->is_visible()) {
      parent = GTK_WINDOW(impl->window->widget());
    }
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  });
}

void GtkHost::ask(std::string_view title, std::string_view text, std::string_view yes_label,
                  std::function<void(bool)> answer) {
  Impl* impl = impl_.get();
  impl->post([impl, title = std::string(title), text = std::string(text),
              yes_label = std::string(yes_label), answer = std::move(answer)]() mutable {
    GtkWindow* parent = nullptr;
    if (impl->window && impl->window->is_visible()) {
      parent = GTK_WINDOW(impl->window->widget());
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_NONE, "%s", text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Not Now", GTK_RESPONSE_NO, yes_label.c_str(),
                           GTK_RESPONSE_YES, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // The dialog owns the answer: "response" comes once, for a button or a closed dialog.
    auto* held = new std::function<void(bool)>(std::move(answer));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
          auto* reply = static_cast<std::function<void(bool)>*>(data);
          if (*reply) std::exchange(*reply, nullptr)(response == GTK_RESPONSE_YES);
          gtk_widget_destroy(GTK_WIDGET(self));
        }),
        held,
        +[](gpointer data, GClosure*) {
          auto* reply = static_cast<std::function<void(bool)>*>(data);
          // Destroyed without a response (the program quit): the question went unanswered.
          if (*reply) std::exchange(*reply, nullptr)(false);
          delete reply;
        },
        GConnectFlags{});
    gtk_widget_show(dialog);
  });
}

bool GtkHost::ask_save_path(std::string_view title, std::string_view suggested_name,
                            SavePathAnswer chosen) {
  Impl* impl = impl_.get();
  impl->post([impl, title = std::string(title), name = std::string(suggested_name),
              chosen = std::move(chosen)]() mutable {
    GtkWindow* parent = nullptr;
    if (impl->window && impl->window->is_visible()) {
      parent = GTK_WINDOW(impl->window->widget());
    }
    // The portal's dialog inside a sandbox, GTK's own outside one.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    // The dialog owns the answer: "response" comes once, for Save, Cancel or a closed dialog.
    auto* held = new SavePathAnswer(std::move(chosen));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
          auto* reply = static_cast<SavePathAnswer*>(data);
          std::optional<std::filesystem::path> path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self))) {
              path = std::filesystem::path(file);
              g_free(file);
            }
          }
          if (*reply) std::exchange(*reply, nullptr)(std::move(path));
          // The reference taken at creation; the answer goes with the dialog.
          g_object_unref(self);
        }),
        held,
        +[](gpointer data, GClosure*) {
          auto* reply = static_cast<SavePathAnswer*>(data);
          if (*reply) std::exchange(*reply, nullptr)(std::nullopt);
          delete reply;
        },
        GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return true;
}

void GtkHost::open_url(std::string_view url) {
  if (!is_external_link(url)) {
    std::cerr << "quillon: not opening " << url << ": only web, mail and telephone links open\n";
    return;
  }
  impl_->post([url = std::string(url)] {
    if (Status shown = show_uri(nullptr, url); !shown) {
      std::cerr << "quillon: " << shown.message() << "\n";
    }
  });
}

Status GtkHost::set_launch_at_login(bool enabled) {
  const auto dir = autostart_dir();
  if (!dir) return Error{"no autostart folder: neither XDG_CONFIG_HOME nor HOME is set"};
  DesktopEntry entry = impl_->options.autostart;
  if (entry.exec.empty()) {
    std::error_code ec;
    entry.exec = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{"could not find the program's path: " + ec.message()};
  }
  return set_autostart_entry(*dir, impl_->options.app_id, entry, enabled);
}

Result<int> GtkHost::run(const CommandRouter& commands, const SetupHook& setup) {
  Impl* impl = impl_.get();
  impl->router = &commands;

  // Before the display, so that a second launch ends at once. The data folder is part of the
  // key: runs on separate folders are separate programs.
  std::string key = impl->options.app_id;
  if (impl->options.app_data_dir) {
    std::error_code ec;
    key += "\n" + fs::weakly_canonical(*impl->options.app_data_dir, ec).string();
  }
  SingleInstance::Role role = SingleInstance::Role::kPrimary;
  auto instance = SingleInstance::acquire(
      key, impl->options.arguments,
      [impl](std::vector<std::string> args) {
        impl->post([impl, args = std::move(args)] {
          if (impl->observer != nullptr) impl->observer->on_second_instance(args);
        });
      },
      &role);
  if (instance && role == SingleInstance::Role::kForwarded) return 0;
  if (!instance) {
    std::cerr << "quillon: " << instance.error().message
              << "; running without the single-instance guard\n";
  }

  // WebKit reads the system's memory figures every 5 s on a thread of the program's own, page
  // or no page: in the tray that alone would wake the program 12 times a minute. Without it the
  // page, which lives only while the window shows, is not told that memory runs low.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};
  impl->ui_thread = std::this_thread::get_id();
  set_default_icons(impl->options.icon_pngs);

  impl->window = std::make_unique<MainWindow>(*impl);
  impl->window->create();

  Result<int> outcome = 0;
  if (Status ready = run_setup_hook(setup); !ready) {
    outcome = ready.error();
  } else {
    impl->window->load_page();
    gtk_main();
    outcome = impl->exit_code.load();
  }

  // Whatever is still queued for the UI thread is released without running.
  impl->end_loop();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  if (instance) instance->reset();
  impl->pool.shutdown();
  return outcome;
}

void GtkHost::request_exit(int code) {
  impl_->exit_code = code;
  quit_main_loop();
}

}  // namespace quillon
