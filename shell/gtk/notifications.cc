#include "shell/gtk/notifications.h"

#include <gio/gio.h>

#include <map>
#include <mutex>

namespace quillon {

namespace {

// The service's number of the last notification shown under each of our ids.
std::mutex shown_mutex;
std::map<std::string, guint32>& shown() {
  static auto* ids = new std::map<std::string, guint32>();
  return *ids;
}

struct Pending {
  std::string id;
};

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer != nullptr) {
    guint32 number = 0;
    g_variant_get(answer, "(u)", &number);
    std::lock_guard lock(shown_mutex);
    shown()[pending->id] = number;
    g_variant_unref(answer);
  } else {
    g_error_free(error);  // no notification service: the page and the tray say the same
  }
  delete pending;
}

}  // namespace

void show_desktop_notification(const std::string& app_name, const std::string& icon_path,
                               const Notification& note) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return;
  }
  guint32 replaces = 0;
  {
    std::lock_guard lock(shown_mutex);
    if (const auto it = shown().find(note.id); it != shown().end()) replaces = it->second;
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name.c_str(), replaces, icon_path.c_str(),
                                 note.title.c_str(), note.body.c_str(), nullptr, &hints, -1);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_notified, new Pending{note.id});
  g_object_unref(bus);
}

}  // namespace quillon
