#pragma once

#include <string_view>

namespace quillon {

// One file built into the program (cmake/QuillonEmbed.cmake). `path` is relative to the
// folder it was taken from, with "/" between segments.
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

}  // namespace quillon
