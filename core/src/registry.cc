#include "quillon/registry.h"

#include <cstdint>

#include "quillon/json_text.h"

namespace quillon {

namespace {

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// One part of an npm name: characters that URL encoding leaves alone, not beginning with
// "." or "_" (so never a dot segment).
bool is_npm_part(std::string_view part) {
  if (part.empty() || part.front() == '.' || part.front() == '_') return false;
  for (char c : part) {
    if (!is_alnum(c) && std::string_view("-._~!*'()").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Letters, digits, "-", "_" and "."; beginning with a letter or digit, so never a dot
// segment.
bool is_plain_name(std::string_view name) {
  if (name.empty() || !is_alnum(name.front())) return false;
  for (char c : name) {
    if (!is_alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// The JSON answer of one GET, or nullopt for any failure (transport, status 400 or more,
// a body that is not JSON).
std::optional<Json> get_json(HttpClient& http, const RegistrySettings& settings, std::string url,
                             HttpHeaders headers) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.connect_timeout = settings.connect_timeout;
  request.overall_timeout = settings.overall_timeout;
  request.max_redirects = 5;
  const Result<HttpResponse> response = http.get(request);
  if (!response || response->status >= 400) return std::nullopt;
  Result<Json> body = parse_generic_json(response->body);
  if (!body) return std::nullopt;
  return std::move(body).value();
}

std::optional<std::uint64_t> npm_downloads(HttpClient& http, const RegistrySettings& settings,
                                           const std::string& name) {
  const auto body =
      get_json(http, settings, settings.npm_base + "/downloads/point/last-month/" + name,
               {{"Accept", "application/json"}});
  if (!body || !body->is_object() || !body->contains("downloads")) return std::nullopt;
  return as_count(body->at("downloads"));
}

std::optional<std::uint64_t> pypi_downloads(HttpClient& http, const RegistrySettings& settings,
                                            const std::string& name) {
  const auto body =
      get_json(http, settings, settings.pypi_base + "/api/packages/" + name + "/recent",
               {{"Accept", "application/json"}});
  if (!body || !body->is_object() || !body->contains("data")) return std::nullopt;
  const Json& data = body->at("data");
  if (!data.is_object()) return std::nullopt;
  std::uint64_t sum = 0;
  for (const auto& [key, value] : data.items()) {
    // Saturates rather than wrapping round to a small, plausible-looking figure.
    if (const auto n = as_count(value)) sum = sum > UINT64_MAX - *n ? UINT64_MAX : sum + *n;
  }
  // Only a positive sum is a figure: zeros mean the service has nothing for the package.
  if (sum == 0) return std::nullopt;
  return sum;
}

std::optional<std::uint64_t> crate_downloads(HttpClient& http, const RegistrySettings& settings,
                                             const std::string& name) {
  const auto body =
      get_json(http, settings, settings.crates_base + "/api/v1/crates/" + name,
               {{"Accept", "application/json"}, {"User-Agent", settings.crates_user_agent}});
  if (!body || !body->is_object() || !body->contains("crate")) return std::nullopt;
  const Json& crate = body->at("crate");
  if (!crate.is_object() || !crate.contains("downloads")) return std::nullopt;
  return as_count(crate.at("downloads"));
}

}  // namespace

bool is_valid_npm_name(std::string_view name) {
  if (name.empty() || name.size() > 214) return false;
  if (name.front() == '@') {
    const std::size_t slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    return is_npm_part(name.substr(1, slash - 1)) && is_npm_part(name.substr(slash + 1));
  }
  return is_npm_part(name);
}

// PyPI names also end with a letter or digit.
bool is_valid_pypi_name(std::string_view name) {
  return is_plain_name(name) && is_alnum(name.back());
}

bool is_valid_crate_name(std::string_view name) { return is_plain_name(name); }

RegistryDownloads fetch_registry_downloads(HttpClient& http, const RegistrySettings& settings,
                                           const PackageNames& names) {
  RegistryDownloads counts;
  if (names.npm && is_valid_npm_name(*names.npm)) {
    counts.npm = npm_downloads(http, settings, *names.npm);
  }
  if (names.pypi && is_valid_pypi_name(*names.pypi)) {
    counts.pypi = pypi_downloads(http, settings, *names.pypi);
  }
  if (names.crate && is_valid_crate_name(*names.crate)) {
    counts.crate = crate_downloads(http, settings, *names.crate);
  }
  return counts;
}

}  // namespace quillon
