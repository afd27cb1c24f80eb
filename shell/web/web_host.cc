#include "shell/web/web_host.h"

#include <exception>
#include <iostream>
#include <utility>

#include "shell/thread_pool.h"
#include "shell/ui_inbox.h"
#include "shell/web/page_server.h"

namespace quillon {

namespace {

// The browser host has no windows of its own; the page's tab stands for the main window.
class TabWindow final : public Window {
 public:
  void show() override {}
  void hide() override {}
  void unminimize() override {}
  void focus() override {}
  void set_always_on_top(bool) override {}
  bool set_opacity(double) override { return false; }
  void close() override {}
  void evaluate_script(std::string_view) override {}
  bool is_visible() const override { return true; }
  // The page lives in the user's browser, which keeps or drops it itself.
  void release_page_after(std::chrono::seconds) override {}
};

}  // namespace

struct WebHost::Impl {
  explicit Impl(WebHostOptions o)
      : options(std::move(o)),
        server(options.port, std::move(options.page)),
        pool(options.pool_threads) {}

  WebHostOptions options;
  PageServer server;
  TabWindow window;
  ThreadPool pool;
  UiInbox inbox;
};

WebHost::WebHost(WebHostOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

WebHost::~WebHost() {
  impl_->inbox.close();
  impl_->server.close_streams();
  impl_->pool.shutdown();
  impl_->server.stop();
}

void WebHost::emit(std::string_view event, const Json& payload) {
  impl_->server.emit(event, payload);
}

void WebHost::run_on_ui(std::function<void()> task) { impl_->inbox.post(std::move(task)); }

void WebHost::run_blocking(std::function<void()> task) { impl_->pool.post(std::move(task)); }

std::optional<std::filesystem::path> WebHost::app_data_dir() const {
  return impl_->options.app_data_dir;
}

const std::vector<std::string>& WebHost::arguments() const { return impl_->options.arguments; }

Window* WebHost::find_window(std::string_view label) {
  return label == "main" ? &impl_->window : nullptr;
}

void WebHost::set_window_observer(WindowObserver*) {}
// The page shows the notification and handles its click itself: it is the window.
void WebHost::set_notification_listener(NotificationListener*) {}

Status WebHost::install_tray(const TrayIconOptions&, const TrayMenu&, TrayHandler*) { return {}; }
void WebHost::set_tray_menu(const TrayMenu&) {}
void WebHost::remove_tray() {}
void WebHost::set_tray_tooltip(std::string_view) {}

bool WebHost::notify(const Notification& note) {
  // The page is the browser host's only way to the user: it shows the notification itself.
  if (impl_->server.open_streams() == 0) return false;
  emit("notification",
       Json{{"id", note.id}, {"title", note.title}, {"body", note.body}, {"action", note.action}});
  return true;
}

void WebHost::message_box(std::string_view title, std::string_view text, MessageLevel) {
  std::cerr << title << ": " << text << std::endl;
}

void WebHost::ask(std::string_view title, std::string_view text, std::string_view,
                  std::function<void(bool)> answer) {
  // The page has no way to answer a question of the program's; the question is said, and
  // taken as declined.
  std::cerr << title << ": " << text << " (not asked: no window to ask in)" << std::endl;
  answer(false);
}

bool WebHost::ask_save_path(std::string_view, std::string_view, SavePathAnswer) {
  // The browser saves the file where its user keeps downloads; the page hands it the text.
  return false;
}

void WebHost::open_url(std::string_view url) {
  std::cerr << "Open in your browser: " << url << std::endl;
}

Status WebHost::set_launch_at_login(bool) { return {}; }

const std::string& WebHost::token() const { return impl_->server.token(); }

void WebHost::request_exit(int code) { impl_->inbox.request_exit(code); }

Result<int> WebHost::run(const CommandRouter& commands, const SetupHook& setup) {
  Impl& m = *impl_;
  if (Status status = run_setup_hook(setup); !status) {
    m.inbox.close();
    return status.error();
  }

  const Result<std::string> url = m.server.start(commands);
  if (!url) {
    m.inbox.close();
    return url.error();
  }
  try {
    if (m.options.on_listening) {
      m.options.on_listening(*url);
    } else {
      std::cout << *url << std::endl;
    }
  } catch (...) {
    std::cerr << "quillon: could not announce the address: " << current_exception_text() << "\n";
  }

  std::optional<int> code;
  while (!code) code = m.inbox.run_next();

  // Answer what is still waiting, then let the server's threads go.
  m.inbox.close();
  m.server.close_streams();
  m.pool.shutdown();
  m.server.stop();
  return *code;
}

}  // namespace quillon
