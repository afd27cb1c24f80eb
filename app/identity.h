#pragma once

#include "quillon/version.h"

namespace quillon {

// Who the program is, chosen once: the identifier names the per-user application-data
// folder and is a valid D-Bus name for the desktop host's single-instance guard.
inline constexpr const char* kAppIdentifier = "dev.quillon.Quillon";
inline constexpr const char* kProductName = "Quillon";
inline constexpr const char* kAppVersion = kVersion;
inline constexpr const char* kProductDescription =
    "Local GitHub stars and release download analytics";

}  // namespace quillon
