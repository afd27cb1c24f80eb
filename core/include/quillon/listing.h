#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillon/gh_runner.h"
#include "quillon/json_text.h"
#include "quillon/repos.h"
#include "quillon/result.h"

namespace quillon {

// Whose repositories a fetch lists, and on which GitHub host. Read from the settings keys
// owners, includeForks, includeArchived and githubHost.
struct ListingSettings {
  std::vector<std::string> owners;  // empty: the signed-in user alone
  bool include_forks = false;
  bool include_archived = true;
  std::string github_host = "github.com";
  bool operator==(const ListingSettings&) const = default;
};

// GitHub's login form: 1 to 39 letters, digits and single hyphens, no hyphen at either end.
bool is_github_login(std::string_view login);

// A host name (letters, digits, hyphens and dots, no label starting or ending with a hyphen)
// with an optional ":port" of 1 to 65535. Nothing else reaches gh's GH_HOST or --hostname.
bool is_github_host(std::string_view host);

// Applies the four keys that `settings` holds (an object; anything else changes nothing)
// onto `into`. A value of the wrong kind keeps what `into` had; a login or host that does
// not have its form is refused with a message naming it, and `into` is then unchanged.
Status apply_listing_settings(const Json& settings, ListingSettings& into);

// Every repository of the owners (the signed-in user when there are none) in the given
// visibility ("public", "private" or "all", as list_repositories), one `gh repo list` per
// owner, in owner order and gh's order within each owner. A repository met again (under
// another owner, or twice while gh pages) counts once, at its first place; forks and
// archived repositories are left out unless the settings include them. Fails with the
// first owner whose listing fails, naming it.
Result<std::vector<RepoEntry>> list_owned_repositories(GhRunner& gh,
                                                       const ListingSettings& settings,
                                                       std::string_view visibility);

}  // namespace quillon
