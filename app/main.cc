#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "desktop.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (quillon::is_desktop_launch(args)) return quillon::run_desktop(args, std::cerr);
  quillon::attach_parent_console();
  return quillon::run_cli(args, std::cout, std::cerr);
}
