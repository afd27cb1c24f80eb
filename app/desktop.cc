#include "desktop.h"

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>

#include "identity.h"
#include "quillon/heap.h"
#include "runtime.h"
#include "shell/embedded_files.h"
#include "shell/gtk/gtk_host.h"
#include "startup.h"
#include "trellis/updater/install.h"
#include "trellis/updater/update_trial.h"
#include "trellis/updater/updater.h"

namespace quillon {

// The program icon in its PNG sizes (icons/), built into the program.
std::span<const EmbeddedFile> app_icon_files();

namespace {

// The policy the page's document declares as well; the host sends it with every page file.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'";

}  // namespace

void attach_parent_console() {}

int run_desktop(const std::vector<std::string>& args, std::ostream& err) {
  limit_heap_arenas();
  const DesktopArgs parsed = parse_desktop_args(args);
  if (parsed.quit) {
    err << "quillon: --quit is only for the Windows installer\n";
    return 2;
  }
  UpdaterConfig updates = built_in_updater_config(std::string(kProductName));
  // An update on trial: its first start goes on; a second start without a confirmed first one
  // means the new version failed, so the previous one is put back and run instead.
  std::unique_ptr<TrialWatchdog> watchdog;
  if (!updates.executable.empty()) {
    const Result<LaunchTrialOutcome> trial =
        start_under_trial(updates.executable, updates.current_version);
    if (!trial) {
      err << "quillon: " << trial.message() << "\n";
    } else if (trial->what == LaunchUnderTrial::kRolledBack) {
      err << "quillon: " << kProductName << " " << trial->failed_version
          << " could not start and was replaced by " << trial->restored_version << "\n";
      const Status restarted = restart_process(updates.executable, args);
      err << "quillon: " << restarted.message() << "\n";
      return 1;
    } else if (trial->what == LaunchUnderTrial::kFirstStart) {
      // The previous version takes this process's place, hung or not: nothing of this one is
      // worth waiting for.
      watchdog = std::make_unique<TrialWatchdog>(
          updates.executable, updates.current_version, kTrialStartLimit,
          [&err, program = updates.executable, args](const Result<LaunchTrialOutcome>& outcome) {
            if (!outcome) {
              err << "quillon: " << outcome.message() << "\n";
              return;
            }
            err << "quillon: " << kProductName << " " << outcome->failed_version
                << " did not finish starting and was replaced by " << outcome->restored_version
                << "\n";
            const Status restarted = restart_process(program, args);
            err << "quillon: " << restarted.message() << "\n";
          });
    }
  }
  GtkHostOptions options;
  options.app_id = kAppIdentifier;
  options.app_data_dir = parsed.data_dir ? parsed.data_dir : xdg_app_data_dir();
  options.arguments = args;
  if (parsed.page_dir) options.page = PageFiles::from_folder(*parsed.page_dir);
  options.window.label = "main";
  options.window.title = kProductName;
  options.window.content_security_policy = kContentSecurityPolicy;
  for (const auto& icon : app_icon_files()) options.icon_pngs.push_back(icon.bytes);
  options.autostart.name = kProductName;
  options.autostart.comment = kProductDescription;
  options.autostart.icon = kAppIdentifier;

  GtkHost host(std::move(options));
  // Only the desktop window updates itself: a browser host may run beside it or on a server.
  return run_app(host, real_app_services(), err, std::move(updates));
}

}  // namespace quillon
