#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "quillon/clock.h"

namespace quillon {

// The headless command line: `quillon [--data-dir DIR] VERB [OPTIONS]`. Writes the verb's
// output to `out` and problems to `err`; returns the process exit status (0 success,
// 1 the operation failed, 2 a usage error).
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Clock& clock = system_clock());

}  // namespace quillon
