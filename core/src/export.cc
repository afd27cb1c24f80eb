#include "quillon/export.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "quillon/dates.h"
#include "quillon/store.h"
#include "quillon/traffic.h"

namespace quillon {

namespace {

constexpr std::array<std::pair<ExportWhat, std::string_view>, 7> kWhatNames{{
    {ExportWhat::kSnapshots, "snapshots"},
    {ExportWhat::kStars, "stars"},
    {ExportWhat::kDownloads, "downloads"},
    {ExportWhat::kTraffic, "traffic"},
    {ExportWhat::kReferrers, "referrers"},
    {ExportWhat::kPaths, "paths"},
    {ExportWhat::kHealth, "health"},
}};

Json optional_cell(const std::optional<std::uint64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A member of a row the store keeps verbatim: its text, or an empty field for anything else.
Json text_cell(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? *it : Json(nullptr);
}

struct Span {
  std::string start;
  std::string end;
  bool holds(const std::string& day) const { return start <= day && day <= end; }
};

// The document and the days it is exported for. The document serves only the ranges the page
// offers and reads any other number as 30 days; for those the whole archive's document is
// taken and cut to the days asked for, which gives the same figures per day (a day's change
// is taken against the snapshot before it either way).
std::pair<Json, Span> document_for(const ExportDocument& document_of, const Json& range,
                                   std::int64_t now_ms) {
  Json doc = document_of(range);
  const Json& meta = doc.at("meta");
  Span span{meta.at("rangeStart").get<std::string>(), meta.at("rangeEnd").get<std::string>()};
  if (range.is_number_integer()) {
    if (const auto days = as_count(range); days && *days > 0) {
      const std::string wanted = days_ago(now_ms, static_cast<std::int64_t>(*days));
      if (wanted != span.start) {
        doc = document_of(Json("all"));
        span.start = wanted;
      }
    }
  }
  return {std::move(doc), std::move(span)};
}

// One row per day of a daily series and per repository: every repository that changed on some
// day of the series or is in the newest snapshot, so that each day lists the same names.
void daily_grid(const Json& series, const Json& repos, const Span& span, ExportTable& table) {
  std::set<std::string> names;
  for (const Json& row : repos) names.insert(row.at("name").get<std::string>());
  for (const Json& point : series) {
    for (const Json& share : point.at("repos")) names.insert(share.at("name").get<std::string>());
  }
  for (const Json& point : series) {
    const std::string date = point.at("date").get<std::string>();
    if (!span.holds(date)) continue;
    std::map<std::string, std::int64_t> deltas;
    for (const Json& share : point.at("repos")) {
      deltas[share.at("name").get<std::string>()] = share.at("delta").get<std::int64_t>();
    }
    for (const std::string& name : names) {
      const auto it = deltas.find(name);
      table.rows.push_back({date, name, it == deltas.end() ? 0 : it->second});
    }
  }
}

void snapshot_rows(const DashboardInputs& inputs, const Span& span, ExportTable& table) {
  std::vector<const Snapshot*> ordered;
  for (const Snapshot& s : inputs.snapshots) ordered.push_back(&s);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Snapshot* a, const Snapshot* b) { return a->date < b->date; });
  for (const Snapshot* s : ordered) {
    if (!span.holds(s->date)) continue;
    for (const RepoTotals& r : s->repos) {
      table.rows.push_back({s->date, r.name, r.stars, r.downloads, optional_cell(r.npm_downloads),
                            optional_cell(r.pypi_downloads), optional_cell(r.crate_downloads)});
    }
  }
}

template <class Entry>
void popular_rows(const DashboardInputs& inputs, const Span& span,
                  const std::vector<Entry> TrafficSnapshot::*list, std::string Entry::*name,
                  ExportTable& table) {
  for (const TrafficSnapshot& t : inputs.traffic) {
    if (!span.holds(t.date)) continue;
    for (const Entry& e : t.*list)
      table.rows.push_back({t.date, t.repo, e.*name, e.count, e.uniques});
  }
}

std::string cell_text(const Json& cell) {
  if (cell.is_string()) return csv_field(cell.get_ref<const std::string&>());
  if (cell.is_null()) return "";
  return to_compact(cell);
}

}  // namespace

std::optional<ExportWhat> export_what_from(std::string_view name) {
  for (const auto& [what, text] : kWhatNames) {
    if (text == name) return what;
  }
  return std::nullopt;
}

std::string_view export_what_name(ExportWhat what) {
  for (const auto& [w, text] : kWhatNames) {
    if (w == what) return text;
  }
  return "";
}

std::string export_what_names() {
  std::string out;
  for (const auto& [what, text] : kWhatNames) {
    if (!out.empty()) out += "|";
    out += text;
  }
  return out;
}

std::optional<ExportFormat> export_format_from(std::string_view name) {
  if (name == "csv") return ExportFormat::kCsv;
  if (name == "json") return ExportFormat::kJson;
  return std::nullopt;
}

ExportTable export_table(const DashboardInputs& inputs, const ExportDocument& document_of,
                         ExportWhat what, const Json& range, std::int64_t now_ms) {
  const auto [doc, span] = document_for(document_of, range, now_ms);
  ExportTable table;
  switch (what) {
    case ExportWhat::kSnapshots:
      table.columns = {"date",         "repository",    "stars",         "downloads",
                       "npmDownloads", "pypiDownloads", "crateDownloads"};
      snapshot_rows(inputs, span, table);
      break;
    case ExportWhat::kStars:
      table.columns = {"date", "repository", "newStars"};
      daily_grid(doc.at("series").at("starsDaily"), doc.at("repos"), span, table);
      break;
    case ExportWhat::kDownloads:
      table.columns = {"date", "repository", "newDownloads"};
      daily_grid(doc.at("series").at("downloadsDaily"), doc.at("repos"), span, table);
      break;
    case ExportWhat::kTraffic:
      table.columns = {"date", "repository", "views", "uniqueViews", "clones", "uniqueClones"};
      for (const TrafficSnapshot& t : inputs.traffic) {
        if (!span.holds(t.date)) continue;
        table.rows.push_back({t.date, t.repo, t.views, t.unique_views, t.clones, t.unique_clones});
      }
      break;
    case ExportWhat::kReferrers:
      table.columns = {"date", "repository", "referrer", "count", "uniques"};
      popular_rows(inputs, span, &TrafficSnapshot::referrers, &ReferrerEntry::referrer, table);
      break;
    case ExportWhat::kPaths:
      table.columns = {"date", "repository", "path", "count", "uniques"};
      popular_rows(inputs, span, &TrafficSnapshot::paths, &PathEntry::path, table);
      break;
    case ExportWhat::kHealth:
      table.columns = {"repository", "severity", "kind", "message"};
      for (const Json& issue : doc.at("health").at("issues")) {
        table.rows.push_back({text_cell(issue, "repo"), text_cell(issue, "severity"),
                              text_cell(issue, "kind"), text_cell(issue, "message")});
      }
      break;
  }
  return table;
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string to_csv(const ExportTable& table) {
  std::string out;
  auto record = [&out](const auto& cells, auto text_of) {
    bool first = true;
    for (const auto& cell : cells) {
      if (!first) out += ',';
      first = false;
      out += text_of(cell);
    }
    out += "\r\n";
  };
  record(table.columns, [](const std::string& name) { return csv_field(name); });
  for (const auto& row : table.rows) record(row, cell_text);
  return out;
}

std::string to_json_rows(const ExportTable& table) {
  OrderedJson rows = OrderedJson::array();
  for (const auto& row : table.rows) {
    OrderedJson object = OrderedJson::object();
    for (std::size_t i = 0; i < table.columns.size() && i < row.size(); ++i) {
      object[table.columns[i]] = OrderedJson(row[i]);
    }
    rows.push_back(std::move(object));
  }
  return to_pretty(rows);
}

std::string export_text(const ExportTable& table, ExportFormat format) {
  return format == ExportFormat::kCsv ? to_csv(table) : to_json_rows(table);
}

std::string export_file_name(ExportWhat what, ExportFormat format, const Json& range,
                             std::int64_t now_ms) {
  std::string span = "30d";
  if (range.is_string()) {
    span = "all";
  } else if (const auto days = as_count(range); days && range.is_number_integer()) {
    span = std::to_string(*days) + "d";
  }
  // The attention items are today's, whatever the range.
  const std::string stem = "quillon-" + std::string(export_what_name(what)) + "-" +
                           (what == ExportWhat::kHealth ? "" : span + "-");
  return stem + format_day(now_ms) + (format == ExportFormat::kCsv ? ".csv" : ".json");
}

std::string export_data_text(const std::filesystem::path& dir, ExportWhat what, const Json& range,
                             ExportFormat format, std::int64_t now_ms) {
  // Only the records the table lists besides the document: the traffic archive is by far the
  // most to read.
  DashboardInputs inputs;
  if (what == ExportWhat::kSnapshots) inputs.snapshots = load_snapshots(dir);
  if (what == ExportWhat::kTraffic || what == ExportWhat::kReferrers ||
      what == ExportWhat::kPaths) {
    inputs.traffic = load_traffic(dir);
  }
  // The dashboard's own document, whole, so that an export and the page never disagree;
  // written rather than served, so that no whole document stays kept in the store's index.
  auto document_of = [&](const Json& of_range) {
    std::ostringstream text;
    write_dashboard(dir, of_range, now_ms, JsonLayout::kCompact, text);
    auto doc = parse_generic_json(text.view());
    if (!doc)
      throw std::runtime_error("the dashboard document does not read back: " + doc.error().message);
    return std::move(doc).value();
  };
  return export_text(export_table(inputs, document_of, what, range, now_ms), format);
}

}  // namespace quillon
