// The tray thread on Linux: a private session-bus connection serving the item and its menu, and
// registration with the org.kde.StatusNotifierWatcher, again whenever the watcher's name gets a
// new owner.
#include <cstdlib>
#include <string>
#include <thread>

#include "cmd/client/desktop/linux/session_bus.h"
#include "cmd/client/desktop/linux/status_notifier.h"
#include "cmd/client/desktop/tray.h"

namespace vesk::client {

namespace sni {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

const char* const kInterfaces = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

void onMethod(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant* params,
              GDBusMethodInvocation* call, gpointer data) {
  auto& t = *static_cast<TrayState*>(data);
  if (std::string(path) == kMenuPath) return menuCall(t, method, params, call);
  itemCall(t, method, call);
}

GVariant* onProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name, GError**,
                     gpointer data) {
  auto& t = *static_cast<TrayState*>(data);
  // Every property the interfaces declare has a value.
  return std::string(path) == kMenuPath ? menuProperty(t, name) : itemProperty(t, name);
}

const GDBusInterfaceVTable kVTable = {onMethod, onProperty, nullptr, {}};

void addTimer(TrayState& t, unsigned ms, GSourceFunc fn) {
  const GioApi& g = *t.g;
  GSource* s = g.g_timeout_source_new(ms);
  g.g_source_set_callback(s, fn, &t, nullptr);
  g.g_source_attach(s, t.context);
  g.g_source_unref(s);
}

void attempt(TrayState& t);

gboolean afterFailure(gpointer data) {
  auto& t = *static_cast<TrayState*>(data);
  if (t.failures < trayAddAttempts) {
    attempt(t);
    return G_SOURCE_REMOVE;
  }
  t.settled = true;
  t.events->trayAddFailed(0, t.lastError);
  // With a bus the loop goes on: a watcher that starts later gets the item. Without one there is
  // nothing to wait for, and the thread ends.
  if (!t.bus) t.g->g_main_loop_quit(t.loop);
  return G_SOURCE_REMOVE;
}

void attemptFailed(TrayState& t, std::string error) {
  t.lastError = std::move(error);
  t.failures++;
  addTimer(t, static_cast<unsigned>(trayAddPause.count()), afterFailure);
}

void callRegister(TrayState& t, GAsyncReadyCallback done) {
  const GioApi& g = *t.g;
  // The item lives at the usual path, so the watcher is given the connection's own name.
  g.g_dbus_connection_call(t.bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g.g_variant_new("(s)", g.g_dbus_connection_get_unique_name(t.bus)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done, &t);
}

// Whether the watcher accepted the item, and why not.
Status accepted(TrayState& t, GAsyncResult* result) {
  GError* e = nullptr;
  GVariant* reply = t.g->g_dbus_connection_call_finish(t.bus, result, &e);
  if (!reply) return failure(takeError(*t.g, e));
  t.g->g_variant_unref(reply);
  return {};
}

void firstRoundDone(GObject*, GAsyncResult* result, gpointer data) {
  auto& t = *static_cast<TrayState*>(data);
  if (Status registered = accepted(t, result); !registered) return attemptFailed(t, registered.error());
  t.settled = true;
  t.events->trayIconAdded(true);
}

// A later registration that fails changes nothing.
void reregisterDone(GObject*, GAsyncResult* result, gpointer data) {
  auto& t = *static_cast<TrayState*>(data);
  if (accepted(t, result)) t.events->trayIconAdded(false);
}

// The watcher's name has a new owner (the panel restarted, or one started at last): register
// again. During the first round the next attempt takes care of it.
void watcherOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer data) {
  auto& t = *static_cast<TrayState*>(data);
  const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  t.g->g_variant_get(params, "(&s&s&s)", &name, &oldOwner, &newOwner);
  if (!t.settled) return;
  if (newOwner && *newOwner) {
    callRegister(t, reregisterDone);
  } else if (oldOwner && *oldOwner) {
    t.events->trayIconRemoved();  // no panel shows the item until a watcher comes back
  }
}

// A private connection (not the process's shared one): its calls and objects belong to this
// thread's context, and losing the bus never ends the process.
Status connectBus(TrayState& t) {
  const GioApi& g = *t.g;
  auto connected = connectPrivateBus(g, G_BUS_TYPE_SESSION);
  if (!connected) return failure(connected.error());
  GDBusConnection* bus = *connected;
  GError* e = nullptr;
  GDBusInterfaceInfo* item = g.g_dbus_node_info_lookup_interface(t.node, "org.kde.StatusNotifierItem");
  GDBusInterfaceInfo* menu = g.g_dbus_node_info_lookup_interface(t.node, "com.canonical.dbusmenu");
  if (!g.g_dbus_connection_register_object(bus, kItemPath, item, &kVTable, &t, nullptr, &e) ||
      !g.g_dbus_connection_register_object(bus, kMenuPath, menu, &kVTable, &t, nullptr, &e)) {
    std::string why = takeError(g, e);
    g.g_object_unref(bus);
    return failure(why);
  }
  g.g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                       "/org/freedesktop/DBus", kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
                                       watcherOwnerChanged, &t, nullptr);
  t.bus = bus;
  return {};
}

void attempt(TrayState& t) {
  if (!t.bus) {
    if (Status connected = connectBus(t); !connected) return attemptFailed(t, connected.error());
  }
  callRegister(t, firstRoundDone);
}

// The rest of the six attempts, all failing alike, when there is nothing to try them with.
void failWithoutBus(TrayState& t, const std::string& why) {
  for (; t.failures < trayAddAttempts; t.failures++) std::this_thread::sleep_for(trayAddPause);
  t.events->trayAddFailed(0, why);
}

}  // namespace

void runTray(DesktopEvents& events, LookMailbox& look) {
  // The thread's own record, kept for the life of the process: the bus calls it back until then.
  auto& t = *new TrayState;
  t.events = &events;
  t.look = &look;
  // Without any session bus (a headless machine, a service account) GLib, GObject and GIO would
  // be loaded only to learn that; they are most of the client's memory. Each attempt looks again:
  // at log-in the user's bus may come up a moment after the client.
  while (!sessionBusConceivable([](const char* name) { return std::getenv(name); })) {
    if (t.failures == trayAddAttempts - 1) return failWithoutBus(t, kNoSessionBus);  // waits out the last one
    t.failures++;
    std::this_thread::sleep_for(trayAddPause);
  }
  auto gio = loadGio();
  if (!gio) return failWithoutBus(t, gio.error());
  t.g = *gio;
  const GioApi& g = *t.g;
  t.context = g.g_main_context_new();
  g.g_main_context_push_thread_default(t.context);
  t.loop = g.g_main_loop_new(t.context, FALSE);
  GError* e = nullptr;
  t.node = g.g_dbus_node_info_new_for_xml(kInterfaces, &e);
  if (!t.node) {
    std::string error = takeError(g, e);
    t.events->trayAddFailed(0, error);
    return;
  }
  look.attach(t);
  attempt(t);
  g.g_main_loop_run(t.loop);
}

}  // namespace sni

}  // namespace vesk::client
