/*
 * Gathers release, workflow run and package download data for GitHub repositories through the gh
 * runner and an HTTP client. list_repositories supplies the entries, and collect_repository turns
 * one entry into totals and a health record. Releases and manifest files may arrive prefetched, in
 * which case their requests are skipped; workflow runs are fetched each time. Only the listing
 * reports errors: elsewhere a failed request or an odd answer becomes an empty value, so one bad
 * source does not lose the rest of a repository's data.
 */
#include "quillon/repos.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "quillon/health.h"
#include "quillon/json_text.h"
#include "quillon/text.h"

namespace quillon {

namespace {

// Prints a separate object for each release, so the output of several pages can be read line by
// line. The member names are those add_release and release_from_line look up. In jq, add over an
// empty array gives null, so "// 0" makes a release without assets count as zero.
constexpr const char* kReleasesJq =
    ".[] | {tag: .tag_name, name: .name, publishedAt: .published_at, draft: .draft, "
    "prerelease: .prerelease, url: .html_url, assetCount: (.assets | length), downloads: "
    "([.assets[].download_count] | add // 0)}";
// Prints one array, unlike the release expression. The "?" swallows the error from iterating a
// null, so an answer without workflow_runs gives [].
constexpr const char* kRunsJq =
    "[.workflow_runs[:5][]? | {id, name, status, conclusion, branch: .head_branch, createdAt: "
    ".created_at, url: .html_url, event}]";

// Missing, null and non-text members all give nullopt. An empty string is returned as it is, so
// callers that treat blank as absent test for that themselves.
std::optional<std::string> member_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts; a missing member or the text "true" gives false.
bool member_flag(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::uint64_t> member_count(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return as_count(*it);
}

// Parses one document; gh's output is outside input, so any failure is just "no value".
std::optional<Json> parse_quietly(std::string_view text) {
  Result<Json> parsed = parse_generic_json(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// The tag comes in separately because add_release has already read it and made sure it is not
// empty.
ReleaseInfo release_from_line(const Json& line, std::string tag) {
  ReleaseInfo r;
  r.tag = std::move(tag);
  r.name = member_text(line, "name");
  if (r.name && r.name->empty()) r.name.reset();
  r.published_at = member_text(line, "publishedAt");
  r.draft = member_flag(line, "draft");
  r.prerelease = member_flag(line, "prerelease");
  r.url = member_text(line, "url");
  r.asset_count = member_count(line, "assetCount").value_or(0);
  r.downloads = member_count(line, "downloads").value_or(0);
  return r;
}

// The id is the one member a run cannot do without. Name and status are plain text in the record,
// not optionals, so they get placeholders, while the other members may stay absent.
std::optional<WorkflowRunInfo> run_from_element(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto id = member_count(element, "id");
  if (!id) return std::nullopt;
  WorkflowRunInfo run;
  run.id = *id;
  run.name = member_text(element, "name").value_or("workflow");
  run.status = member_text(element, "status").value_or("unknown");
  run.conclusion = member_text(element, "conclusion");
  // Folds an empty conclusion and the literal text "null" into the absent state, so that having no
  // conclusion has a single form.
  if (run.conclusion && (run.conclusion->empty() || *run.conclusion == "null")) {
    run.conclusion.reset();
  }
  run.branch = member_text(element, "branch");
  run.created_at = member_text(element, "createdAt");
  run.url = member_text(element, "url");
  run.event = member_text(element, "event");
  return run;
}

}  // namespace

// Accepts exactly one slash: "octo/my.repo" passes, while in "a/b/c" the second slash falls in the
// repository part, where it is not an allowed character.
bool is_repository_name(std::string_view name) {
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view owner = name.substr(0, slash);
  const std::string_view repo = name.substr(slash + 1);
  // Plain ASCII ranges, since std::isalnum depends on the locale and is undefined for negative
  // char values.
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  const bool owner_ok = !owner.empty() && std::all_of(owner.begin(), owner.end(),
                                                      [&](char c) { return alnum(c) || c == '-'; });
  // "." and ".." consist of allowed characters, so they must be ruled out by name; in a request
  // path they would be dot segments.
  const bool repo_ok = !repo.empty() && repo != "." && repo != ".." &&
                       std::all_of(repo.begin(), repo.end(), [&](char c) {
                         return alnum(c) || c == '-' || c == '.' || c == '_';
                       });
  return owner_ok && repo_ok;
}

Result<std::vector<RepoEntry>> list_repositories(GhRunner& gh, std::string_view visibility,
                                                 std::string_view owner) {
  std::vector<std::string> args = {"repo", "list"};
  // Without an owner argument, gh lists the repositories of the signed-in account.
  if (!owner.empty()) args.emplace_back(owner);
  // gh refuses "--visibility all"; leaving the flag out is how it lists every visibility.
  if (visibility != "all") {
    args.push_back("--visibility");
    // Any value other than "all" and "private" falls back to public.
    args.push_back(visibility == "private" ? "private" : "public");
  }
  // gh pages through the owner's repositories itself, a hundred a request, up to the limit.
  for (const char* a : {"--limit", kRepoListLimit, "--json",
                        "nameWithOwner,stargazerCount,updatedAt,isFork,isArchived"}) {
    args.push_back(a);
  }
  const Result<std::string> output = gh.run(args, 45);
  if (!output) return output.error();
  Result<Json> parsed = parse_generic_json(*output);
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return Error{"gh repo list did not return a JSON array"};
  std::vector<RepoEntry> repos;
  repos.reserve(parsed->size());
  for (const Json& element : *parsed) {
    // Each element yields an entry, even one that is not an object. Such an entry has an empty
    // name, which is_repository_name rejects.
    RepoEntry entry;
    if (element.is_object()) {
      entry.name = member_text(element, "nameWithOwner").value_or("");
      entry.stars = member_count(element, "stargazerCount").value_or(0);
      entry.fork = member_flag(element, "isFork");
      entry.archived = member_flag(element, "isArchived");
    }
    repos.push_back(std::move(entry));
  }
  return repos;
}

// Adds one release to a running summary. Call it in listing order, newest first, because the first
// tagged release becomes the latest one. Releases v2 with 10 downloads and then v1 with 5 give
// latest v2 and 15 downloads. A release without a tag is skipped entirely, downloads included.
void add_release(ReleaseSummary& summary, const Json& release) {
  if (!release.is_object()) return;
  std::optional<std::string> tag = member_text(release, "tag");
  if (!tag || tag->empty()) return;
  if (const auto downloads = member_count(release, "downloads")) {
    // Saturates rather than wrapping round to a small, plausible-looking figure.
    summary.downloads =
        summary.downloads > UINT64_MAX - *downloads ? UINT64_MAX : summary.downloads + *downloads;
  }
  if (!summary.latest) summary.latest = release_from_line(release, std::move(*tag));
}

ReleaseSummary fetch_releases(GhRunner& gh, std::string_view repo) {
  ReleaseSummary summary;
  const Result<std::string> output = gh.run(
      {"api", "repos/" + std::string(repo) + "/releases", "--paginate", "--jq", kReleasesJq}, 60);
  // A failed request gives the same empty summary as a repository without releases.
  if (!output) return summary;
  for (const std::string_view raw : split_lines(*output)) {
    // A line that does not parse is skipped, and the others still count.
    if (const std::optional<Json> line = parse_quietly(trim(raw))) add_release(summary, *line);
  }
  return summary;
}

// Keeps the order of gh's answer, which collect_repository relies on when it takes the front
// element as the latest run.
std::vector<WorkflowRunInfo> fetch_workflow_runs(GhRunner& gh, std::string_view repo) {
  std::vector<WorkflowRunInfo> runs;
  const Result<std::string> output = gh.run(
      {"api", "repos/" + std::string(repo) + "/actions/runs?per_page=5", "--jq", kRunsJq}, 45);
  if (!output) return runs;
  const std::string_view text = trim(*output);
  if (text.empty() || text == "null") return runs;
  const std::optional<Json> parsed = parse_quietly(text);
  if (!parsed || !parsed->is_array()) return runs;
  for (const Json& element : *parsed) {
    if (auto run = run_from_element(element)) runs.push_back(std::move(*run));
    if (runs.size() == 5) break;
  }
  return runs;
}

std::optional<std::string> fetch_repository_file(GhRunner& gh, std::string_view repo,
                                                 std::string_view path) {
  const Result<std::string> output = gh.run(
      {"api", "repos/" + std::string(repo) + "/contents/" + std::string(path), "--jq", ".content"},
      30);
  if (!output) return std::nullopt;
  // An empty file ends up as nullopt, the same as a missing one.
  const std::string_view content = strip_char(trim(*output), '"');
  if (content.empty()) return std::nullopt;
  std::string joined;
  joined.reserve(content.size());
  // GitHub wraps the base64 text in lines, so the line breaks are taken out before decoding.
  std::copy_if(content.begin(), content.end(), std::back_inserter(joined),
               [](char c) { return c != '\n'; });
  std::optional<std::string> bytes = decode_base64(joined);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Scans lines and does not parse TOML: the first non-empty value after a literal "name = " wins,
// whichever section it stands in. The line name = "my_tool" gives my_tool.
std::optional<std::string> manifest_name(std::string_view toml) {
  constexpr std::string_view kKey = "name = ";
  for (const std::string_view raw : split_lines(toml)) {
    const std::string_view line = trim(raw);
    // Trimming has already cut a bare "name = " to six characters, one short of the key, so it is
    // skipped here.
    if (line.empty() || line.front() == '[' || line.size() < kKey.size()) continue;
    if (line.substr(0, kKey.size()) != kKey) continue;
    const std::string_view value =
        strip_char(strip_char(trim(line.substr(kKey.size())), '"'), '\'');
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

namespace {

// The names from the three files' texts, as kManifestPaths.
PackageNames package_names_from(
    const std::array<std::optional<std::string>, kManifestPaths.size()>& files) {
  // The binding follows the order of kManifestPaths, so reordering the paths means reordering
  // these names.
  const auto& [package_json, pyproject, cargo] = files;
  PackageNames names;
  if (package_json) {
    if (const auto parsed = parse_quietly(*package_json); parsed && parsed->is_object()) {
      names.npm = member_text(*parsed, "name");
      if (names.npm && names.npm->empty()) names.npm.reset();
    }
  }
  if (pyproject) {
    names.pypi = manifest_name(*pyproject);
    // PyPI treats "_" and "-" in names as equal, so my_tool is looked up as my-tool.
    if (names.pypi) std::replace(names.pypi->begin(), names.pypi->end(), '_', '-');
  }
  if (cargo) names.crate = manifest_name(*cargo);
  return names;
}

}  // namespace

PackageNames detect_package_names(GhRunner& gh, std::string_view repo,
                                  const std::array<KnownFile, kManifestPaths.size()>& known) {
  std::array<std::optional<std::string>, kManifestPaths.size()> files;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A file marked known but without text is settled as absent and costs no request; only unknown
    // ones are fetched.
    files[i] = known[i].known ? known[i].text : fetch_repository_file(gh, repo, kManifestPaths[i]);
  }
  return package_names_from(files);
}

RepoResult collect_repository(GhRunner& gh, HttpClient& http, const RegistrySettings& registries,
                              const RepoEntry& entry, const RepoPrefetch& prefetched) {
  ReleaseSummary releases =
      prefetched.releases ? *prefetched.releases : fetch_releases(gh, entry.name);
  std::vector<WorkflowRunInfo> runs = fetch_workflow_runs(gh, entry.name);
  // Copied out here because runs is moved into the result below.
  const std::optional<WorkflowRunInfo> latest_run =
      runs.empty() ? std::nullopt : std::optional<WorkflowRunInfo>(runs.front());
  std::vector<RepoIssue> issues = evaluate_health(releases.latest, runs);
  const RegistryDownloads counts = fetch_registry_downloads(
      http, registries, detect_package_names(gh, entry.name, prefetched.manifests));

  RepoResult result;
  result.downloads = releases.downloads;
  result.totals = RepoTotals{entry.name, entry.stars, releases.downloads,
                             counts.npm, counts.pypi, counts.crate};
  // Moves the latest release, runs and issues away, so evaluate_health and other uses of them have
  // to come before this.
  result.health =
      RepoHealth{entry.name, entry.stars,     releases.downloads, std::move(releases.latest),
                 latest_run, std::move(runs), std::move(issues)};
  return result;
}

}  // namespace quillon
