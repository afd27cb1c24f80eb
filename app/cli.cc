#include "cli.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>

#include "fetch_verb.h"
#include "quillon/analytics.h"
#include "quillon/demo.h"
#include "quillon/gh_setup.h"
#include "quillon/json_text.h"
#include "quillon/settings.h"
#include "quillon/store.h"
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
    "       quillon [--data-dir DIR] schedule install [--every HOURS]\n"
    "       quillon schedule remove\n"
    "       quillon schedule status [--json]\n"
    "       quillon gh-status\n";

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

// A decimal integer becomes that number; anything else stays text.
Json range_value(const std::string& text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size()) return Json(n);
  return Json(text);
}

int dashboard(const std::filesystem::path& dir, const std::vector<std::string>& args,
              std::ostream& out, std::ostream& err, const Clock& clock) {
  Json range = 30;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--range" && i + 1 < args.size()) {
      range = range_value(args[++i]);
    } else {
      return usage(err, "unexpected argument to dashboard: " + args[i]);
    }
  }
  out << dashboard_text(dir, range, clock.now_ms(), JsonLayout::kPretty) << "\n";
  return 0;
}

int fail(std::ostream& err, const std::string& message) {
  err << "quillon: " << message << "\n";
  return 1;
}

// Writes or removes the sample portfolio and sets the settings' demo flag to match, as the
// page's own sample-data buttons do. A settings file that cannot be saved does not fail the
// verb: the sample is still recognised by its repository names.
int demo(const std::filesystem::path& dir, const std::vector<std::string>& args, std::ostream& out,
         std::ostream& err, const Clock& clock) {
  if (args.size() != 2) return usage(err, "demo needs one of: seed, clear");
  if (args[1] == "seed") {
    auto seeded = seed_demo_data(dir, clock);
    if (!seeded) return fail(err, seeded.message());
    (void)update_settings(dir, [](AppSettings& s) { s.demo_mode = true; });
    out << "Sample data written: " << seeded->snapshots << " snapshots, " << seeded->star_histories
        << " star histories\n";
    return 0;
  }
  if (args[1] == "clear") {
    if (auto cleared = clear_demo_data(dir); !cleared) return fail(err, cleared.message());
    (void)update_settings(dir, [](AppSettings& s) { s.demo_mode = false; });
    out << "Sample data removed\n";
    return 0;
  }
  return usage(err, "unknown demo command: " + args[1]);
}

int timings(const std::filesystem::path& dir, const std::vector<std::string>& args,
            std::ostream& out, std::ostream& err) {
  if (args.size() != 1) return usage(err, "unexpected argument to timings: " + args[1]);
  out << to_compact(timing_summary(dir)) << "\n";
  return 0;
}

// The GitHub CLI's state as the page's status badges see it; a missing or signed-out gh is
// part of the report, not a failure of the command.
int gh_status(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() > 1) return usage(err, "unexpected argument to gh-status: " + args[1]);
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
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--data-dir" || a == "--port" || a == "--page-dir") {
      if (i + 1 >= args.size()) return usage(err, a + " needs a value");
      const std::string& value = args[++i];
      if (a == "--data-dir") {
        options.data_dir = value;
      } else if (a == "--port") {
        options.port = value;
      } else {
        options.page_dir = value;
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
  const std::filesystem::path dir =
      options.data_dir ? *options.data_dir : resolve_data_dir(xdg_app_data_dir());
  const std::string& verb = options.rest.front();
  if (verb == "dashboard") return dashboard(dir, options.rest, out, err, clock);
  if (verb == "fetch") {
    AppServices services = real_app_services();
    const bool terminal = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
    return fetch_verb(dir, options.rest, out, err, terminal,
                      AppServices{services.gh, services.tools, services.http, services.registries,
                                  services.sleeper, clock});
  }
  if (verb == "demo") return demo(dir, options.rest, out, err, clock);
  if (verb == "timings") return timings(dir, options.rest, out, err);
  if (verb == "gh-status") return gh_status(options.rest, out, err);
  if (verb == "schedule") return schedule_verb(dir, options.rest, out, err, default_schedule_env());
  return usage(err, "unknown command: " + verb);
}

}  // namespace quillon
