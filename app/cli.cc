#include "cli.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <ostream>

#include "quillon/analytics.h"
#include "quillon/gh_setup.h"
#include "quillon/json_text.h"
#include "quillon/store.h"

namespace quillon {

namespace {

constexpr const char* kUsage =
    "usage: quillon [--data-dir DIR] dashboard [--range DAYS|all]\n"
    "       quillon gh-status\n";

struct Options {
  std::optional<std::filesystem::path> data_dir;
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
  out << to_pretty(compute_dashboard(load_dashboard_inputs(dir), range, clock.now_ms())) << "\n";
  return 0;
}

// The GitHub CLI's state as the page's status badges see it; a missing or signed-out gh is
// part of the report, not a failure of the command.
int gh_status(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() > 1) return usage(err, "unexpected argument to gh-status: " + args[1]);
  out << to_pretty(to_json(check_gh_status())) << "\n";
  return 0;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Clock& clock) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data-dir") {
      if (i + 1 >= args.size()) return usage(err, "--data-dir needs a folder");
      options.data_dir = args[++i];
    } else {
      options.rest.push_back(args[i]);
    }
  }
  if (options.rest.empty()) return usage(err, "no command given");
  const std::filesystem::path dir = options.data_dir.value_or(core_data_dir());
  const std::string& verb = options.rest.front();
  if (verb == "dashboard") return dashboard(dir, options.rest, out, err, clock);
  if (verb == "gh-status") return gh_status(options.rest, out, err);
  return usage(err, "unknown command: " + verb);
}

}  // namespace quillon
