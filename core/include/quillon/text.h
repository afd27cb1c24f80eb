#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// `s` without ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) at either end.
std::string_view trim(std::string_view s);

// `s` without any of `c` at either end.
std::string_view strip_char(std::string_view s, char c);

// True when `s` is well-formed UTF-8: shortest forms only, no surrogates, nothing above
// U+10FFFF.
bool is_valid_utf8(std::string_view s);

// `bytes` as UTF-8 text: every ill-formed sequence (each maximal invalid subpart) becomes
// U+FFFD, everything valid is kept as it is.
std::string utf8_lossy(std::string_view bytes);

// `s` with A–Z turned into a–z; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// The lines of `s`, split at line feeds, each without a trailing carriage return. A final
// line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view s);

// Standard base64 (A–Z, a–z, 0–9, "+", "/") in canonical form only: "=" padding to a whole
// group, no other characters (white space included), unused bits zero. nullopt otherwise.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace quillon
