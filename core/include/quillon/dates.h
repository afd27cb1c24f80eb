#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

inline constexpr std::int64_t kMsPerDay = 24LL * 60 * 60 * 1000;

// The UTC calendar day of an instant as a day number (days since 1970-01-01, as parse_day).
std::int64_t day_number_of(std::int64_t ms);

// The UTC calendar day of an instant, written "%Y-%m-%d".
std::string format_day(std::int64_t ms);

// The UTC day of (now − n × 24 h): "N days ago".
std::string days_ago(std::int64_t now_ms, std::int64_t n);

// Days since 1970-01-01 for a "%Y-%m-%d" text naming a real calendar day; nullopt otherwise.
std::optional<std::int64_t> parse_day(std::string_view text);

// The "%Y-%m-%d" text of a day number as returned by parse_day.
std::string day_text(std::int64_t day_number);

// The calendar day after a valid day text.
std::string next_day(std::string_view day);

}  // namespace quillon
