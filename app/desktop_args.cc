#include "desktop.h"
#include "quillon/files.h"

namespace quillon {

DesktopArgs parse_desktop_args(const std::vector<std::string>& args) {
  DesktopArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "--data-dir" || a == "--page-dir") && i + 1 < args.size()) {
      // The arguments are UTF-8 (on Windows through the manifest's code page).
      (a == "--data-dir" ? parsed.data_dir : parsed.page_dir) = path_from_utf8(args[++i]);
    } else if (a == "--quit") {
      parsed.quit = true;
    } else if (a != "--start-minimised") {
      parsed.ok = false;
    }
  }
  return parsed;
}

bool is_desktop_launch(const std::vector<std::string>& args) { return parse_desktop_args(args).ok; }

}  // namespace quillon
