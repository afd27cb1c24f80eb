/*
 * Turns the text of a release feed into a checked ReleaseManifest and picks from it the download
 * for one platform. Parsing stops at the first bad field and returns an error naming it, so a
 * manifest that comes back has a valid version and, for each download, a non-empty address and
 * signature. Platform entries and a top-level download go through the same reader and end up in
 * different fields, which the selection step then consults. The version parser and the comparison
 * belong together: the comparison counts on identifiers that the parser has accepted.
 */
#include "trellis/updater/manifest.h"

#include <charconv>

#include "quillon/dates.h"
#include "quillon/json_text.h"

namespace quillon {

namespace {

// A plain range test does not depend on the locale and is defined for negative char values too,
// unlike std::isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A numeric identifier: digits without a leading zero (0 itself is fine).
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // The all_digits test also refuses signs, spaces and empty text before any conversion starts.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value above the 64-bit range, such as 18446744073709551616, sets ec and is refused instead
  // of wrapping round.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty parts, so the result has one part more than there are separators: "1..2" gives "1",
// "" and "2", and empty text gives one empty part. The version parser needs this to notice missing
// identifiers. The parts are views into the given text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Refuses an empty part, which is how a trailing dash or a doubled dot in a version is caught:
// "1.0.0-" leaves one empty identifier.
bool valid_identifiers(const std::vector<std::string_view>& parts) {
  for (std::string_view part : parts) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
    }
  }
  return true;
}

// Two digits at `at` within `limit`.
bool two_digits(std::string_view s, std::size_t at, int limit) {
  // The length is tested first, so neither index can run past the end of the text.
  if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return false;
  return (s[at] - '0') * 10 + (s[at + 1] - '0') <= limit;
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// What a JSON value is, for messages.
std::string found_text(const OrderedJson& value) {
  if (value.is_string()) return in_quotes(value.get_ref<const std::string&>());
  return std::string(value.type_name());
}

// Gives null both for an absent key and for a JSON null, which makes the two equal for every
// caller. The pointer refers into the object and is valid only while that object lives unchanged.
const OrderedJson* member(const OrderedJson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// There are three outcomes: an error for a value of another type, an empty optional for a missing
// or null one, and otherwise the text, which may itself be empty.
Result<std::optional<std::string>> optional_text(const OrderedJson& object, const char* key) {
  const OrderedJson* value = member(object, key);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) {
    return Error{std::string("invalid value for `") + key + "`: expected a string, found " +
                 found_text(*value)};
  }
  return std::optional<std::string>(value->get<std::string>());
}

// Reads one download from a platform entry or from the manifest's root. The second argument only
// shapes the messages: with "platforms.linux-x86_64" a missing address is reported as
// `platforms.linux-x86_64.url`, with an empty one as plain `url`.
Result<ReleaseDownload> read_download(const OrderedJson& object, const std::string& where) {
  ReleaseDownload download;
  for (const char* key : {"url", "signature"}) {
    const OrderedJson* value = member(object, key);
    const std::string name = where.empty() ? key : where + "." + key;
    if (value == nullptr) return Error{"missing field `" + name + "`"};
    if (!value->is_string() || value->get_ref<const std::string&>().empty()) {
      return Error{"invalid value for `" + name + "`: expected a non-empty string, found " +
                   found_text(*value)};
    }
    (std::string_view(key) == "url" ? download.url : download.signature) =
        value->get<std::string>();
  }
  const std::string prefix = where.empty() ? "" : where + ".";
  if (const OrderedJson* kind = member(object, "kind"); kind != nullptr) {
    if (!kind->is_string() || kind->get_ref<const std::string&>().empty()) {
      return Error{"invalid value for `" + prefix + "kind`: expected a non-empty string, found " +
                   found_text(*kind)};
    }
    download.kind = kind->get<std::string>();
  }
  if (const OrderedJson* size = member(object, "size"); size != nullptr) {
    // Negative numbers and fractions are refused here. The message prints the number itself, since
    // found_text would give only the name of its type.
    if (!size->is_number_unsigned()) {
      return Error{"invalid value for `" + prefix + "size`: expected a whole number of bytes, " +
                   "found " + (size->is_number() ? size->dump() : found_text(*size))};
    }
    download.size = size->get<std::uint64_t>();
  }
  return download;
}

}  // namespace

// Takes the text apart from the back: build metadata, then pre-release, then the three numbers.
// For "1.2.0-rc.1+b-7" the build is "b-7", the pre-release identifiers are "rc" and "1", and
// "1.2.0" is left for the core.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part has to go first because it may contain a dash, which would otherwise be taken
  // for the start of the pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!valid_identifiers(split(build, '.'))) return std::nullopt;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    const std::vector<std::string_view> pre = split(text.substr(dash + 1), '.');
    if (!valid_identifiers(pre)) return std::nullopt;
    for (std::string_view id : pre) {
      // An all-digit identifier must also pass parse_number, so "1.0.0-01" is refused, as is a
      // number too big for 64 bits. Build identifiers are not held to this. compare_versions
      // relies on it when it reads the numbers again.
      if (all_digits(id) && !parse_number(id)) return std::nullopt;
      version.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  // The first differing number decides, so 1.10.0 follows 1.9.9 whatever comes after.
  for (const auto& [x, y] :
       {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release follows every pre-release of the same numbers.
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : a.pre_release.empty() ? 1 : -1;
  }
  // Compares only the positions both lists have; a difference in length counts only when all of
  // these are equal.
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    const bool x_number = all_digits(x);
    const bool y_number = all_digits(y);
    if (x_number && y_number) {
      // Both results are used unchecked, which holds for versions from parse_semantic_version.
      // Comparing as numbers puts "rc.2" before "rc.10", where text order would put it after.
      const auto nx = parse_number(x);
      const auto ny = parse_number(y);
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
    } else if (x_number != y_number) {
      return x_number ? -1 : 1;  // numeric identifiers precede alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the shorter list comes first: "1.0.0-rc" precedes
  // "1.0.0-rc.1".
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

bool is_rfc3339_date_time(std::string_view s) {
  // full-date "T" HH:MM:SS [.fraction] ("Z" / ("+" / "-") HH:MM)
  if (s.size() < 20 || !parse_day(s.substr(0, 10)) || (s[10] != 'T' && s[10] != 't')) {
    return false;
  }
  // The limit of 60 for seconds lets a leap second through.
  if (!two_digits(s, 11, 23) || s[13] != ':' || !two_digits(s, 14, 59) || s[16] != ':' ||
      !two_digits(s, 17, 60)) {
    return false;
  }
  // Index 19 exists because at least 20 characters were required above. In
  // "2024-05-01T12:30:00.5+02:00" it is the dot; the digits end at 21, which leaves "+02:00" as
  // the offset.
  std::size_t at = 19;
  if (s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && is_digit(s[at])) ++at;
    if (at == start) return false;
  }
  // The rest must be the offset and nothing more, so trailing text or a missing offset makes the
  // whole value invalid.
  const std::string_view offset = s.substr(at);
  if (offset == "Z" || offset == "z") return true;
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') &&
         two_digits(offset, 1, 23) && offset[3] == ':' && two_digits(offset, 4, 59);
}

Result<ReleaseManifest> parse_release_manifest(std::string_view body) {
  Result<OrderedJson> parsed = parse_json(body);
  if (!parsed) return Error{"the release manifest is not valid JSON: " + parsed.message()};
  const OrderedJson& root = *parsed;
  if (!root.is_object()) return Error{"the release manifest is not a JSON object"};

  ReleaseManifest manifest;
  const OrderedJson* version = member(root, "version");
  if (version == nullptr) return Error{"missing field `version`"};
  // The version is parsed only to check it; the manifest keeps the text as it was written.
  if (!version->is_string() || !parse_semantic_version(version->get_ref<const std::string&>())) {
    return Error{"invalid value for `version`: expected a semantic version, found " +
                 found_text(*version)};
  }
  manifest.version = version->get<std::string>();

  auto notes = optional_text(root, "notes");
  if (!notes) return notes.error();
  manifest.notes = std::move(*notes);

  // The page is handed to the user's browser, so only a web address is taken.
  auto page = optional_text(root, "page");
  if (!page) return page.error();
  if (*page && !(page->value().starts_with("https://") || page->value().starts_with("http://"))) {
    return Error{"invalid value for `page`: expected an http or https address, found \"" +
                 page->value() + "\""};
  }
  manifest.page = std::move(*page);

  if (const OrderedJson* date = member(root, "pub_date"); date != nullptr) {
    if (!date->is_string() || !is_rfc3339_date_time(date->get_ref<const std::string&>())) {
      return Error{"invalid value for `pub_date`: expected an RFC 3339 date and time, found " +
                   found_text(*date)};
    }
    manifest.pub_date = date->get<std::string>();
  }

  if (const OrderedJson* platforms = member(root, "platforms"); platforms != nullptr) {
    if (!platforms->is_object()) {
      return Error{"invalid value for `platforms`: expected an object, found " +
                   found_text(*platforms)};
    }
    // One bad entry fails the whole manifest, even when it is for a platform this program does not
    // run on.
    for (const auto& [target, entry] : platforms->items()) {
      const std::string where = "platforms." + target;
      if (!entry.is_object()) {
        return Error{"invalid value for `" + where + "`: expected an object, found " +
                     found_text(entry)};
      }
      auto download = read_download(entry, where);
      if (!download) return download.error();
      manifest.platforms.emplace(target, std::move(*download));
    }
  } else if (member(root, "url") != nullptr || member(root, "signature") != nullptr) {
    // Either field alone leads here, so that a manifest with only one of them gets an error naming
    // the other.
    auto download = read_download(root, "");
    if (!download) return download.error();
    manifest.single = std::move(*download);
  } else {
    return Error{"the release manifest has neither `platforms` nor `url` and `signature`"};
  }
  return manifest;
}

Result<ReleaseDownload> select_release_download(const ReleaseManifest& manifest,
                                                std::string_view target,
                                                std::string_view installer_kind) {
  // A top-level download carries no platform name, so it is returned for any target without a
  // check that it fits.
  if (manifest.single) return *manifest.single;
  std::string with_kind;
  // The more specific key is tried first: target "windows-x86_64" with kind "nsis" looks for
  // "windows-x86_64-nsis" before "windows-x86_64".
  if (!installer_kind.empty()) {
    with_kind = std::string(target) + "-" + std::string(installer_kind);
    if (const auto it = manifest.platforms.find(with_kind); it != manifest.platforms.end()) {
      return it->second;
    }
  }
  if (const auto it = manifest.platforms.find(std::string(target));
      it != manifest.platforms.end()) {
    return it->second;
  }
  std::string wanted = "`" + std::string(target) + "`";
  // The message lists both keys only when both were tried.
  if (!with_kind.empty()) wanted = "`" + with_kind + "` or " + wanted;
  return Error{"the release manifest has no entry for the platform " + wanted};
}

}  // namespace quillon
