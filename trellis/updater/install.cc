#include "trellis/updater/install.h"

namespace quillon {

ProcessRequest installer_command(std::string_view kind, std::string_view mode,
                                 const std::filesystem::path& installer) {
  ProcessRequest request;
  if (kind == "msi") {
    request.program = "msiexec.exe";
    request.args = {"/i", path_text(installer)};
    if (mode == "passive") {
      request.args.push_back("/passive");
    } else if (mode == "quiet") {
      request.args.push_back("/quiet");
    } else {
      request.args.push_back("/qb");
    }
    request.args.push_back("/promptrestart");
    return request;
  }
  // The program's own installers take /P for a progress-only run and /S for a silent one.
  request.program = installer;
  if (mode == "passive") {
    request.args = {"/P"};
  } else if (mode == "quiet") {
    request.args = {"/S"};
  }
  return request;
}

}  // namespace quillon
