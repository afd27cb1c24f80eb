#pragma once

#include "quillon/json_text.h"
#include "trellis/trellis.h"

namespace quillon {

// The application's defaults map: the content of a new settings file, keys in this order.
OrderedJson app_default_settings();

// What the program hands to the tray library at set-up.
TrellisConfig app_shell_config();

}  // namespace quillon
