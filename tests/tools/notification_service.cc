// A stand-in for the desktop's notification service (org.freedesktop.Notifications) on the
// session bus, for the desktop smoke test. Every Notify call is appended to the file named by
// its only argument as one line: "<id>\t<summary>\t<body with \n as \\n>\t<actions,
// comma-separated>". SIGUSR1 invokes the default action of the newest notification (ActionInvoked),
// as a click on it would; SIGTERM ends it.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

namespace {

// Serves as both the bus name to request and the interface name in emitted signals, so it has to
// agree with the interface name inside kXml.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// GDBus checks each incoming call against these signatures before on_call sees it, so the format
// string that unpacks Notify has to list the same types in the same order. Replies are held to the
// "out" arguments in the same way.
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

// State shared by main, on_call and on_click through their user data pointers. It lives on main's
// stack and stays valid because the callbacks run only while main is inside the main loop. They
// are dispatched on that one thread, so no lock is needed.
struct Service {
  std::string log_path;
  GDBusConnection* bus = nullptr;
  // Zero means that no Notify has arrived yet, and on_click then does nothing.
  guint32 last_id = 0;
};

std::string escaped(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      out += "\\n";
    } else {
      out += *p;
    }
  }
  return out;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* service = static_cast<Service*>(data);
  const std::string name = method;
  if (name == "Notify") {
    const gchar* app = nullptr;
    guint32 replaces = 0;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The "&s" parts borrow strings from parameters and must not be freed. "as" and "@a{sv}" hand
    // over an iterator and a reference, which are released below.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    std::string action_list;
    const gchar* action = nullptr;
    // Keys and labels are joined alike, in the order sent: "default" and "Open" give
    // "default,Open".
    while (g_variant_iter_next(actions, "&s", &action)) {
      if (!action_list.empty()) action_list += ",";
      action_list += action;
    }
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    // A nonzero replaces is kept as the id, without a check that it was ever issued. With last_id
    // at 2, a new notification gets 3, while one that replaces 1 keeps 1 and becomes the target of
    // the next click.
    const guint32 id = replaces != 0 ? replaces : ++service->last_id;
    service->last_id = id;
    // The file is closed, and so flushed, before the reply goes out: a caller that has its id can
    // already read the line. If the file cannot be opened, the call is still answered.
    if (FILE* log = std::fopen(service->log_path.c_str(), "a")) {
      std::fprintf(log, "%u\t%s\t%s\t%s\n", id, summary, escaped(body).c_str(),
                   action_list.c_str());
      std::fclose(log);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "GetCapabilities") {
    // The "^as" format finds the end of the array by its null entry.
    const gchar* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(^as)", const_cast<gchar**>(caps)));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "stand-in", "quillon", "1", "1.2"));
  } else {
    // CloseNotification ends up here, as GDBus turns away methods that kXml does not declare. A
    // null value sends an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// GLib runs this from the main loop and not inside the signal handler itself, so allocating and
// talking to the bus are allowed here.
gboolean on_click(gpointer data) {
  auto* service = static_cast<Service*>(data);
  if (service->bus != nullptr && service->last_id != 0) {
    // The null destination broadcasts the signal to whichever clients subscribed to it.
    g_dbus_connection_emit_signal(service->bus, nullptr, kPath, kName, "ActionInvoked",
                                  g_variant_new("(us)", service->last_id, "default"), nullptr);
    g_dbus_connection_flush_sync(service->bus, nullptr, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

gboolean on_term(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: notification_service LOG\n");
    return 2;
  }
  Service service{argv[1]};
  GError* error = nullptr;
  service.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (service.bus == nullptr) {
    std::fprintf(stderr, "notification_service: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so that a client that sees the name
  // appear also finds the object behind it.
  g_dbus_connection_register_object(service.bus, kPath, node->interfaces[0], &vtable, &service,
                                    nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      service.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (owned == nullptr) {
    std::fprintf(stderr, "notification_service: %s\n", error->message);
    return 1;
  }
  g_variant_unref(owned);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGUSR1, on_click, &service);
  g_unix_signal_add(SIGTERM, on_term, loop);
  // Printed only once the name request has been answered and both signal handlers are in place. A
  // SIGUSR1 sent earlier could end the process by its default action.
  std::fprintf(stdout, "ready\n");
  std::fflush(stdout);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  g_object_unref(service.bus);
  return 0;
}
