#include "quillon/records.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(JsonTextTest, WrittenTextGoesOutAsItStandsWhereverItSits) {
  const std::string text = R"({"z":1,"a":[true,"\u00e9"]})";
  EXPECT_EQ(to_compact(json_text_value(text)), text);
  EXPECT_EQ(to_compact(Json{{"ok", true}, {"value", json_text_value(text)}}),
            R"({"ok":true,"value":)" + text + "}");
  EXPECT_EQ(to_compact(Json::array({1, json_text_value("[]"), "é"})), R"([1,[],"é"])");
  EXPECT_EQ(json_text_of(json_text_value(text)), text);
  EXPECT_EQ(json_text_of(Json(text)), std::nullopt);
  EXPECT_EQ(json_text_of(Json::binary({1, 2})), std::nullopt);
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonTextTest, NestingBeyondTheLimitIsAnErrorNamingIt) {
  EXPECT_TRUE(parse_json(nested_arrays(kMaxJsonDepth)));
  EXPECT_TRUE(parse_generic_json("{\"a\":" + nested_arrays(kMaxJsonDepth - 1) + "}"));
  std::string objects_200000;
  for (int i = 0; i < 200000; ++i) objects_200000 += "{\"a\":";
  const std::string too_deep[] = {nested_arrays(kMaxJsonDepth + 1),
                                  "{\"a\":" + nested_arrays(kMaxJsonDepth) + "}", objects_200000,
                                  nested_arrays(200000)};
  for (const auto& text : too_deep) {
    SCOPED_TRACE(text.size());
    const auto ordered = parse_json(text);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.message(), "nesting deeper than 128 levels");
    EXPECT_FALSE(parse_generic_json(text));
  }
}

TEST(RecordsTest, SnapshotRoundTripsInThePrettyForm) {
  Snapshot s;
  s.timestamp = -1;
  s.date = "2024-05-03";
  s.repos.push_back(RepoTotals{"octo/tool", 12, 340, 5, std::nullopt, std::nullopt});
  s.totals = Totals{12, 340};
  const std::string text = encode(s);
  EXPECT_EQ(text,
            "{\n"
            "  \"timestamp\": -1,\n"
            "  \"date\": \"2024-05-03\",\n"
            "  \"repos\": [\n"
            "    {\n"
            "      \"name\": \"octo/tool\",\n"
            "      \"stars\": 12,\n"
            "      \"downloads\": 340,\n"
            "      \"npmDownloads\": 5,\n"
            "      \"pypiDownloads\": null,\n"
            "      \"crateDownloads\": null\n"
            "    }\n"
            "  ],\n"
            "  \"totals\": {\n"
            "    \"stars\": 12,\n"
            "    \"downloads\": 340\n"
            "  }\n"
            "}");
  auto back = decode_snapshot(text);
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(*back, s);
}

TEST(RecordsTest, EmptyListsAndNonAsciiAreWrittenAsIs) {
  Snapshot s;
  s.date = "2024-05-03";
  EXPECT_NE(encode(s).find("\"repos\": [],"), std::string::npos);
  RepoTotals r{"émile/ツール", 1, 2, {}, {}, {}};
  EXPECT_NE(encode(r).find("\"name\": \"émile/ツール\""), std::string::npos);
}

TEST(RecordsTest, MissingOptionalMemberDecodesAbsentAndIsWrittenAsNull) {
  auto r =
      repo_totals_from_json(OrderedJson::parse(R"({"name": "a/b", "stars": 1, "downloads": 2})"));
  ASSERT_TRUE(r) << r.message();
  EXPECT_FALSE(r->npm_downloads.has_value());
  EXPECT_NE(encode(*r).find("\"npmDownloads\": null"), std::string::npos);
}

TEST(RecordsTest, StrictDecodingFailsTheWholeRecord) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"negative count",
       R"({"timestamp":1,"date":"2024-01-01","repos":[{"name":"a/b","stars":-1,"downloads":0}],"totals":{"stars":0,"downloads":0}})"},
      {"fractional count",
       R"({"timestamp":1,"date":"2024-01-01","repos":[{"name":"a/b","stars":1.5,"downloads":0}],"totals":{"stars":0,"downloads":0}})"},
      {"count with exponent",
       R"({"timestamp":1,"date":"2024-01-01","repos":[],"totals":{"stars":1e3,"downloads":0}})"},
      {"duplicate key",
       R"({"timestamp":1,"date":"2024-01-01","date":"2024-01-02","repos":[],"totals":{"stars":0,"downloads":0}})"},
      {"duplicate nested key",
       R"({"timestamp":1,"date":"2024-01-01","repos":[],"totals":{"stars":0,"stars":0,"downloads":0}})"},
      {"missing totals", R"({"timestamp":1,"date":"2024-01-01","repos":[]})"},
      {"date not a day",
       R"({"timestamp":1,"date":"soon","repos":[],"totals":{"stars":0,"downloads":0}})"},
      {"not json", R"({"timestamp":1,)"},
      {"not an object", R"([1,2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_snapshot(c.text));
  }
}

TEST(RecordsTest, UnknownKeysAreDroppedExceptInTimingEntries) {
  auto s = decode_snapshot(
      R"({"timestamp":1,"date":"2024-01-01","repos":[],"totals":{"stars":0,"downloads":0},"extra":true})");
  ASSERT_TRUE(s) << s.message();
  EXPECT_EQ(encode(*s).find("extra"), std::string::npos);

  auto t = timing_from_json(OrderedJson::parse(R"({"kind":"fetch","ms":5,"at":7,"repos":3})"));
  ASSERT_TRUE(t) << t.message();
  EXPECT_EQ(encode(*t), "{\n  \"kind\": \"fetch\",\n  \"ms\": 5,\n  \"at\": 7,\n  \"repos\": 3\n}");
}

TEST(RecordsTest, SettingsTakePerKeyDefaultsAndFailOnAWrongKind) {
  auto empty = decode_settings("{}");
  ASSERT_TRUE(empty) << empty.message();
  EXPECT_EQ(*empty, AppSettings{});
  EXPECT_EQ(empty->auto_fetch_hours, 24u);
  EXPECT_EQ(empty->layout, (Json{{"tableH", 140}}));
  EXPECT_EQ(empty->active_view, "analytics");
  EXPECT_EQ(empty->repo_visibility, "public");

  EXPECT_FALSE(decode_settings(R"({"autoFetchHours": "24"})"));
  EXPECT_FALSE(decode_settings(R"({"timings": [{"kind": "auth", "ms": -3, "at": 1}]})"));
  EXPECT_TRUE(decode_settings(R"({"lastFetchAt": null, "opacity": 0.8})"));
}

TEST(RecordsTest, HealthKeepsRowsVerbatimAndNestedRecordsStrict) {
  const char* text = R"({
    "fetchedAt": 5,
    "repos": [{"name": "a/b", "stars": 1, "downloads": 0, "latestRelease": null,
               "latestRun": {"id": 9, "name": "CI", "status": "completed", "conclusion": null},
               "recentRuns": [], "issues": [{"kind": "ci_failed", "severity": "error", "message": "m"}]}],
    "issues": [{"zeta": 1, "alpha": [true]}], "builds": [], "releases": []})";
  auto h = decode_health(text);
  ASSERT_TRUE(h) << h.message();
  ASSERT_EQ(h->repos.size(), 1u);
  ASSERT_TRUE(h->repos[0].latest_run.has_value());
  EXPECT_FALSE(h->repos[0].latest_run->conclusion.has_value());
  EXPECT_EQ(h->issues[0], (Json{{"alpha", {true}}, {"zeta", 1}}));
  auto again = decode_health(encode(*h));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *h);

  std::string broken = text;
  broken.replace(broken.find("\"severity\": \"error\", "), 21, "");
  EXPECT_FALSE(decode_health(broken));
}

}  // namespace
}  // namespace quillon
