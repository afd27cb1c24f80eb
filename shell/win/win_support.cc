#include "shell/win/win_support.h"

#include <windows.h>

#include "quillon/process.h"
#include "quillon/win_text.h"

namespace quillon {

namespace fs = std::filesystem;

std::wstring run_command(const fs::path& program) { return L"\"" + program.wstring() + L"\""; }

Status set_run_value(const std::wstring& key, const std::wstring& name, const fs::path& program,
                     bool enabled) {
  HKEY handle = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &handle, nullptr);
  if (rc != ERROR_SUCCESS) return Error{"could not open the Run key: " + system_message(rc)};
  if (enabled) {
    const std::wstring command = run_command(program);
    rc = RegSetValueExW(handle, name.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(command.c_str()),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  } else {
    rc = RegDeleteValueW(handle, name.c_str());
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  RegCloseKey(handle);
  if (rc != ERROR_SUCCESS) return Error{"could not change the Run value: " + system_message(rc)};
  return {};
}

std::optional<std::wstring> read_run_value(const std::wstring& key, const std::wstring& name) {
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr,
                   value.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

fs::path current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<fs::path> find_edge() {
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    DWORD size = 0;
    if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
      continue;
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) !=
        ERROR_SUCCESS) {
      continue;
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
    // Some installers write the path in quotes.
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
      value = value.substr(1, value.size() - 2);
    }
    std::error_code ec;
    if (!value.empty() && fs::is_regular_file(fs::path(value), ec)) return fs::path(value);
  }
  return std::nullopt;
}

std::vector<std::string> edge_app_arguments(std::string_view url, const fs::path& profile_dir) {
  return {"--app=" + std::string(url), "--user-data-dir=" + path_text(profile_dir),
          "--window-size=1120,860", "--no-first-run", "--no-default-browser-check"};
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(std::wstring_view name, bool* first) {
  const std::wstring full = L"Local\\" + std::wstring(name) + L".instance";
  HANDLE handle = CreateMutexW(nullptr, TRUE, full.c_str());
  *first = handle != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<SingleInstance>(new SingleInstance(handle));
}

SingleInstance::~SingleInstance() { CloseHandle(handle_); }

std::string pack_arguments(const std::vector<std::string>& args) {
  std::string packed;
  for (const auto& a : args) {
    packed += a;
    packed += '\0';
  }
  return packed;
}

std::vector<std::string> unpack_arguments(std::string_view packed) {
  std::vector<std::string> args;
  while (!packed.empty()) {
    const std::size_t end = packed.find('\0');
    args.emplace_back(packed.substr(0, end));
    if (end == std::string_view::npos) break;
    packed.remove_prefix(end + 1);
  }
  return args;
}

}  // namespace quillon
