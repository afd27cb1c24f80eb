// <windows.h> must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>
// clang-format on

#include "shell/win/win_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>

#include "quillon/process_win.h"
#include "quillon/win_text.h"
#include "shell/gtk/desktop_support.h"
#include "shell/thread_pool.h"
#include "shell/ui_inbox.h"
#include "shell/web/page_server.h"
#include "shell/win/win_support.h"

namespace quillon {

namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT kExitLoop = WM_APP + 3;
constexpr UINT_PTR kEdgeTimer = 1;
constexpr UINT kEdgeTimerMs = 250;
constexpr UINT_PTR kReleaseTimer = 2;
// How long a freshly started Edge may take to show its window before the host stops looking.
constexpr auto kEdgeWindowWait = std::chrono::seconds(60);
constexpr UINT kTrayIconId = 1;
// WM_COPYDATA tag of a second launch's arguments.
constexpr ULONG_PTR kArgumentsTag = 0x51554c4e;  // "QULN"

std::wstring window_class(const std::wstring& app_id) { return app_id + L".host"; }

// Microsoft Edge's app window showing the page, or the default browser when there is no Edge.
// Only touched on the UI thread.
class EdgeWindow final : public Window {
 public:
  EdgeWindow(const WinHostOptions& options, PageServer& server)
      : options_(options), server_(server) {}
  ~EdgeWindow() override { release(); }

  void set_address(std::string url) { url_ = std::move(url); }
  void set_owner(HWND host_window) { host_window_ = host_window; }
  void set_observer(WindowObserver* observer) { observer_ = observer; }

  void show() override {
    if (host_window_ != nullptr) KillTimer(host_window_, kReleaseTimer);
    if (attach()) {
      ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
      SetForegroundWindow(window_);
      return;
    }
    if (process_ != nullptr) return;  // started; its window is on its way
    open();
  }
  void hide() override {
    if (attach()) ShowWindow(window_, SW_HIDE);
  }
  void unminimize() override {
    if (attach() && IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  }
  void focus() override {
    if (attach()) SetForegroundWindow(window_);
  }
  void set_always_on_top(bool on) override {
    on_top_ = on;
    if (attach()) apply_on_top();
  }
  bool set_opacity(double opacity) override {
    opacity_ = opacity;
    // Before the window exists the value waits for it.
    return attach() ? apply_opacity() : true;
  }
  void close() override {
    if (attach()) PostMessageW(window_, WM_CLOSE, 0, 0);
  }
  // The page runs in another program; there is no channel for scripts into it.
  void evaluate_script(std::string_view) override {}
  bool is_visible() const override {
    return window_ != nullptr && IsWindow(window_) && IsWindowVisible(window_);
  }
  // Edge keeps its processes while its window lives, hidden or not: once the window has stayed
  // hidden for `delay` it is closed, and the next show() starts Edge on the page again.
  void release_page_after(std::chrono::seconds delay) override {
    if (host_window_ == nullptr || !attach() || is_visible()) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    const auto due = std::clamp<std::int64_t>(ms, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    SetTimer(host_window_, kReleaseTimer, static_cast<UINT>(due), nullptr);
  }
  // From the host's timer: the delay is over.
  void release_due() {
    KillTimer(host_window_, kReleaseTimer);
    if (attach() && !is_visible()) PostMessageW(window_, WM_CLOSE, 0, 0);
  }

  // From the host's timer: finds the window of a freshly started Edge and notices when the
  // user has closed it (its process ends with the window, since the profile is the program's
  // own).
  void poll() {
    if (process_ == nullptr) return;
    if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
      const bool had_window = window_ != nullptr;
      release();
      if (had_window && observer_ != nullptr) observer_->on_focus_changed("main", false);
      return;
    }
    if (window_ == nullptr) {
      if (attach()) {
        apply_on_top();
        apply_opacity();
        if (observer_ != nullptr) observer_->on_page_loaded("main");
      } else if (std::chrono::steady_clock::now() - started_ > kEdgeWindowWait) {
        // An Edge that handed the address to another process leaves nothing to control.
        release();
      }
    }
  }
  bool watching() const { return process_ != nullptr; }

 private:
  void open() {
    if (url_.empty()) return;
    if (const auto edge = find_edge()) {
      std::error_code ec;
      std::filesystem::create_directories(options_.edge_profile_dir, ec);
      ProcessRequest request{*edge, edge_app_arguments(url_, options_.edge_profile_dir), {}};
      std::wstring line = windows_command_line(request);
      const std::wstring program = edge->wstring();
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &info)) {
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        process_id_ = info.dwProcessId;
        started_ = std::chrono::steady_clock::now();
        SetTimer(host_window_, kEdgeTimer, kEdgeTimerMs, nullptr);
        return;
      }
      std::cerr << "quillon: could not start Microsoft Edge: " << system_message(GetLastError())
                << "\n";
    }
    // Without Edge the default browser shows the page, once: a tab that is still connected
    // is not opened again.
    if (server_.open_streams() == 0) {
      ShellExecuteW(nullptr, L"open", widen(url_).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    }
  }

  // Whether the Edge window is known (looked up once it exists).
  bool attach() {
    if (window_ != nullptr && IsWindow(window_)) return true;
    window_ = nullptr;
    if (process_ == nullptr) return false;
    struct Search {
      DWORD pid;
      HWND found;
    } search{process_id_, nullptr};
    EnumWindows(
        [](HWND h, LPARAM data) -> BOOL {
          auto* s = reinterpret_cast<Search*>(data);
          DWORD pid = 0;
          GetWindowThreadProcessId(h, &pid);
          if (pid != s->pid || GetWindow(h, GW_OWNER) != nullptr || !IsWindowVisible(h)) {
            return TRUE;
          }
          s->found = h;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    window_ = search.found;
    return window_ != nullptr;
  }

  void apply_on_top() {
    SetWindowPos(window_, on_top_ ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }

  bool apply_opacity() {
    const double x = opacity_ < 0 ? 0 : (opacity_ > 1 ? 1 : opacity_);
    const long rounded = std::lround(x * 255);
    const BYTE alpha = static_cast<BYTE>(rounded < 0 ? 0 : (rounded > 255 ? 255 : rounded));
    const LONG_PTR style = GetWindowLongPtrW(window_, GWL_EXSTYLE);
    const UINT refresh = SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED;
    if (alpha == 255) {
      if ((style & WS_EX_LAYERED) != 0) {
        SetWindowLongPtrW(window_, GWL_EXSTYLE, style & ~WS_EX_LAYERED);
        SetWindowPos(window_, nullptr, 0, 0, 0, 0, refresh);
      }
      return true;
    }
    if ((style & WS_EX_LAYERED) == 0) {
      SetWindowLongPtrW(window_, GWL_EXSTYLE, style | WS_EX_LAYERED);
      SetWindowPos(window_, nullptr, 0, 0, 0, 0, refresh);
    }
    return SetLayeredWindowAttributes(window_, 0, alpha, LWA_ALPHA) != FALSE;
  }

  void release() {
    if (process_ != nullptr) CloseHandle(process_);
    process_ = nullptr;
    process_id_ = 0;
    window_ = nullptr;
    if (host_window_ != nullptr) KillTimer(host_window_, kEdgeTimer);
  }

  const WinHostOptions& options_;
  PageServer& server_;
  WindowObserver* observer_ = nullptr;
  HWND host_window_ = nullptr;
  std::string url_;
  HANDLE process_ = nullptr;
  DWORD process_id_ = 0;
  HWND window_ = nullptr;
  std::chrono::steady_clock::time_point started_;
  bool on_top_ = false;
  double opacity_ = 1.0;
};

// The file the user picks in the system's save dialog, offering `name`; nullopt when they
// cancel or the dialog cannot be shown. Modal: returns once the dialog is closed.
std::optional<std::filesystem::path> save_dialog_path(const std::wstring& title,
                                                      const std::wstring& name) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::optional<std::filesystem::path> path;
  IFileSaveDialog* dialog = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_PPV_ARGS(&dialog)))) {
    FILEOPENDIALOGOPTIONS options = 0;
    if (SUCCEEDED(dialog->GetOptions(&options))) {
      dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM |
                         FOS_NOREADONLYRETURN);
    }
    dialog->SetTitle(title.c_str());
    dialog->SetFileName(name.c_str());
    // A name typed without an extension gets the offered one.
    if (const auto dot = name.rfind(L'.'); dot != std::wstring::npos) {
      dialog->SetDefaultExtension(name.c_str() + dot + 1);
    }
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->Show(nullptr)) && SUCCEEDED(dialog->GetResult(&item))) {
      PWSTR file = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &file))) {
        path = std::filesystem::path(file);
        CoTaskMemFree(file);
      }
      item->Release();
    }
    dialog->Release();
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return path;
}

}  // namespace

struct WinHost::Impl {
  explicit Impl(WinHostOptions o)
      : options(std::move(o)),
        server(0, std::move(options.page)),
        window(options, server),
        pool(options.pool_threads) {}

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_NCCREATE) {
      self = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    if (self == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
    try {
      return self->handle(hwnd, message, wparam, lparam);
    } catch (...) {
      std::cerr << "quillon: a window message failed: " << current_exception_text() << "\n";
      return 0;
    }
  }

  LRESULT handle(HWND target, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case kRunTasks:
        inbox.run_pending();
        return 0;
      case kExitLoop:
        PostQuitMessage(0);
        return 0;
      case kTrayMessage:
        on_tray(LOWORD(lparam));
        return 0;
      case WM_TIMER:
        if (wparam == kEdgeTimer) window.poll();
        if (wparam == kReleaseTimer) window.release_due();
        return 0;
      case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        if (data == nullptr || data->dwData != kArgumentsTag) return FALSE;
        const auto args = unpack_arguments(
            std::string_view(static_cast<const char*>(data->lpData), data->cbData));
        if (observer != nullptr) observer->on_second_instance(args);
        return TRUE;
      }
      default:
        // Explorer restarted: the notification area is new and our icon is gone.
        if (message == taskbar_created && tray_icon != nullptr) add_tray_icon();
        return DefWindowProcW(target, message, wparam, lparam);
    }
  }

  bool add_tray_icon() {
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = tray_icon;
    const std::wstring tip = widen(tray_tooltip).substr(0, std::size(data.szTip) - 1);
    wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
    return shell_notify_icon(NIM_ADD, data);
  }

  bool shell_notify_icon(DWORD message, NOTIFYICONDATAW& data) const {
    if (options.notify_icon) return options.notify_icon(message, &data);
    return Shell_NotifyIconW(message, &data) != FALSE;
  }

  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd;
    data.uID = kTrayIconId;
    return data;
  }

  void on_tray(UINT mouse) {
    if (mouse == NIN_BALLOONUSERCLICK) {
      // Only the newest balloon can be clicked: it replaced the ones before.
      if (notification_listener != nullptr && !balloon_action.empty()) {
        notification_listener->on_notification_clicked(balloon_action);
      }
      return;
    }
    if (tray_handler == nullptr) return;
    switch (mouse) {
      case WM_LBUTTONUP:
      case WM_LBUTTONDBLCLK:
        tray_handler->on_icon_activated();
        break;
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        show_menu();
        break;
      default:
        break;
    }
  }

  void show_menu() {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    // Command ids are positions + 1; the menu is rebuilt from the current model every time.
    for (std::size_t i = 0; i < tray_menu.size(); ++i) {
      const TrayMenuItem& item = tray_menu[i];
      if (item.kind == TrayMenuItem::Kind::kSeparator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      UINT flags = MF_STRING;
      if (item.kind == TrayMenuItem::Kind::kCheck && item.checked) flags |= MF_CHECKED;
      if (!item.enabled) flags |= MF_GRAYED;
      AppendMenuW(menu, flags, i + 1, widen(item.text).c_str());
    }
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(hwnd);
    const UINT chosen = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, hwnd, nullptr));
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen == 0 || chosen > tray_menu.size()) return;
    const TrayMenuItem item = tray_menu[chosen - 1];
    if (item.enabled && tray_handler != nullptr) tray_handler->on_menu_item(item.id);
  }

  WinHostOptions options;
  PageServer server;
  EdgeWindow window;
  ThreadPool pool;
  UiInbox inbox;
  // Set while run() pumps messages: where posted tasks and the exit request are announced.
  std::atomic<HWND> hwnd = nullptr;
  UINT taskbar_created = 0;
  WindowObserver* observer = nullptr;
  NotificationListener* notification_listener = nullptr;
  std::string balloon_action;  // the action of the balloon shown last

  HICON tray_icon = nullptr;
  std::string tray_tooltip;
  TrayMenu tray_menu;
  TrayHandler* tray_handler = nullptr;
};

WinHost::WinHost(WinHostOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

WinHost::~WinHost() {
  impl_->inbox.close();
  impl_->server.close_streams();
  impl_->pool.shutdown();
  impl_->server.stop();
}

bool WinHost::notify_running_instance(const std::wstring& app_id,
                                      const std::vector<std::string>& args) {
  const std::wstring cls = window_class(app_id);
  const std::string packed = pack_arguments(args);
  // The first instance may still be starting; give it a few seconds to make its window.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (HWND running = FindWindowW(cls.c_str(), nullptr)) {
      COPYDATASTRUCT data{};
      data.dwData = kArgumentsTag;
      data.cbData = static_cast<DWORD>(packed.size());
      data.lpData = const_cast<char*>(packed.data());
      DWORD_PTR answer = 0;
      // The running instance may show its window now; allow it to take the foreground.
      DWORD pid = 0;
      GetWindowThreadProcessId(running, &pid);
      AllowSetForegroundWindow(pid);
      if (SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                              SMTO_ABORTIFHUNG, 5000, &answer) != 0 &&
          answer == TRUE) {
        return true;
      }
    }
    Sleep(100);
  }
  return false;
}

void WinHost::emit(std::string_view event, const Json& payload) {
  impl_->server.emit(event, payload);
}

void WinHost::run_on_ui(std::function<void()> task) {
  // Before the window exists, run() drains the inbox once it does.
  if (!impl_->inbox.post(std::move(task))) return;
  if (HWND target = impl_->hwnd.load()) PostMessageW(target, kRunTasks, 0, 0);
}

void WinHost::run_blocking(std::function<void()> task) { impl_->pool.post(std::move(task)); }

std::optional<std::filesystem::path> WinHost::app_data_dir() const {
  return impl_->options.app_data_dir;
}

const std::vector<std::string>& WinHost::arguments() const { return impl_->options.arguments; }

Window* WinHost::find_window(std::string_view label) {
  return label == "main" ? &impl_->window : nullptr;
}

void WinHost::set_notification_listener(NotificationListener* listener) {
  impl_->notification_listener = listener;
}

void WinHost::set_window_observer(WindowObserver* observer) {
  impl_->observer = observer;
  impl_->window.set_observer(observer);
}

Status WinHost::install_tray(const TrayIconOptions& icon, const TrayMenu& menu,
                             TrayHandler* handler) {
  Impl& m = *impl_;
  HICON loaded = nullptr;
  if (!icon.icon.empty()) {
    loaded = static_cast<HICON>(LoadImageW(nullptr, icon.icon.wstring().c_str(), IMAGE_ICON, 0, 0,
                                           LR_LOADFROMFILE | LR_DEFAULTSIZE));
  } else {
    loaded = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m.options.icon_resource), IMAGE_ICON,
                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  }
  if (loaded == nullptr) return Error{"default window icon"};
  m.tray_icon = loaded;
  m.tray_tooltip = icon.tooltip;
  m.tray_menu = menu;
  m.tray_handler = handler;
  if (!m.add_tray_icon()) {
    // No notification area yet (Explorer still starting): TaskbarCreated adds it later.
    std::cerr << "quillon: the notification area is not ready; the tray icon follows when it is\n";
  }
  return {};
}

void WinHost::set_tray_menu(const TrayMenu& menu) {
  if (impl_->tray_icon != nullptr) impl_->tray_menu = menu;
}

void WinHost::set_tray_tooltip(std::string_view text) {
  Impl& m = *impl_;
  if (m.tray_icon == nullptr) return;
  m.tray_tooltip = std::string(text);
  NOTIFYICONDATAW data = m.icon_data();
  data.uFlags = NIF_TIP;
  const std::wstring tip = widen(m.tray_tooltip).substr(0, std::size(data.szTip) - 1);
  wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
  m.shell_notify_icon(NIM_MODIFY, data);
}

bool WinHost::notify(const Notification& note) {
  // A balloon of the tray icon; a newer one takes the place of the last.
  run_on_ui([this, title = widen(note.title), body = widen(note.body), action = note.action] {
    Impl& m = *impl_;
    if (m.tray_icon == nullptr) {
      if (m.notification_listener != nullptr) {
        m.notification_listener->on_notification_failed("there is no tray icon");
      }
      return;
    }
    m.balloon_action = action;
    NOTIFYICONDATAW data = m.icon_data();
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_WARNING;
    wcsncpy(data.szInfoTitle, title.substr(0, std::size(data.szInfoTitle) - 1).c_str(),
            std::size(data.szInfoTitle) - 1);
    wcsncpy(data.szInfo, body.substr(0, std::size(data.szInfo) - 1).c_str(),
            std::size(data.szInfo) - 1);
    if (!m.shell_notify_icon(NIM_MODIFY, data) && m.notification_listener != nullptr) {
      m.notification_listener->on_notification_failed("the balloon could not be shown");
    }
  });
  return true;
}

void WinHost::remove_tray() {
  Impl& m = *impl_;
  if (m.tray_icon == nullptr) return;
  NOTIFYICONDATAW data = m.icon_data();
  m.shell_notify_icon(NIM_DELETE, data);
  DestroyIcon(m.tray_icon);
  m.tray_icon = nullptr;
  m.tray_handler = nullptr;
}

void WinHost::message_box(std::string_view title, std::string_view text, MessageLevel level) {
  UINT flags = MB_OK | MB_SETFOREGROUND | MB_TOPMOST;
  switch (level) {
    case MessageLevel::kInfo:
      flags |= MB_ICONINFORMATION;
      break;
    case MessageLevel::kWarning:
      flags |= MB_ICONWARNING;
      break;
    case MessageLevel::kError:
      flags |= MB_ICONERROR;
      break;
  }
  // The box's own modal loop keeps the UI thread's messages and tasks flowing.
  run_on_ui([title = widen(title), text = widen(text), flags] {
    MessageBoxW(nullptr, text.c_str(), title.c_str(), flags);
  });
}

void WinHost::ask(std::string_view title, std::string_view text, std::string_view,
                  std::function<void(bool)> answer) {
  // A message box's buttons cannot be renamed: Yes stands for the yes label.
  run_on_ui([title = widen(title), text = widen(text), answer = std::move(answer)] {
    const int pressed = MessageBoxW(nullptr, text.c_str(), title.c_str(),
                                    MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST);
    answer(pressed == IDYES);
  });
}

bool WinHost::ask_save_path(std::string_view title, std::string_view suggested_name,
                            SavePathAnswer chosen) {
  run_on_ui([title = widen(title), name = widen(suggested_name), chosen = std::move(chosen)] {
    chosen(save_dialog_path(title, name));
  });
  return true;
}

void WinHost::open_url(std::string_view url) {
  if (!is_external_link(url)) {
    std::cerr << "quillon: not opening " << url << ": only web and mail addresses are opened\n";
    return;
  }
  ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}
unsigned long WinHost::running_instance_process(const std::wstring& app_id) {
  const std::wstring cls = window_class(app_id);
  HWND running = FindWindowW(cls.c_str(), nullptr);
  if (running == nullptr) return 0;
  DWORD pid = 0;
  GetWindowThreadProcessId(running, &pid);
  return pid;
}

Status WinHost::set_launch_at_login(bool enabled) {
  return set_run_value(kRunKey, impl_->options.run_value_name, current_executable(), enabled);
}

void WinHost::request_exit(int code) {
  impl_->inbox.request_exit(code);
  if (HWND target = impl_->hwnd.load()) PostMessageW(target, kExitLoop, 0, 0);
}

Result<int> WinHost::run(const CommandRouter& commands, const SetupHook& setup) {
  Impl& m = *impl_;
  const std::wstring cls = window_class(m.options.app_id);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Impl::window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls.c_str();
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Error{"could not register the host window: " + system_message(GetLastError())};
  }
  // A hidden top-level window (not message-only, so that it hears TaskbarCreated and a second
  // launch can find it by its class).
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, cls.c_str(), L"Quillon", WS_POPUP, 0, 0, 0, 0,
                              nullptr, nullptr, wc.hInstance, &m);
  if (hwnd == nullptr) {
    m.inbox.close();
    return Error{"could not create the host window: " + system_message(GetLastError())};
  }
  m.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  m.window.set_owner(hwnd);

  // The page's address (with its token) exists before the set-up shows the window; no page can
  // call a command before the window opens with it.
  const Result<std::string> url = m.server.start(commands);
  if (!url) {
    m.inbox.close();
    DestroyWindow(hwnd);
    return url.error();
  }
  m.window.set_address(*url);
  m.hwnd = hwnd;

  if (Status status = run_setup_hook(setup); !status) {
    m.inbox.close();
    remove_tray();
    m.hwnd = nullptr;
    m.server.stop();
    DestroyWindow(hwnd);
    return status.error();
  }
  // What was queued before the window existed, and a quit asked for meanwhile.
  PostMessageW(hwnd, kRunTasks, 0, 0);
  if (m.inbox.exit_code()) PostMessageW(hwnd, kExitLoop, 0, 0);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }

  const int code = m.inbox.exit_code().value_or(0);
  m.inbox.close();
  // The icon is named by its window: removed before the window is let go.
  remove_tray();
  m.hwnd = nullptr;
  m.server.close_streams();
  m.pool.shutdown();
  m.server.stop();
  DestroyWindow(hwnd);
  return code;
}

}  // namespace quillon
