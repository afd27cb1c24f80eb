#pragma once

#include <string>

#include "shell/host.h"

namespace quillon {

// Shows `note` through the session's notification service (org.freedesktop.Notifications on
// the session bus), replacing the one shown earlier under the same id. Call on the GTK
// thread: the answer, which carries the id to replace next time, arrives on its main loop.
// Without a session bus or a notification service the note is dropped.
void show_desktop_notification(const std::string& app_name, const std::string& icon_path,
                               const Notification& note);

}  // namespace quillon
