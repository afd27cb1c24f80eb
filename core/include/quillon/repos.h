#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/gh_runner.h"
#include "quillon/http_client.h"
#include "quillon/json_text.h"
#include "quillon/records.h"
#include "quillon/registry.h"
#include "quillon/result.h"

namespace quillon {

// One repository of the user's list.
struct RepoEntry {
  std::string name;  // owner/repository as GitHub reports it
  std::uint64_t stars = 0;
  bool fork = false;
  bool archived = false;
  bool operator==(const RepoEntry&) const = default;
};

// The release downloads of one repository: the sum over every tagged release, and the
// first tagged release GitHub lists.
struct ReleaseSummary {
  std::uint64_t downloads = 0;
  std::optional<ReleaseInfo> latest;
  bool operator==(const ReleaseSummary&) const = default;
};

// The manifests package names are read from, in the order they are asked for.
inline constexpr std::array<const char*, 3> kManifestPaths = {"package.json", "pyproject.toml",
                                                              "Cargo.toml"};

// One manifest as an earlier batched request read it.
struct KnownFile {
  bool known = false;               // false: the batch could not tell; ask for the file itself
  std::optional<std::string> text;  // nullopt: there is no such file (or no UTF-8 text)
  bool operator==(const KnownFile&) const = default;
};

// What a batched request already answered for one repository. Whatever it leaves unknown
// is asked for one request at a time, so that the figures are complete either way.
struct RepoPrefetch {
  std::optional<ReleaseSummary> releases;
  std::array<KnownFile, kManifestPaths.size()> manifests;  // as kManifestPaths
};

// Everything one repository contributes to a fetch.
struct RepoResult {
  RepoTotals totals;
  RepoHealth health;
  std::uint64_t downloads = 0;  // the release download sum, as in `totals`
};

// How many repositories one listing asks gh for: far past any real owner's count.
inline constexpr const char* kRepoListLimit = "100000";

// Lists the repositories of `owner` (the signed-in user when empty) in gh's order.
// `visibility` "public", "private" or "all"; any other text means "public". Fails with gh's
// message, the JSON reader's description, or when gh does not answer with an array. The
// owner must be a checked login: it goes to gh as an argument.
Result<std::vector<RepoEntry>> list_repositories(GhRunner& gh, std::string_view visibility,
                                                 std::string_view owner = {});

// Whether `name` has GitHub's owner/name form (letters, digits and "-" for the owner; also
// "." and "_" for the name, which is neither "." nor ".."). Only such names go into gh's
// API paths: a listed name is outside input.
bool is_repository_name(std::string_view name);

// The rest never fail: a failed request reads as no data for that repository.
ReleaseSummary fetch_releases(GhRunner& gh, std::string_view repo);
// At most the five newest runs, newest first.
std::vector<WorkflowRunInfo> fetch_workflow_runs(GhRunner& gh, std::string_view repo);
// The file's text; nullopt when it cannot be fetched or is not canonical base64 of UTF-8.
std::optional<std::string> fetch_repository_file(GhRunner& gh, std::string_view repo,
                                                 std::string_view path);
// Names from package.json, pyproject.toml (with "_" made "-") and Cargo.toml. Files that
// `known` already holds are not asked for again.
PackageNames detect_package_names(GhRunner& gh, std::string_view repo,
                                  const std::array<KnownFile, kManifestPaths.size()>& known = {});

// Adds one release to `summary`, given in the shape the release listing is read in:
// {tag, name, publishedAt, draft, prerelease, url, assetCount, downloads}. Untagged releases
// count for nothing; the first tagged one becomes the latest.
void add_release(ReleaseSummary& summary, const Json& release);

// The value of the first line of a TOML manifest that reads `name = value` exactly so
// (one space either side of "="), quotes taken off; no tables are tracked. nullopt when
// there is no such line with a value.
std::optional<std::string> manifest_name(std::string_view toml);

// Releases, runs, health items, package names and registry counts of one repository, one
// request after another; what `prefetched` holds is not asked for again. Never fails;
// missing pieces become absent or zero.
RepoResult collect_repository(GhRunner& gh, HttpClient& http, const RegistrySettings& registries,
                              const RepoEntry& entry, const RepoPrefetch& prefetched = {});

}  // namespace quillon
