// The release feed's manifest and the version rules the updater decides by. The input is read
// as a manifest, and its lines as versions whose order must be a consistent one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "trellis/updater/manifest.h"

namespace {

using namespace quillon;

int sign(int v) { return (v > 0) - (v < 0); }

void check_manifest(std::string_view text) {
  const auto manifest = parse_release_manifest(text);
  if (!manifest) return;
  fuzz_require(parse_semantic_version(manifest->version).has_value(),
               "a manifest was taken with a version that does not parse", manifest->version);
  if (manifest->pub_date) {
    fuzz_require(is_rfc3339_date_time(*manifest->pub_date),
                 "a manifest was taken with a bad pub_date", *manifest->pub_date);
  }
  const auto chosen = select_release_download(*manifest, "linux-x86_64", "nsis");
  if (chosen) {
    fuzz_require(!chosen->url.empty() && !chosen->signature.empty(),
                 "a download was chosen without an address or a signature");
  } else {
    fuzz_require(!manifest->single, "a single-download manifest offered nothing");
  }
}

// Versions compare as a total order: reflexive, antisymmetric, transitive, blind to build
// metadata.
void check_versions(std::string_view text) {
  std::vector<SemanticVersion> versions;
  std::size_t start = 0;
  while (start <= text.size() && versions.size() < 3) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (auto v = parse_semantic_version(line)) {
      fuzz_require(compare_versions(*v, *v) == 0, "a version differs from itself", line);
      if (v->build.empty()) {
        const std::string with_build = std::string(line) + "+fuzz.1";
        const auto built = parse_semantic_version(with_build);
        fuzz_require(built && compare_versions(*built, *v) == 0,
                     "build metadata changed a version's place", with_build);
      }
      versions.push_back(std::move(*v));
    }
    start = end + 1;
  }
  for (const auto& a : versions) {
    for (const auto& b : versions) {
      fuzz_require(sign(compare_versions(a, b)) == -sign(compare_versions(b, a)),
                   "two versions are each before the other", text);
      for (const auto& c : versions) {
        if (compare_versions(a, b) <= 0 && compare_versions(b, c) <= 0) {
          fuzz_require(compare_versions(a, c) <= 0, "the version order is not transitive", text);
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_manifest(text);
  check_versions(text);
  (void)is_rfc3339_date_time(text);
  return 0;
}
