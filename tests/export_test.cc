#include "quillon/export.h"

#include <gtest/gtest.h>

#include "dashboard_oracle.h"
#include "quillon/dates.h"
#include "support/test_support.h"

namespace quillon {
namespace {

using testing::day_ms;

const std::int64_t kNow = day_ms("2024-06-30", 15);
// A name that needs quoting in every table that names repositories.
const std::string kOdd = "octo/say \"hi\", all";

Snapshot snap(const std::string& date, std::vector<RepoTotals> repos) {
  Snapshot s;
  s.date = date;
  s.timestamp = day_ms(date, 10);
  for (const auto& r : repos) {
    s.totals.stars += r.stars;
    s.totals.downloads += r.downloads;
  }
  s.repos = std::move(repos);
  return s;
}

// The table of `inputs` with the document the oracle computes from them.
ExportTable table_of(const DashboardInputs& inputs, ExportWhat what, const Json& range) {
  return export_table(
      inputs, [&](const Json& r) { return compute_dashboard(inputs, r, kNow); }, what, range, kNow);
}

TrafficSnapshot traffic(const std::string& repo, const std::string& date, std::uint64_t views) {
  TrafficSnapshot t;
  t.repo = repo;
  t.date = date;
  t.timestamp = day_ms(date);
  t.views = views;
  t.unique_views = views / 2;
  t.clones = 1;
  t.unique_clones = 1;
  return t;
}

// Two repositories, one snapshot before a 7-day range and one inside it, traffic on both
// sides of the range's start, and one health item.
DashboardInputs fixture() {
  DashboardInputs in;
  in.snapshots.push_back(snap("2024-06-20", {RepoTotals{"octo/tool", 10, 100, 5, {}, {}},
                                             RepoTotals{kOdd, 1, 0, {}, {}, {}}}));
  in.snapshots.push_back(snap("2024-06-29", {RepoTotals{"octo/tool", 12, 130, 7, {}, 2},
                                             RepoTotals{kOdd, 4, 0, {}, {}, {}}}));
  in.traffic.push_back(traffic("octo/tool", "2024-06-22", 9));
  in.traffic.push_back(traffic(kOdd, "2024-06-28", 3));
  TrafficSnapshot newest = traffic("octo/tool", "2024-06-29", 5);
  newest.referrers = {ReferrerEntry{"news, \"daily\"", 4, 3}, ReferrerEntry{"github.com", 2, 1}};
  newest.paths = {PathEntry{"/octo/tool", 6, 2}};
  in.traffic.push_back(newest);
  for (const std::string& repo : {std::string("octo/tool"), kOdd}) {
    in.coverage[repo] = {DayRange{static_cast<std::int32_t>(*parse_day("2024-06-16")),
                                  static_cast<std::int32_t>(*parse_day("2024-06-29"))}};
  }
  HealthSnapshot health;
  health.fetched_at = day_ms("2024-06-29");
  health.issues.push_back(Json{{"repo", kOdd},
                               {"kind", "no_release"},
                               {"severity", "info"},
                               {"message", "No releases,\nnot \"yet\""}});
  in.health = health;
  return in;
}

TEST(CsvFieldTest, QuotesOnlyFieldsThatNeedIt) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {"plain text", "plain text"}, {"", ""},
      {"a,b", "\"a,b\""},           {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},           {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""}, {"naïve ☃", "naïve ☃"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(csv_field(c.text), c.field);
  }
}

// The JSON rows read back as CSV records: the same columns in the same order, the same cells.
std::string json_as_csv(const std::string& text, const std::vector<std::string>& columns) {
  const auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  if (!parsed || !parsed->is_array()) return "";
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) out += (i ? "," : "") + columns[i];
  out += "\r\n";
  for (const auto& row : *parsed) {
    std::vector<std::string> keys;
    std::string line;
    for (const auto& [key, value] : row.items()) {
      keys.push_back(key);
      if (!line.empty() || keys.size() > 1) line += ",";
      if (value.is_string()) {
        line += csv_field(value.get<std::string>());
      } else if (!value.is_null()) {
        line += value.dump();
      }
    }
    EXPECT_EQ(keys, columns);
    out += line + "\r\n";
  }
  return out;
}

TEST(ExportTableTest, EachTableInCsvAndJson) {
  const DashboardInputs inputs = fixture();
  const struct {
    ExportWhat what;
    const char* csv;
  } cases[] = {
      {ExportWhat::kSnapshots,
       "date,repository,stars,downloads,npmDownloads,pypiDownloads,crateDownloads\r\n"
       "2024-06-29,octo/tool,12,130,7,,2\r\n"
       "2024-06-29,\"octo/say \"\"hi\"\", all\",4,0,,,\r\n"},
      // The change against the snapshot before the range, then a day without one.
      {ExportWhat::kStars,
       "date,repository,newStars\r\n"
       "2024-06-29,\"octo/say \"\"hi\"\", all\",3\r\n"
       "2024-06-29,octo/tool,2\r\n"
       "2024-06-30,\"octo/say \"\"hi\"\", all\",0\r\n"
       "2024-06-30,octo/tool,0\r\n"},
      {ExportWhat::kDownloads,
       "date,repository,newDownloads\r\n"
       "2024-06-29,\"octo/say \"\"hi\"\", all\",0\r\n"
       "2024-06-29,octo/tool,30\r\n"
       "2024-06-30,\"octo/say \"\"hi\"\", all\",0\r\n"
       "2024-06-30,octo/tool,0\r\n"},
      {ExportWhat::kTraffic,
       "date,repository,views,uniqueViews,clones,uniqueClones\r\n"
       "2024-06-28,\"octo/say \"\"hi\"\", all\",3,1,1,1\r\n"
       "2024-06-29,octo/tool,5,2,1,1\r\n"},
      {ExportWhat::kReferrers,
       "date,repository,referrer,count,uniques\r\n"
       "2024-06-29,octo/tool,\"news, \"\"daily\"\"\",4,3\r\n"
       "2024-06-29,octo/tool,github.com,2,1\r\n"},
      {ExportWhat::kPaths,
       "date,repository,path,count,uniques\r\n"
       "2024-06-29,octo/tool,/octo/tool,6,2\r\n"},
      {ExportWhat::kHealth,
       "repository,severity,kind,message\r\n"
       "\"octo/say \"\"hi\"\", all\",info,no_release,\"No releases,\nnot \"\"yet\"\"\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(export_what_name(c.what)));
    const ExportTable table = table_of(inputs, c.what, Json(7));
    EXPECT_EQ(export_text(table, ExportFormat::kCsv), c.csv);
    EXPECT_EQ(json_as_csv(export_text(table, ExportFormat::kJson), table.columns), c.csv);
  }
}

TEST(ExportTableTest, RangesCoverTheirDaysOnly) {
  const DashboardInputs inputs = fixture();
  const struct {
    Json range;
    std::vector<std::string> traffic_days;
    std::vector<std::string> snapshot_days;
  } cases[] = {
      {Json(7), {"2024-06-28", "2024-06-29"}, {"2024-06-29", "2024-06-29"}},
      // Not one of the page's ranges: the days asked for, not the document's 30.
      {Json(2), {"2024-06-28", "2024-06-29"}, {"2024-06-29", "2024-06-29"}},
      {Json(1), {"2024-06-29"}, {"2024-06-29", "2024-06-29"}},
      {Json(14),
       {"2024-06-22", "2024-06-28", "2024-06-29"},
       {"2024-06-20", "2024-06-20", "2024-06-29", "2024-06-29"}},
      {Json("all"),
       {"2024-06-22", "2024-06-28", "2024-06-29"},
       {"2024-06-20", "2024-06-20", "2024-06-29", "2024-06-29"}},
  };
  auto days = [&](ExportWhat what, const Json& range) {
    std::vector<std::string> out;
    for (const auto& row : table_of(inputs, what, range).rows) {
      out.push_back(row.at(0).get<std::string>());
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.dump());
    EXPECT_EQ(days(ExportWhat::kTraffic, c.range), c.traffic_days);
    EXPECT_EQ(days(ExportWhat::kSnapshots, c.range), c.snapshot_days);
  }
  // A 14-day range starts at its own first day, with every day of the daily series.
  const auto stars = table_of(inputs, ExportWhat::kStars, Json(14));
  ASSERT_FALSE(stars.rows.empty());
  EXPECT_EQ(stars.rows.front().at(0), "2024-06-20");
  EXPECT_EQ(stars.rows.back().at(0), "2024-06-30");
  EXPECT_EQ(stars.rows.size(), 11u * 2);
}

TEST(ExportTableTest, NoDataGivesTheHeaderAlone) {
  for (const auto& [what, name] :
       {std::pair{ExportWhat::kStars, "stars"}, std::pair{ExportWhat::kHealth, "health"}}) {
    SCOPED_TRACE(name);
    const ExportTable table = table_of({}, what, Json("all"));
    EXPECT_TRUE(table.rows.empty());
    EXPECT_EQ(to_json_rows(table), "[]");
    EXPECT_EQ(to_csv(table).find("\r\n"), to_csv(table).size() - 2);
  }
}

TEST(ExportNamesTest, NamesRoundTripAndFileNamesSayWhatAndWhen) {
  for (const std::string name :
       {"snapshots", "stars", "downloads", "traffic", "referrers", "paths", "health"}) {
    const auto what = export_what_from(name);
    ASSERT_TRUE(what) << name;
    EXPECT_EQ(export_what_name(*what), name);
  }
  EXPECT_FALSE(export_what_from("Stars"));
  EXPECT_FALSE(export_format_from("xlsx"));
  EXPECT_EQ(export_file_name(ExportWhat::kTraffic, ExportFormat::kCsv, Json(7), kNow),
            "quillon-traffic-7d-2024-06-30.csv");
  EXPECT_EQ(export_file_name(ExportWhat::kHealth, ExportFormat::kJson, Json("all"), kNow),
            "quillon-health-2024-06-30.json");
}

}  // namespace
}  // namespace quillon
