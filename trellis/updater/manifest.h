#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/result.h"

namespace quillon {

// A semantic version (major.minor.patch, optional pre-release identifiers, optional build
// metadata, which plays no part in comparisons).
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
};

// Only the strict form: no leading "v", no leading zeros in numbers, no empty identifiers.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Negative, zero or positive as `a` precedes, equals or follows `b` in semantic-version
// precedence (a pre-release precedes its release; build metadata is ignored).
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// True for an RFC 3339 date and time ("2024-05-01T12:30:00Z", "…T12:30:00.5+02:00") naming
// a real calendar day and a valid time of day and offset.
bool is_rfc3339_date_time(std::string_view text);

// Where one platform's release lives: the download address and its signature (the whole
// minisign signature file, Base64-encoded), what the file is and how long.
struct ReleaseDownload {
  std::string url;
  std::string signature;
  // "executable" (the program itself), "deb", "nsis" or "msi"; empty when the entry does not
  // say, which no install method accepts.
  std::string kind;
  // The file's length in bytes, when the entry states it.
  std::optional<std::uint64_t> size;
};

// The release feed's manifest ("latest.json").
struct ReleaseManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // The release's web page (an http or https address).
  std::optional<std::string> page;
  // One entry per target key ("linux-x86_64", "windows-x86_64-nsis", …).
  std::map<std::string, ReleaseDownload> platforms;
  // A manifest for a single platform carries its download at the top level instead.
  std::optional<ReleaseDownload> single;
};

// Parses a manifest strictly: `version` a semantic version; `notes`, `pub_date` (RFC 3339) and
// `page` (an http or https address) optional texts; either `platforms` (an object of objects with
// texts `url` and `signature`, an optional non-empty text `kind` and an optional whole number
// `size`) or the same at the top level. Null counts as missing; unknown keys are ignored.
Result<ReleaseManifest> parse_release_manifest(std::string_view body);

// The download for `target` ("linux-x86_64"): the entry for the target followed by the
// installer kind of the running program when there is one ("windows-x86_64-nsis"), else the
// entry for the plain target, else the top-level download. An error names what is missing.
Result<ReleaseDownload> select_release_download(const ReleaseManifest& manifest,
                                                std::string_view target,
                                                std::string_view installer_kind);

}  // namespace quillon
