// The release settings, fixed when the program is built (see trellis/CMakeLists.txt).
#include <system_error>

#include "quillon/version.h"
#include "trellis/updater/updater.h"

#ifndef QUILLON_UPDATE_FEED
#error "QUILLON_UPDATE_FEED must name the release manifest's address"
#endif
#ifndef QUILLON_UPDATE_PUBKEY
#error "QUILLON_UPDATE_PUBKEY must hold the Base64 of the minisign public-key file"
#endif
#ifndef QUILLON_INSTALLER_KIND
#define QUILLON_INSTALLER_KIND ""
#endif

namespace quillon {

// The name is settled by the compiler's target, not by the machine the program runs on: an x86_64
// build running under emulation on another processor still asks for x86_64. The result has the
// form of the manifest's platform keys, to which select_release_download may add the installer
// kind.
std::string build_target() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "-aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return os + "-i686";
#elif defined(__arm__)
  return os + "-armv7";
#else
  return os + "-unknown";
#endif
}

// Gathers what was fixed at build time; only the application name comes from the caller.
UpdaterConfig built_in_updater_config(std::string app_name) {
  UpdaterConfig config;
  config.app_name = std::move(app_name);
  config.current_version = QUILLON_VERSION;
  config.endpoint = QUILLON_UPDATE_FEED;
  config.pubkey = QUILLON_UPDATE_PUBKEY;
  config.target = build_target();
  config.installer_kind = QUILLON_INSTALLER_KIND;
#if defined(QUILLON_RELEASE_BUILD)
  config.release_build = true;
#endif
#if defined(_WIN32)
  config.install_method = InstallMethod::kRunInstaller;
#else
  // This method goes with the functions that stage a file beside the program and rename it into
  // place.
  config.install_method = InstallMethod::kReplaceExecutable;
  std::error_code ec;
  // Taken now, before an update could replace the file that the link names.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the executable keeps its default and no error is reported here.
  if (!ec) config.executable = self;
#endif
  return config;
}

}  // namespace quillon
