// A stand-in for Microsoft Edge in the Windows GUI smoke test, registered under App Paths in
// the test's wine prefix. Like Edge started with "--app=ADDRESS --user-data-dir=DIR", it loads
// ADDRESS and shows one top-level window until that window is closed. It writes its arguments,
// one per line, to DIR\fake-edge-args.txt, and titles its window "fake-edge STATUS" with the
// HTTP status of the page (or "fake-edge failed" when the page could not be loaded).
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillon/win_text.h"

namespace {

std::string option(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& arg : args) {
    if (arg.starts_with(name)) return arg.substr(name.size());
  }
  return {};
}

// Loads the page as a browser would: without the fragment, and never through a proxy (the
// test points the program's own requests at a closed proxy).
std::string load_page(const std::string& address) {
  const std::wstring url = quillon::widen(address);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = parts.dwUrlPathLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return "bad-address";
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.erase(std::min(path.find(L'#'), path.size()));
  if (path.empty()) path = L"/";

  std::string outcome = "failed";
  HINTERNET session = WinHttpOpen(L"fake-edge", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  HINTERNET connection = session ? WinHttpConnect(session, host.c_str(), parts.nPort, 0) : nullptr;
  HINTERNET request = connection
                          ? WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr,
                                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0)
                          : nullptr;
  if (request != nullptr &&
      WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                         0) &&
      WinHttpReceiveResponse(request, nullptr)) {
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    std::string body;
    char buffer[4096];
    DWORD read = 0;
    while (WinHttpReadData(request, buffer, sizeof buffer, &read) && read > 0) {
      body.append(buffer, read);
    }
    // The page itself, not an error text with a success status.
    outcome = status == 200 && body.find("<html") == std::string::npos ? "not-a-page"
                                                                       : std::to_string(status);
  }
  for (HINTERNET handle : {request, connection, session}) {
    if (handle != nullptr) WinHttpCloseHandle(handle);
  }
  return outcome;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  const std::vector<std::string> args = quillon::command_line_arguments();
  const std::filesystem::path profile = quillon::widen(option(args, "--user-data-dir="));
  if (!profile.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(profile, ec);
    std::ofstream log(profile / "fake-edge-args.txt", std::ios::binary | std::ios::trunc);
    for (const std::string& arg : args) log << arg << "\n";
  }
  const std::wstring title = quillon::widen("fake-edge " + load_page(option(args, "--app=")));

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = L"FakeEdgeWindow";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW, 40, 80, 480,
                              320, nullptr, nullptr, instance, nullptr);
  if (hwnd == nullptr) return 1;
  ShowWindow(hwnd, SW_SHOW);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
