#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/gh_runner.h"
#include "quillon/repos.h"

namespace quillon {

// Releases (with their assets' download counts) and manifest texts of many repositories
// through GitHub's GraphQL interface, one `gh api graphql` request per batch, in place of
// a paginated release listing and three file requests for each repository.
//
// The batch stays far inside GitHub's limit of 500,000 nodes per query: each repository
// asks for at most kBatchReleases releases of kBatchAssets assets each.
inline constexpr std::size_t kBatchSize = 20;
inline constexpr std::size_t kBatchReleases = 100;
inline constexpr std::size_t kBatchAssets = 100;
static_assert(kBatchSize * (1 + kBatchReleases * (1 + kBatchAssets) + kManifestPaths.size()) <
                  500'000 / 2,
              "a batch must stay well inside GitHub's node limit");

// The query for `count` repositories. Names travel only as the variables o{i} and n{i}
// (owner and repository name of the i-th one); the repository's answer is r{i}.
std::string batch_query(std::size_t count);

// Reads a batch answer: one RepoPrefetch per repository, in order. A repository the answer
// does not cover completely (more releases or assets than one page, a truncated file, a
// missing or malformed part) keeps that part unknown, so that it is asked for on its own.
std::vector<RepoPrefetch> read_batch_answer(std::string_view answer, std::size_t count);

// One RepoPrefetch per entry, in order: the whole list in batches of kBatchSize. Entries
// whose name is not owner/name, and those of a batch that failed, stay unknown. Never
// fails; blocks the caller for one gh request per batch.
std::vector<RepoPrefetch> prefetch_repositories(GhRunner& gh,
                                                const std::vector<RepoEntry>& entries);

}  // namespace quillon
