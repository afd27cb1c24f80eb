#pragma once

// Windows only: what the process runner uses to start children, for hosts that start a
// program themselves and keep its process handle.
#include <string>

#include "quillon/process.h"

namespace quillon {

// The command line that hands `request`'s program and arguments to the child exactly as
// given, quoted for the C runtime's parser.
std::wstring windows_command_line(const ProcessRequest& request);

}  // namespace quillon
