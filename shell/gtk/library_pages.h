#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quillon {

// Hands the resident pages of the read-only mappings of the libraries whose file path holds one
// of `fragments` back to the system: they stay mapped and are read in again when next used.
// Meant for the web engine's and the GL driver's libraries once the page is gone, whose pages
// would otherwise stay counted against the program while it waits in the tray. Returns how many
// mappings were handed back; 0 where the system cannot do it.
std::size_t release_library_pages(std::span<const std::string_view> fragments);

// True while a child of this process runs a program whose name starts with `prefix` (the
// web engine's page and network processes end a moment after their last view). Their pages of
// the libraries are the program's too: the system hands back none that another process maps.
bool child_process_running(std::string_view prefix);

}  // namespace quillon
