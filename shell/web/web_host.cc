#include "shell/web/web_host.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

#include "shell/thread_pool.h"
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
};

}  // namespace

struct WebHost::Impl {
  explicit Impl(WebHostOptions o)
      : options(std::move(o)),
        server(options.port, std::move(options.page)),
        pool(options.pool_threads) {}

  // Stops taking UI work; what is still queued is destroyed without running.
  void stop_ui() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(ui_mutex);
      ui_stopped = true;
      dropped.swap(ui_queue);
    }
    dropped.clear();
  }

  WebHostOptions options;
  PageServer server;
  TabWindow window;
  ThreadPool pool;

  std::mutex ui_mutex;
  std::condition_variable ui_wake;
  std::deque<std::function<void()>> ui_queue;
  bool ui_stopped = false;
  std::optional<int> exit_code;
};

WebHost::WebHost(WebHostOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

WebHost::~WebHost() {
  impl_->stop_ui();
  impl_->server.close_streams();
  impl_->pool.shutdown();
  impl_->server.stop();
}

void WebHost::emit(std::string_view event, const Json& payload) {
  impl_->server.emit(event, payload);
}

void WebHost::run_on_ui(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->ui_mutex);
    if (!impl_->ui_stopped) {
      impl_->ui_queue.push_back(std::move(task));
      impl_->ui_wake.notify_one();
      return;
    }
  }
  task = nullptr;
}

void WebHost::run_blocking(std::function<void()> task) { impl_->pool.post(std::move(task)); }

std::optional<std::filesystem::path> WebHost::app_data_dir() const {
  return impl_->options.app_data_dir;
}

const std::vector<std::string>& WebHost::arguments() const { return impl_->options.arguments; }

Window* WebHost::find_window(std::string_view label) {
  return label == "main" ? &impl_->window : nullptr;
}

void WebHost::set_window_observer(WindowObserver*) {}

Status WebHost::install_tray(const TrayIconOptions&, const TrayMenu&, TrayHandler*) { return {}; }
void WebHost::set_tray_menu(const TrayMenu&) {}
void WebHost::remove_tray() {}

void WebHost::message_box(std::string_view title, std::string_view text, MessageLevel) {
  std::cerr << title << ": " << text << std::endl;
}

void WebHost::open_url(std::string_view url) {
  std::cerr << "Open in your browser: " << url << std::endl;
}

Status WebHost::set_launch_at_login(bool) { return {}; }

const std::string& WebHost::token() const { return impl_->server.token(); }

void WebHost::request_exit(int code) {
  std::lock_guard lock(impl_->ui_mutex);
  impl_->exit_code = code;
  impl_->ui_wake.notify_all();
}

Result<int> WebHost::run(const CommandRouter& commands, const SetupHook& setup) {
  Impl& m = *impl_;
  if (setup) {
    Status status = Error{"the set-up failed"};
    try {
      status = setup();
    } catch (...) {
      status = Error{"the set-up failed: " + current_exception_text()};
    }
    if (!status) {
      m.stop_ui();
      return status.error();
    }
  }

  const Result<std::string> url = m.server.start(commands);
  if (!url) {
    m.stop_ui();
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

  int code = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(m.ui_mutex);
      m.ui_wake.wait(lock, [&] { return m.exit_code.has_value() || !m.ui_queue.empty(); });
      if (m.exit_code) {
        code = *m.exit_code;
        break;
      }
      task = std::move(m.ui_queue.front());
      m.ui_queue.pop_front();
    }
    try {
      task();
    } catch (...) {
      std::cerr << "quillon: a UI task failed: " << current_exception_text() << "\n";
    }
  }

  // Answer what is still waiting, then let the server's threads go.
  m.stop_ui();
  m.server.close_streams();
  m.pool.shutdown();
  m.server.stop();
  return code;
}

}  // namespace quillon
