#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/analytics.h"
#include "quillon/json_text.h"

namespace quillon {

// The tables a user can take away to a spreadsheet, one per kind of stored data.
enum class ExportWhat { kSnapshots, kStars, kDownloads, kTraffic, kReferrers, kPaths, kHealth };
enum class ExportFormat { kCsv, kJson };

// "snapshots", "stars", … as the command line and the page name them; nullopt for any other.
std::optional<ExportWhat> export_what_from(std::string_view name);
std::string_view export_what_name(ExportWhat what);
std::optional<ExportFormat> export_format_from(std::string_view name);
// The names export_what_from accepts, joined by "|", for usage texts.
std::string export_what_names();

// A header and rows of cells. A cell is a string, an integer or null (an empty field).
struct ExportTable {
  std::vector<std::string> columns;
  std::vector<std::vector<Json>> rows;
};

// The whole dashboard document of a range (dashboard_text's, as JSON) for export_table.
using ExportDocument = std::function<Json(const Json& range)>;

// The rows of `what` for `range` (a number of days from 1 up, or "all"), taken from the
// dashboard document (`document_of`) and from the records of `inputs` that the table lists:
// snapshots for `snapshots`, traffic for `traffic`, `referrers` and `paths`.
// Dated tables hold the days from the range's first day to today (UTC), oldest first, one row
// per day and repository:
//   snapshots  each stored day's figures per repository
//   stars      new stars per day and repository (a day without change counts 0)
//   downloads  new downloads per day and repository, the same way
//   traffic    views and clones per day and repository
//   referrers  the referrers and paths GitHub reported with a repository's day (its 14 days
//   paths        up to that day)
// health lists the current attention items, one per row. A whole number of days other than
// those the dashboard offers is honoured as given (cut from the document of "all"). Reads
// nothing but through `document_of`.
ExportTable export_table(const DashboardInputs& inputs, const ExportDocument& document_of,
                         ExportWhat what, const Json& range, std::int64_t now_ms);

// One CSV field: as it is, or in double quotes (inner quotes doubled) when it holds a comma,
// a quote, CR or LF.
std::string csv_field(std::string_view text);
// The table as CSV: the header, then one record per row, every record ended by CRLF.
std::string to_csv(const ExportTable& table);
// The table as a JSON array of objects, one per row, members in column order (pretty form).
std::string to_json_rows(const ExportTable& table);
std::string export_text(const ExportTable& table, ExportFormat format);

// The name a saved export is offered under: "quillon-stars-30d-2026-12-14.csv" (health, which
// has no range: "quillon-health-2026-12-14.csv").
std::string export_file_name(ExportWhat what, ExportFormat format, const Json& range,
                             std::int64_t now_ms);

// export_text of export_table over the data directory's files (read through the store), with
// the document that dashboard_text serves. Throws ClockOutOfRange as dashboard_text does.
std::string export_data_text(const std::filesystem::path& dir, ExportWhat what, const Json& range,
                             ExportFormat format, std::int64_t now_ms);

}  // namespace quillon
