// The roaming application-data folder through the known-folder query.

// <windows.h> must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include "identity.h"
#include "runtime.h"

namespace quillon {

std::optional<std::filesystem::path> user_app_data_dir() {
  wchar_t* folder = nullptr;
  std::optional<std::filesystem::path> dir;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder)) &&
      folder != nullptr && *folder != L'\0') {
    dir = std::filesystem::path(folder) / kAppIdentifier;
  }
  CoTaskMemFree(folder);
  return dir;
}

}  // namespace quillon
