#include "quillon/repos_batch.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quillon/json_text.h"
#include "quillon/text.h"

namespace quillon {

namespace {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> count_of(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr ? as_count(*value) : std::nullopt;
}

// The nodes of a connection, when it answered all of them in this one page.
const Json* complete_nodes(const Json* connection) {
  if (connection == nullptr) return nullptr;
  const Json* nodes = member(*connection, "nodes");
  const auto total = count_of(*connection, "totalCount");
  if (nodes == nullptr || !nodes->is_array() || !total || *total != nodes->size()) return nullptr;
  return nodes;
}

// One release node in the shape add_release reads, as the REST listing's expression prints
// it; nullopt when its assets did not all fit.
std::optional<Json> release_line(const Json& node) {
  const Json* assets = complete_nodes(member(node, "releaseAssets"));
  if (assets == nullptr) return std::nullopt;
  std::uint64_t downloads = 0;
  for (const Json& asset : *assets) {
    const auto count = count_of(asset, "downloadCount");
    if (!count) return std::nullopt;
    downloads = downloads > UINT64_MAX - *count ? UINT64_MAX : downloads + *count;
  }
  Json line = Json::object();
  const std::pair<const char*, const char*> renamed[] = {{"tag", "tagName"},
                                                         {"name", "name"},
                                                         {"publishedAt", "publishedAt"},
                                                         {"draft", "isDraft"},
                                                         {"prerelease", "isPrerelease"},
                                                         {"url", "url"}};
  for (const auto& [to, from] : renamed) {
    if (const Json* value = member(node, from)) line[to] = *value;
  }
  line["assetCount"] = assets->size();
  line["downloads"] = downloads;
  return line;
}

std::optional<ReleaseSummary> releases_of(const Json& repository) {
  const Json* nodes = complete_nodes(member(repository, "releases"));
  if (nodes == nullptr) return std::nullopt;
  ReleaseSummary summary;
  for (const Json& node : *nodes) {
    const std::optional<Json> line = release_line(node);
    if (!line) return std::nullopt;
    add_release(summary, *line);
  }
  return summary;
}

// A file's object: null when the path names nothing, {} when it is not a file (a folder,
// a submodule), a blob's text otherwise (null for binary content).
KnownFile file_of(const Json& repository, const char* alias) {
  const Json* object = member(repository, alias);
  if (object == nullptr) return {};
  if (object->is_null()) return KnownFile{true, std::nullopt};
  if (!object->is_object()) return {};
  const Json* truncated = member(*object, "isTruncated");
  if (truncated != nullptr && (!truncated->is_boolean() || truncated->get<bool>())) return {};
  const Json* text = member(*object, "text");
  if (text == nullptr || !text->is_string()) return KnownFile{true, std::nullopt};
  std::string value = text->get<std::string>();
  if (value.empty() || !is_valid_utf8(value)) return KnownFile{true, std::nullopt};
  return KnownFile{true, std::move(value)};
}

// The fields asked of each repository. Releases come newest first by creation, the order
// GitHub's release listing uses, so that the first tagged release is the same latest release
// either way. A file's object is a Blob only when the path names a file.
std::string repository_fields() {
  std::string fields =
      "fragment parts on Repository {\n  releases(first: " + std::to_string(kBatchReleases) +
      ", orderBy: {field: CREATED_AT, direction: DESC}) {\n"
      "    totalCount\n"
      "    nodes {\n"
      "      tagName name publishedAt isDraft isPrerelease url\n"
      "      releaseAssets(first: " +
      std::to_string(kBatchAssets) +
      ") { totalCount nodes { downloadCount } }\n"
      "    }\n"
      "  }\n";
  for (std::size_t f = 0; f < kManifestPaths.size(); ++f) {
    fields += "  m" + std::to_string(f) + ": object(expression: \"HEAD:" + kManifestPaths[f] +
              "\") { ... on Blob { text isTruncated } }\n";
  }
  return fields + "}\n";
}

}  // namespace

std::string batch_query(std::size_t count) {
  std::string query = "query(";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    query += (i ? ", $o" : "$o") + n + ": String!, $n" + n + ": String!";
  }
  query += ") {\n";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    query += "  r" + n + ": repository(owner: $o" + n + ", name: $n" + n + ") { ...parts }\n";
  }
  return query + "}\n" + repository_fields();
}

std::vector<RepoPrefetch> read_batch_answer(std::string_view answer, std::size_t count) {
  std::vector<RepoPrefetch> prefetched(count);
  Result<Json> parsed = parse_generic_json(answer);
  if (!parsed) return prefetched;
  const Json* data = member(*parsed, "data");
  if (data == nullptr) return prefetched;
  for (std::size_t i = 0; i < count; ++i) {
    const Json* repository = member(*data, ("r" + std::to_string(i)).c_str());
    if (repository == nullptr || !repository->is_object()) continue;
    prefetched[i].releases = releases_of(*repository);
    for (std::size_t f = 0; f < kManifestPaths.size(); ++f) {
      prefetched[i].manifests[f] = file_of(*repository, ("m" + std::to_string(f)).c_str());
    }
  }
  return prefetched;
}

std::vector<RepoPrefetch> prefetch_repositories(GhRunner& gh,
                                                const std::vector<RepoEntry>& entries) {
  std::vector<RepoPrefetch> prefetched(entries.size());
  // Indexes of the entries that may be asked for: a name is outside input.
  std::vector<std::size_t> askable;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (is_repository_name(entries[i].name)) askable.push_back(i);
  }
  for (std::size_t start = 0; start < askable.size(); start += kBatchSize) {
    const std::size_t count = std::min(kBatchSize, askable.size() - start);
    std::vector<std::string> args = {"api", "graphql", "-f", "query=" + batch_query(count)};
    for (std::size_t k = 0; k < count; ++k) {
      const std::string& name = entries[askable[start + k]].name;
      const std::size_t slash = name.find('/');
      args.push_back("-f");
      args.push_back("o" + std::to_string(k) + "=" + name.substr(0, slash));
      args.push_back("-f");
      args.push_back("n" + std::to_string(k) + "=" + name.substr(slash + 1));
    }
    // A failed batch (GitHub's errors included) leaves its repositories to the REST requests.
    const Result<std::string> answer = gh.run(args, 60);
    if (!answer) continue;
    std::vector<RepoPrefetch> batch = read_batch_answer(*answer, count);
    for (std::size_t k = 0; k < count; ++k) prefetched[askable[start + k]] = std::move(batch[k]);
  }
  return prefetched;
}

}  // namespace quillon
