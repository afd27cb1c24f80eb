#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillon {

// Ends the run as a crash, which libFuzzer reports and saves the input of, when a property
// that the target checks does not hold. `detail` is printed as it stands.
inline void fuzz_require(bool holds, const char* what, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

}  // namespace quillon
