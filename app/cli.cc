#include "cli.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>

#include "backup_verb.h"
#include "fetch.h"
#include "fetch_verb.h"
#include "quillon/analytics.h"
#include "quillon/demo.h"
#include "quillon/export.h"
#include "quillon/files.h"
#include "quillon/gh_setup.h"
#include "quillon/json_text.h"
#include "quillon/process.h"
#include "quillon/settings.h"
#include "quillon/store.h"
#include "quillon/version.h"
#include "runtime.h"
#include "schedule.h"
#include "serve.h"

namespace quillon {

namespace {

constexpr const char* kUsage =
    "usage: quillon [--data-dir DIR] --serve [--port N] [--page-dir DIR]   (port 0: any free one)\n"
    "       quillon [--data-dir DIR] dashboard [--range DAYS|all]\n"
    "       quillon [--data-dir DIR] fetch [--star-history]\n"
    "       quillon [--data-dir DIR] demo seed|clear\n"
    "       quillon [--data-dir DIR] timings\n"
    "       quillon [--data-dir DIR] export --what snapshots|stars|downloads|traffic|referrers|"
    "paths|health\n"
    "                                [--range DAYS|all] [--format csv|json] [--out FILE]\n"
    "       quillon [--data-dir DIR] schedule install [--every HOURS]\n"
    "       quillon schedule remove\n"
    "       quillon schedule status [--json]\n"
    "       quillon [--data-dir DIR] backup FILE\n"
    "       quillon [--data-dir DIR] restore FILE [--merge]\n"
    "       quillon gh-status\n"
    "       quillon --version\n";

struct Options {
  std::optional<std::filesystem::path> data_dir;
  bool serve = false;
  std::optional<std::string> port;
  std::optional<std::filesystem::path> page_dir;
  std::vector<std::string> rest;  // the verb and its own arguments
};

int usage(std::ostream& err, const std::string& problem) {
  err << "quillon: " << problem << "\n" << kUsage;
  return 2;
}

// "all", or a whole number of days from 1 up; nullopt for anything else, which the document
// would silently read as 30 days.
std::optional<Json> range_value(const std::string& text) {
  if (text == "all") return Json(text);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size() && n > 0) return Json(n);
  return std::nullopt;
}

int fail(std::ostream& err, const std::string& message) {
  err << "quillon: " << message << "\n";
  return 1;
}

// The reading verbs never create the data folder: a mistyped --data-dir would otherwise read
// as an empty portfolio.
bool data_folder_missing(const std::filesystem::path& dir, std::ostream& err) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return false;
  fail(err, "no data folder at " + path_text(dir) + "; run `quillon fetch` or `demo seed` first");
  return true;
}

int dashboard(const std::filesystem::path& dir, const std::vector<std::string>& args,
              std::ostream& out, std::ostream& err, const Clock& clock) {
  Json range = 30;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--range" && i + 1 < args.size()) {
      auto value = range_value(args[++i]);
      if (!value) {
        return usage(err, "--range needs a number of days from 1 up or all, not " + args[i]);
      }
      range = std::move(*value);
    } else {
      return usage(err, "unexpected argument to dashboard: " + args[i]);
    }
  }
  if (data_folder_missing(dir, err)) return 1;
  // Written as it is made: the whole document of a large portfolio is tens of megabytes.
  try {
    write_dashboard(dir, range, clock.now_ms(), JsonLayout::kPretty, out);
  } catch (const ClockOutOfRange& e) {
    return fail(err, e.what());  // refused before anything is written
  }
  out << "\n";
  return 0;
}

// Writes or removes the sample portfolio and sets the settings' demo flag to match, as the
// page's own sample-data buttons do. A seeded sample is marked as the command line's, so that
// the page keeps it until it is dismissed. A settings file that cannot be saved does not fail
// seeding (the sample is still recognised by its repository names); every failure of a
// clearing is reported and fails it.
int demo(const std::filesystem::path& dir, const std::vector<std::string>& args, std::ostream& out,
         std::ostream& err, const Clock& clock) {
  if (args.size() != 2) return usage(err, "demo needs one of: seed, clear");
  if (args[1] == "seed") {
    secure_data_dir(dir);
    auto seeded = seed_demo_data(dir, clock);
    if (!seeded) return fail(err, seeded.message());
    (void)update_settings(dir, [](AppSettings& s) { s.demo_mode = true; });
    (void)mark_demo_source(dir, kDemoSourceCli);
    out << "Sample data written: " << seeded->snapshots << " snapshots, " << seeded->star_histories
        << " star histories\n";
    return 0;
  }
  if (args[1] == "clear") {
    if (data_folder_missing(dir, err)) return 1;
    const Status cleared = clear_demo_data(dir);
    Status unflagged;
    if (load_settings(dir).demo_mode) {
      unflagged = update_settings(dir, [](AppSettings& s) { s.demo_mode = false; });
    }
    if (!cleared) err << "quillon: " << cleared.message() << "\n";
    if (!unflagged) err << "quillon: " << unflagged.message() << "\n";
    if (!cleared || !unflagged) return fail(err, "sample data not fully removed");
    out << "Sample data removed\n";
    return 0;
  }
  return usage(err, "unknown demo command: " + args[1]);
}

int timings(const std::filesystem::path& dir, const std::vector<std::string>& args,
            std::ostream& out, std::ostream& err) {
  if (args.size() != 1) return usage(err, "unexpected argument to timings: " + args[1]);
  if (data_folder_missing(dir, err)) return 1;
  out << to_compact(timing_summary(dir)) << "\n";
  return 0;
}

// One table of the archive as CSV or JSON, on standard output or into --out, which is replaced
// whole or not at all.
int export_verb(const std::filesystem::path& dir, const std::vector<std::string>& args,
                std::ostream& out, std::ostream& err, const Clock& clock) {
  std::optional<ExportWhat> what;
  Json range = 30;
  ExportFormat format = ExportFormat::kCsv;
  std::optional<std::filesystem::path> target;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a != "--what" && a != "--range" && a != "--format" && a != "--out") {
      return usage(err, "unexpected argument to export: " + a);
    }
    if (i + 1 >= args.size()) return usage(err, a + " needs a value");
    const std::string& value = args[++i];
    if (a == "--what") {
      what = export_what_from(value);
      if (!what) return usage(err, "--what needs one of " + export_what_names() + ", not " + value);
    } else if (a == "--range") {
      auto days = range_value(value);
      if (!days) return usage(err, "--range needs a number of days from 1 up or all, not " + value);
      range = std::move(*days);
    } else if (a == "--format") {
      const auto chosen = export_format_from(value);
      if (!chosen) return usage(err, "--format needs csv or json, not " + value);
      format = *chosen;
    } else {
      target = path_from_utf8(value);
    }
  }
  if (!what) return usage(err, "export needs --what " + export_what_names());
  if (data_folder_missing(dir, err)) return 1;
  std::string text;
  try {
    text = export_data_text(dir, *what, range, format, clock.now_ms());
  } catch (const ClockOutOfRange& e) {
    return fail(err, e.what());
  }
  if (!target) {
    out << text;
    if (format == ExportFormat::kJson) out << "\n";
    return 0;
  }
  const Status written = write_file_atomic(*target, text);
  if (!written) return fail(err, written.message());
  out << "Exported " << export_what_name(*what) << " to " << path_text(*target) << "\n";
  return 0;
}

// The GitHub CLI's state as the page's status badges see it; a missing or signed-out gh is
// part of the report, not a failure of the command.
int gh_status(const std::filesystem::path& dir, const std::vector<std::string>& args,
              std::ostream& out, std::ostream& err) {
  if (args.size() > 1) return usage(err, "unexpected argument to gh-status: " + args[1]);
  if (Status host = use_settings_host(dir, Json()); !host) {
    err << "quillon: " << host.message() << "\n";
    return 1;
  }
  out << to_pretty(to_json(check_gh_status())) << "\n";
  return 0;
}

int serve(const Options& options, const std::vector<std::string>& args, std::ostream& out,
          std::ostream& err) {
  ServeOptions request;
  request.data_dir = options.data_dir;
  request.page_dir = options.page_dir;
  request.arguments = args;
  if (options.port) {
    int port = 0;
    const std::string& text = *options.port;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // 0 lets the system choose a free port.
    if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
      return usage(err, "--port needs a port number from 0 to 65535, not " + text);
    }
    request.port = port;
  }
  for (const auto& extra : options.rest) {
    // The desktop switch means nothing here, but a launcher may pass it along.
    if (extra != "--start-minimised") return usage(err, "unexpected argument: " + extra);
  }
  return run_serve(request, out, err);
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Clock& clock) {
  // Needs no data folder and no display: what a package's installed program answers first.
  if (args.size() == 1 && args[0] == "--version") {
    out << "quillon " << kVersion << "\n";
    return 0;
  }
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--data-dir" || a == "--port" || a == "--page-dir") {
      if (i + 1 >= args.size()) return usage(err, a + " needs a value");
      const std::string& value = args[++i];
      // Arguments are UTF-8 (on Windows through the manifest's code page), so paths are
      // built from UTF-8 explicitly, never from the narrow code page.
      if (a == "--data-dir") {
        options.data_dir = path_from_utf8(value);
      } else if (a == "--port") {
        options.port = value;
      } else {
        options.page_dir = path_from_utf8(value);
      }
    } else if (a == "--serve") {
      options.serve = true;
    } else {
      options.rest.push_back(a);
    }
  }
  if (options.serve) return serve(options, args, out, err);
  if (options.port || options.page_dir) return usage(err, "--port and --page-dir go with --serve");
  if (options.rest.empty()) return usage(err, "no command given");
  // The same folder as the window program and --serve on every platform.
  const std::filesystem::path dir =
      options.data_dir ? *options.data_dir : resolve_data_dir(user_app_data_dir());
  const std::string& verb = options.rest.front();
  if (verb == "dashboard") return dashboard(dir, options.rest, out, err, clock);
  if (verb == "fetch") {
    secure_data_dir(dir);
    AppServices services = real_app_services();
    const bool terminal = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
    return fetch_verb(dir, options.rest, out, err, terminal,
                      AppServices{services.gh, services.tools, services.http, services.registries,
                                  services.sleeper, clock, services.direct_http});
  }
  if (verb == "demo") return demo(dir, options.rest, out, err, clock);
  if (verb == "timings") return timings(dir, options.rest, out, err);
  if (verb == "export") return export_verb(dir, options.rest, out, err, clock);
  if (verb == "gh-status") return gh_status(dir, options.rest, out, err);
  if (verb == "schedule") return schedule_verb(dir, options.rest, out, err, default_schedule_env());
  if (verb == "backup") return backup_verb(dir, options.rest, out, err, real_sleeper(), clock);
  if (verb == "restore") return restore_verb(dir, options.rest, out, err, real_sleeper());
  return usage(err, "unknown command: " + verb);
}

}  // namespace quillon
