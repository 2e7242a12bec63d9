// qf-test-tray-host: the status-notifier watcher of a desktop's panel, on
// the session bus, as the window tests' stand-in for a desktop with a tray.
// It takes every item's registration and prints "item <name>" for each;
// "ready" once it owns its name.
//   qf-test-tray-host            a watcher with a host registered (a tray)
//   qf-test-tray-host --no-host  a watcher with no host (nothing shows items)
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
constexpr const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

bool g_host = true;
std::vector<std::string> g_items;

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* item = nullptr;
    g_variant_get(params, "(&s)", &item);
    // An item names its object path; its bus name is the caller's.
    std::string name = item && item[0] == '/' ? std::string(sender) + item : std::string(item ? item : "");
    g_items.push_back(name);
    std::printf("item %s\n", name.c_str());
    std::fflush(stdout);
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", name.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(g_host);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : g_items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

void on_bus(GDBusConnection* bus, const gchar*, gpointer info) {
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  GError* err = nullptr;
  auto* node = static_cast<GDBusNodeInfo*>(info);
  if (!g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr, &err)) {
    std::fprintf(stderr, "register: %s\n", err->message);
    std::exit(1);
  }
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "lost %s\n", name);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  g_host = !(argc > 1 && std::strcmp(argv[1], "--no-host") == 0);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, kName, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost, node, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
