#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

struct ServeOptions {
  int port = 0;  // 0: any free port
  std::optional<std::filesystem::path> data_dir;
  // Serve the page from this folder instead of the copy built into the program.
  std::optional<std::filesystem::path> page_dir;
  std::vector<std::string> arguments;
};

// `quillon --serve`: runs the program with the browser host until the process is ended.
// Prints the address to open on `out` as soon as the server listens. Returns the exit status.
int run_serve(const ServeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace quillon
