#pragma once

#include <string>

#include "shell/host.h"

namespace quillon {

// Shows `note` through the session's notification service (org.freedesktop.Notifications on
// the session bus), replacing the one shown earlier under the same id. Call on the GTK
// thread: the answer, which carries the id to replace next time, arrives on its main loop.
// A note with an action offers the service's default action; when the user invokes it
// (ActionInvoked), `listener` hears of it on the GTK thread. Without a session bus or a
// notification service the note is dropped and `listener` told why. `listener` may be null
// and must otherwise outlive the main loop.
void show_desktop_notification(const std::string& app_name, const std::string& icon_path,
                               const Notification& note, NotificationListener* listener);

}  // namespace quillon
