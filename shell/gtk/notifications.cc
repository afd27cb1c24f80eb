#include "shell/gtk/notifications.h"

#include <gio/gio.h>

#include <map>
#include <mutex>

namespace quillon {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Every map below is only touched on the GTK thread, except shown(), which is kept under a
// mutex for the replacement id.
std::mutex shown_mutex;
std::map<std::string, guint32>& shown() {
  static auto* ids = new std::map<std::string, guint32>();
  return *ids;
}

// The service's number of each shown note that has an action → that action.
std::map<guint32, std::string>& actions() {
  static auto* map = new std::map<guint32, std::string>();
  return *map;
}
NotificationListener* current_listener = nullptr;
bool subscribed = false;

struct Pending {
  std::string id;
  std::string action;
  NotificationListener* listener;
};

void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer) {
  guint32 number = 0;
  const gchar* key = nullptr;
  g_variant_get(parameters, "(u&s)", &number, &key);
  const auto it = actions().find(number);
  if (it == actions().end() || current_listener == nullptr) return;
  const std::string action = it->second;
  current_listener->on_notification_clicked(action);
}

void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer) {
  guint32 number = 0;
  guint32 reason = 0;
  g_variant_get(parameters, "(uu)", &number, &reason);
  actions().erase(number);
}

void subscribe(GDBusConnection* bus) {
  if (subscribed) return;
  subscribed = true;
  g_dbus_connection_signal_subscribe(bus, nullptr, kService, "ActionInvoked", kPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_action_invoked, nullptr, nullptr);
  g_dbus_connection_signal_subscribe(bus, nullptr, kService, "NotificationClosed", kPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_closed, nullptr, nullptr);
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (answer != nullptr) {
    guint32 number = 0;
    g_variant_get(answer, "(u)", &number);
    {
      std::lock_guard lock(shown_mutex);
      shown()[pending->id] = number;
    }
    if (!pending->action.empty()) actions()[number] = pending->action;
    g_variant_unref(answer);
  } else {
    // No notification service: the page and the tray say the same.
    if (pending->listener != nullptr) pending->listener->on_notification_failed(error->message);
    g_error_free(error);
  }
  delete pending;
}

}  // namespace

void show_desktop_notification(const std::string& app_name, const std::string& icon_path,
                               const Notification& note, NotificationListener* listener) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (listener != nullptr) listener->on_notification_failed(error->message);
    g_error_free(error);
    return;
  }
  current_listener = listener;
  subscribe(bus);
  guint32 replaces = 0;
  {
    std::lock_guard lock(shown_mutex);
    if (const auto it = shown().find(note.id); it != shown().end()) replaces = it->second;
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  GVariantBuilder action_list;
  g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
  if (!note.action.empty()) {
    // The default action is what a click on the notification's body invokes.
    g_variant_builder_add(&action_list, "s", "default");
    g_variant_builder_add(&action_list, "s", "Show");
  }
  GVariant* args = g_variant_new("(susssasa{sv}i)", app_name.c_str(), replaces, icon_path.c_str(),
                                 note.title.c_str(), note.body.c_str(), &action_list, &hints, -1);
  g_dbus_connection_call(bus, kService, kPath, kService, "Notify", args, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_notified,
                         new Pending{note.id, note.action, listener});
  g_object_unref(bus);
}

}  // namespace quillon
