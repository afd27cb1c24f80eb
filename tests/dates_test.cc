#include "quillon/dates.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quillon {
namespace {

TEST(ParseDayTest, AcceptsOnlyCalendarDays) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"2024-02-29", true}, {"2023-02-29", false},  {"2024-13-01", false},
               {"2024-1-01", false}, {"2024-01-01x", false}, {"", false},
               {"1969-12-31", true}, {"2024-04-31", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_day(c.text).has_value(), c.ok);
  }
}

TEST(DaysTest, FormatsUtcDaysAndCountsBackInWholeDays) {
  EXPECT_EQ(format_day(0), "1970-01-01");
  EXPECT_EQ(format_day(-1), "1969-12-31");
  const std::int64_t just_after_midnight = testing::day_ms("2024-03-01", 0) + 1;
  EXPECT_EQ(format_day(just_after_midnight), "2024-03-01");
  EXPECT_EQ(days_ago(just_after_midnight, 1), "2024-02-29");
  EXPECT_EQ(days_ago(just_after_midnight, 30), "2024-01-31");
  EXPECT_EQ(next_day("2023-12-31"), "2024-01-01");
}

}  // namespace
}  // namespace quillon
