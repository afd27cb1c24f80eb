#include "quillon/listing.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "quillon/text.h"

namespace quillon {

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

}  // namespace

bool is_github_login(std::string_view login) {
  if (login.empty() || login.size() > 39) return false;
  if (login.front() == '-' || login.back() == '-') return false;
  if (login.find("--") != std::string_view::npos) return false;
  return std::all_of(login.begin(), login.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

bool is_github_host(std::string_view host) {
  std::string_view name = host;
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    const std::string_view port = host.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || port.front() == '0' || error != std::errc{} ||
        end != port.data() + port.size() || value == 0 || value > 65535) {
      return false;
    }
  }
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_host_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Status apply_listing_settings(const Json& settings, ListingSettings& into) {
  if (!settings.is_object()) return {};
  ListingSettings next = into;
  if (const auto it = settings.find("owners"); it != settings.end() && it->is_array()) {
    next.owners.clear();
    for (const Json& owner : *it) {
      if (!owner.is_string() || !is_github_login(owner.get_ref<const std::string&>())) {
        return Error{"The owners setting holds " + owner.dump() + ", which is not a GitHub login"};
      }
      next.owners.push_back(owner.get<std::string>());
    }
  }
  if (const auto it = settings.find("includeForks"); it != settings.end() && it->is_boolean()) {
    next.include_forks = it->get<bool>();
  }
  if (const auto it = settings.find("includeArchived"); it != settings.end() && it->is_boolean()) {
    next.include_archived = it->get<bool>();
  }
  if (const auto it = settings.find("githubHost"); it != settings.end() && it->is_string()) {
    const std::string& host = it->get_ref<const std::string&>();
    if (!is_github_host(host)) {
      return Error{"The githubHost setting " + it->dump() + " is not a host name"};
    }
    next.github_host = host;
  }
  into = std::move(next);
  return {};
}

Result<std::vector<RepoEntry>> list_owned_repositories(GhRunner& gh,
                                                       const ListingSettings& settings,
                                                       std::string_view visibility) {
  // No owner stands for the signed-in user, as gh's own `repo list` without one.
  std::vector<std::string> owners = settings.owners;
  if (owners.empty()) owners.emplace_back();
  std::vector<RepoEntry> repos;
  // GitHub treats names without regard to case.
  std::set<std::string> seen;
  for (const std::string& owner : owners) {
    Result<std::vector<RepoEntry>> listed = list_repositories(gh, visibility, owner);
    if (!listed) {
      if (owner.empty()) return listed.error();
      return Error{"Listing the repositories of " + owner + ": " + listed.message()};
    }
    for (RepoEntry& entry : *listed) {
      if (entry.fork && !settings.include_forks) continue;
      if (entry.archived && !settings.include_archived) continue;
      // Nameless entries pass through: the caller reports them.
      if (!entry.name.empty() && !seen.insert(ascii_lower(entry.name)).second) continue;
      repos.push_back(std::move(entry));
    }
  }
  return repos;
}

}  // namespace quillon
