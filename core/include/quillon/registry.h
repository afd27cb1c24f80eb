#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/http_client.h"

namespace quillon {

// The package names a repository declares in its manifests; each may be absent.
struct PackageNames {
  std::optional<std::string> npm;
  std::optional<std::string> pypi;
  std::optional<std::string> crate;
  bool operator==(const PackageNames&) const = default;
};

// Download counts from the registries: npm over the last month, PyPI over its recent
// window, crates.io over all time. Absent when the name was absent or invalid, or the
// request or its answer failed.
struct RegistryDownloads {
  std::optional<std::uint64_t> npm;
  std::optional<std::uint64_t> pypi;
  std::optional<std::uint64_t> crate;
  bool operator==(const RegistryDownloads&) const = default;
};

// Where the registries are asked and how long a request may take. Tests point the base
// addresses at a loopback server.
struct RegistrySettings {
  std::string npm_base = "https://api.npmjs.org";
  std::string pypi_base = "https://pypistats.org";
  std::string crates_base = "https://crates.io";
  // crates.io asks every client to say who it is and where to find out more.
  std::string crates_user_agent = "quillon/1.0 (https://github.com/quillon-app/quillon)";
  std::chrono::milliseconds connect_timeout{30'000};
  // Bounds a server that accepts the connection and then stalls.
  std::chrono::milliseconds overall_timeout{60'000};
};

// Whether a name can be put into its registry's request path as it is: it is one the
// registry accepts and it cannot step out of the path it is put in (no "/", "?", "%",
// "." or ".." segment). npm: an optional "@scope/" and a name of URL-safe characters, at
// most 214 in all, neither part beginning with "." or "_"; PyPI and crates.io: letters,
// digits, "-", "_" and ".", beginning with a letter or digit (and for PyPI also ending
// with one).
bool is_valid_npm_name(std::string_view name);
bool is_valid_pypi_name(std::string_view name);
bool is_valid_crate_name(std::string_view name);

// Asks npm, then PyPI, then crates.io, each only for a valid name that is present. Never
// fails; blocks for up to three requests.
RegistryDownloads fetch_registry_downloads(HttpClient& http, const RegistrySettings& settings,
                                           const PackageNames& names);

}  // namespace quillon
