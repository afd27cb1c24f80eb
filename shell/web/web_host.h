#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/host.h"

namespace quillon {

struct WebHostOptions {
  // 0: a free port chosen by the system.
  int port = 0;
  std::optional<std::filesystem::path> app_data_dir;
  std::vector<std::string> arguments;
  PageFiles page;
  // Receives the address to open (it carries the access token) as soon as the server
  // listens. Null: the address is printed on standard output and flushed.
  std::function<void(const std::string& url)> on_listening;
  std::size_t pool_threads = 4;
};

// The browser host: serves the page on 127.0.0.1 to the user's browser, answers the page's
// commands over HTTP and pushes events as Server-Sent Events. Windows, the tray and launch at
// login do not exist here, so their operations do nothing; message boxes and links to open
// are written to standard error.
//
// Every command and event request must carry the per-process token (header
// "X-Quillon-Token"; the event stream, which a browser opens without headers, may give it as
// the query parameter "token"); every request must name this server in "Host", and a request
// that sends "Origin" must come from this server's own origin. Command bodies come with a
// Content-Length of at most 1 MiB, neither chunked nor compressed.
class WebHost final : public Host {
 public:
  explicit WebHost(WebHostOptions options);
  ~WebHost() override;
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  void emit(std::string_view event, const Json& payload) override;
  void run_on_ui(std::function<void()> task) override;
  void run_blocking(std::function<void()> task) override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  const std::vector<std::string>& arguments() const override;
  Window* find_window(std::string_view label) override;
  void set_window_observer(WindowObserver* observer) override;
  void set_notification_listener(NotificationListener* listener) override;
  Status install_tray(const TrayIconOptions& icon, const TrayMenu& menu,
                      TrayHandler* handler) override;
  void set_tray_menu(const TrayMenu& menu) override;
  void set_tray_tooltip(std::string_view text) override;
  void remove_tray() override;
  bool notify(const Notification& note) override;
  void message_box(std::string_view title, std::string_view text, MessageLevel level) override;
  void ask(std::string_view title, std::string_view text, std::string_view yes_label,
           std::function<void(bool)> answer) override;
  bool ask_save_path(std::string_view title, std::string_view suggested_name,
                     SavePathAnswer chosen) override;
  void open_url(std::string_view url) override;
  Status set_launch_at_login(bool enabled) override;
  Result<int> run(const CommandRouter& commands, const SetupHook& setup) override;
  void request_exit(int code) override;

  // The access token of this process (64 hexadecimal digits).
  const std::string& token() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon
