#pragma once

#include <mutex>

namespace quillon::trellis_detail {

// The process-wide lock held around every read-modify-write of the settings file.
std::mutex& settings_file_lock();

}  // namespace quillon::trellis_detail
