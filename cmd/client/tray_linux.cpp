// The tray icon on Linux: a StatusNotifierItem with a com.canonical.dbusmenu menu, served over a
// private session-bus connection by a thread with its own GLib main context, and registered with
// the org.kde.StatusNotifierWatcher that desktop panels run.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cmd/client/gtk_gio.h"
#include "cmd/client/gtk_icon.h"
#include "cmd/client/session_bus.h"
#include "cmd/client/shared_values.h"
#include "cmd/client/tray.h"
#include "cmd/client/window_control.h"
#include "shell/log.h"
#include "shell/os.h"

namespace vesk::client {

namespace {

// A detached thread runs the whole tray. It waits for a usable bus, loads GIO, connects, exports
// the icon and menu objects and then asks the watcher to register them. Each failure sets a timer
// that leads to the next attempt, and the outcome reaches other threads through trayReady and
// trayError. After that the same thread's main loop answers the panel's property reads, menu
// queries and clicks, and registers again when the watcher changes owner. The callbacks share one
// trayState without a lock, which works because they all run on that loop.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kTitle = "VESK Client Shell";
constexpr const char* kTip = "VESK Client Shell · 双击打开";
constexpr int kAttempts = 6;
// The pause follows each failure, the last one included, so six failures take at least 6 x 700 =
// 4200 ms before the error is published.
constexpr unsigned kRetryMs = 700;
// The revision can stay constant because kMenu never changes at run time and LayoutUpdated is
// never emitted.
constexpr unsigned kMenuRevision = 1;

// GDBus checks incoming calls against these signatures before onMethod sees them, which is why the
// handlers unpack arguments without testing their types. Replies must match the "out" arguments
// too, so a change here needs the same change in the format strings of menuCall and the property
// functions.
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

// The menu, in order, under the root item 0. Ids 1001..1003 are the commands.
struct menuItem {
  // Must be unique and not 0, which stands for the root. The separator has an id as well, since
  // panels ask for the properties of every child by id.
  int id;
  const char* label;  // nullptr for the separator
};
constexpr menuItem kMenu[] = {{1001, "打开客户端"}, {1002, "隐藏窗口"}, {1, nullptr}, {1003, "退出"}};

// The root is not in kMenu, so 0 gives nullptr here; callers that accept the root test for 0
// themselves.
const menuItem* findItem(int id) {
  for (const auto& item : kMenu)
    if (item.id == id) return &item;
  return nullptr;
}

// Handed to GLib as the user data of each callback and timer, so it must stay at one address for
// as long as the loop can run.
struct trayState {
  const gioApi* g = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Set only once both objects are exported and the owner signal is subscribed. Non-null therefore
  // means that an attempt need only repeat the registration call.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Also counts the rounds in which no bus was conceivable, so both phases draw on the same
  // kAttempts.
  int failures = 0;
  bool settled = false;  // the first round of attempts is over (added, or six failures)
  std::string lastError;
  // A flag of its own rather than a test for an empty vector, so that a decode which yields
  // nothing is not repeated on every read.
  bool pixmapsMade = false;
  std::vector<argbPixmap> pixmaps;
};

// Takes ownership of `error`: the message is copied out before the error is freed. A null error or
// message gives "unknown error".
std::string takeError(const gioApi& g, GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g.g_error_free(error);
  return text;
}

// ---- the menu ----

std::vector<std::string> stringsOf(const gioApi& g, GVariant* array) {
  std::vector<std::string> out;
  for (gsize i = 0, n = g.g_variant_n_children(array); i < n; i++) {
    GVariant* s = g.g_variant_get_child_value(array, i);
    // The string points into the child, so it is copied before the child's reference is dropped.
    out.emplace_back(g.g_variant_get_string(s, nullptr));
    g.g_variant_unref(s);
  }
  return out;
}

std::vector<int> intsOf(const gioApi& g, GVariant* array) {
  std::vector<int> out;
  for (gsize i = 0, n = g.g_variant_n_children(array); i < n; i++) {
    GVariant* v = g.g_variant_get_child_value(array, i);
    // Requires an array of int32, which the "ai" arguments in kInterfaces ensure.
    out.push_back(g.g_variant_get_int32(v));
    g.g_variant_unref(v);
  }
  return out;
}

// One property of a menu item (0 is the root), nullptr when it has none of that name.
GVariant* itemProperty(const gioApi& g, int id, const std::string& name) {
  // The values returned are floating references: the builder or tuple that they are put into takes
  // them over, so callers don't unref them.
  if (id == 0) return name == "children-display" ? g.g_variant_new_string("submenu") : nullptr;
  const menuItem* item = findItem(id);
  if (!item) return nullptr;
  // Must come before the "label" case, since g_variant_new_string needs a non-null string and the
  // separator has none.
  if (!item->label) return name == "type" ? g.g_variant_new_string("separator") : nullptr;
  if (name == "label") return g.g_variant_new_string(item->label);
  if (name == "enabled" || name == "visible") return g.g_variant_new_boolean(TRUE);
  return nullptr;
}

// An item's properties as a{sv}, only those in `names` when it is not empty.
GVariant* itemProperties(const gioApi& g, int id, const std::vector<std::string>& names) {
  // Has to list every name that itemProperty answers; one left out would be missing whenever a
  // panel asks without a filter. For 1001 the list yields label, enabled and visible, for the
  // separator only type.
  static const std::vector<std::string> all = {"children-display", "type", "label", "enabled", "visible"};
  GVariantBuilder* b = g.g_variant_builder_new(variantType("a{sv}"));
  for (const auto& name : names.empty() ? all : names) {
    if (GVariant* v = itemProperty(g, id, name)) g.g_variant_builder_add(b, "{sv}", name.c_str(), v);
  }
  GVariant* out = g.g_variant_builder_end(b);
  g.g_variant_builder_unref(b);
  return out;
}

// (ia{sv}av) of an item; the root's children down to `depth` levels (-1: all).
GVariant* layoutOf(const gioApi& g, int id, int depth, const std::vector<std::string>& names) {
  GVariantBuilder* children = g.g_variant_builder_new(variantType("av"));
  // Only the root has children, so the recursion goes one level deep. Depth 0 gives the root
  // alone, 1 gives it with its four items, and -1 becomes -2 for the items, which is still not 0
  // but has no effect there.
  if (id == 0 && depth != 0) {
    for (const auto& item : kMenu)
      g.g_variant_builder_add_value(children, g.g_variant_new_variant(layoutOf(g, item.id, depth - 1, names)));
  }
  GVariant* kids = g.g_variant_builder_end(children);
  g.g_variant_builder_unref(children);
  // "@" inserts the ready-made values as they are and takes over their floating references.
  return g.g_variant_new("(i@a{sv}@av)", id, itemProperties(g, id, names), kids);
}

// Ids without a command, such as the root's 0 and the separator's 1, may be clicked by a panel and
// are ignored.
void handleTrayCommand(int id) {
  switch (id) {
    case 1001:
      showClientWindow();
      break;
    case 1002:
      hideClientWindow();
      break;
    case 1003:
      os::exitNow(0);
    default:
      break;
  }
}

// Each path answers `call` exactly once. The return functions consume the invocation, so neither
// it nor strings borrowed from `params` may be used afterwards.
void menuCall(trayState& t, const std::string& method, GVariant* params, GDBusMethodInvocation* call) {
  const gioApi& g = *t.g;
  if (method == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* namesV = nullptr;
    // "@as" gives a new reference that must be released, while the two integers are plain copies.
    g.g_variant_get(params, "(ii@as)", &parent, &depth, &namesV);
    auto names = stringsOf(g, namesV);
    g.g_variant_unref(namesV);
    if (parent != 0 && !findItem(parent))
      return g.g_dbus_method_invocation_return_dbus_error(call, kInvalidArgs, "no such menu item");
    GVariant* layout = layoutOf(g, parent, depth, names);
    return g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(u@(ia{sv}av))", kMenuRevision, layout));
  }
  if (method == "GetGroupProperties") {
    GVariant *idsV = nullptr, *namesV = nullptr;
    g.g_variant_get(params, "(@ai@as)", &idsV, &namesV);
    auto ids = intsOf(g, idsV);
    auto names = stringsOf(g, namesV);
    g.g_variant_unref(idsV);
    g.g_variant_unref(namesV);
    // An empty id list stands for all items, here the four of kMenu without the root; the root's
    // properties come only when 0 is asked for by number.
    if (ids.empty())
      for (const auto& item : kMenu) ids.push_back(item.id);
    GVariantBuilder* b = g.g_variant_builder_new(variantType("a(ia{sv})"));
    for (int id : ids) {
      // Unknown ids are left out of the reply instead of failing the whole call.
      if (id == 0 || findItem(id))
        g.g_variant_builder_add_value(b, g.g_variant_new("(i@a{sv})", id, itemProperties(g, id, names)));
    }
    GVariant* list = g.g_variant_builder_end(b);
    g.g_variant_builder_unref(b);
    return g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(@a(ia{sv}))", list));
  }
  if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    // "&s" borrows the name from `params`, so there is nothing to free.
    g.g_variant_get(params, "(i&s)", &id, &name);
    GVariant* v = itemProperty(g, id, name);
    // An unknown id and a property the item lacks both end here, as itemProperty returns nullptr
    // for either.
    if (!v) return g.g_dbus_method_invocation_return_dbus_error(call, kInvalidArgs, "no such menu item property");
    return g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(v)", v));
  }
  if (method == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 stamp = 0;
    g.g_variant_get(params, "(i&s@vu)", &id, &event, &data, &stamp);
    g.g_variant_unref(data);
    if (id != 0 && !findItem(id))
      return g.g_dbus_method_invocation_return_dbus_error(call, kInvalidArgs, "no such menu item");
    // Worked out before the answer, because `event` points into the parameters, which may be gone
    // once the invocation has been consumed.
    bool clicked = std::string(event) == "clicked";
    g.g_dbus_method_invocation_return_value(call, nullptr);  // answered before the command runs
    if (clicked) handleTrayCommand(id);
    return;
  }
  if (method == "EventGroup") {
    GVariant* events = g.g_variant_get_child_value(params, 0);
    // Clicks are collected and run after the reply, so that a quit command in the group cannot end
    // the process before the call is answered.
    std::vector<int> clicked;
    GVariantBuilder* errors = g.g_variant_builder_new(variantType("ai"));
    for (gsize i = 0, n = g.g_variant_n_children(events); i < n; i++) {
      GVariant* e = g.g_variant_get_child_value(events, i);
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 stamp = 0;
      g.g_variant_get(e, "(i&s@vu)", &id, &event, &data, &stamp);
      // One bad id doesn't stop the others: clicks on 1001 and 7 return [7] as errors, and 1001
      // still runs.
      if (id != 0 && !findItem(id)) {
        g.g_variant_builder_add(errors, "i", id);
      } else if (std::string(event) == "clicked") {
        clicked.push_back(id);
      }
      g.g_variant_unref(data);
      g.g_variant_unref(e);
    }
    g.g_variant_unref(events);
    GVariant* errs = g.g_variant_builder_end(errors);
    g.g_variant_builder_unref(errors);
    g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(@ai)", errs));
    for (int id : clicked) handleTrayCommand(id);
    return;
  }
  // The menu is fixed, so a panel never has to fetch the layout again before showing it.
  if (method == "AboutToShow") return g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(b)", FALSE));
  if (method == "AboutToShowGroup") {
    GVariant* idsV = g.g_variant_get_child_value(params, 0);
    GVariantBuilder* errors = g.g_variant_builder_new(variantType("ai"));
    for (int id : intsOf(g, idsV))
      if (id != 0 && !findItem(id)) g.g_variant_builder_add(errors, "i", id);
    g.g_variant_unref(idsV);
    GVariant* errs = g.g_variant_builder_end(errors);
    g.g_variant_builder_unref(errors);
    // An empty array needs its element type stated, since there is no element to take it from.
    GVariant* none = g.g_variant_new_fixed_array(variantType("i"), nullptr, 0, sizeof(gint32));
    return g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(@ai@ai)", none, errs));
  }
  g.g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
}

GVariant* menuProperty(trayState& t, const std::string& name) {
  const gioApi& g = *t.g;
  if (name == "Version") return g.g_variant_new_uint32(3);
  if (name == "TextDirection") return g.g_variant_new_string("ltr");
  if (name == "Status") return g.g_variant_new_string("normal");
  // A null builder for an array of definite type makes an empty array.
  if (name == "IconThemePath") return g.g_variant_new("as", nullptr);
  return nullptr;
}

// ---- the item ----

// a(iiay) of the emblem, decoded when a panel first asks for it.
GVariant* iconPixmaps(trayState& t) {
  const gioApi& g = *t.g;
  // Runs on the tray thread, so the first read of the icon holds up the loop while the emblem is
  // decoded; later reads reuse the result.
  if (!t.pixmapsMade) {
    t.pixmaps = emblemPixmaps({16, 24, 32, 48, 64});
    t.pixmapsMade = true;
  }
  GVariantBuilder* b = g.g_variant_builder_new(variantType("a(iiay)"));
  for (const auto& p : t.pixmaps) {
    // GLib copies the bytes, so the reply does not depend on t.pixmaps, which stays available for
    // the next read.
    GVariant* bytes = g.g_variant_new_fixed_array(variantType("y"), p.data.data(), p.data.size(), 1);
    g.g_variant_builder_add_value(b, g.g_variant_new("(ii@ay)", p.width, p.height, bytes));
  }
  GVariant* out = g.g_variant_builder_end(b);
  g.g_variant_builder_unref(b);
  return out;
}

GVariant* sniProperty(trayState& t, const std::string& name) {
  const gioApi& g = *t.g;
  if (name == "Category") return g.g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g.g_variant_new_string("vesk-client");
  if (name == "Title") return g.g_variant_new_string(kTitle);
  if (name == "Status") return g.g_variant_new_string("Active");
  if (name == "IconName") return g.g_variant_new_string("");
  if (name == "IconPixmap") return iconPixmaps(t);
  if (name == "ToolTip") {
    GVariant* none = g.g_variant_new("a(iiay)", nullptr);
    return g.g_variant_new("(s@a(iiay)ss)", "", none, kTitle, kTip);
  }
  // Tells the panel that a primary click should call Activate rather than open the menu.
  if (name == "ItemIsMenu") return g.g_variant_new_boolean(FALSE);
  if (name == "Menu") return g.g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// Replies first, so the panel is not kept waiting while the window is shown. `method` is still
// readable then, because onMethod passes a std::string copy.
void itemCall(trayState& t, const std::string& method, GDBusMethodInvocation* call) {
  t.g->g_dbus_method_invocation_return_value(call, nullptr);
  // A click on the icon shows the window; the menu comes from the panel through /MenuBar, and
  // the middle click and the wheel do nothing.
  if (method == "Activate") showClientWindow();
}

// ---- the bus ----

void onMethod(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant* params,
              GDBusMethodInvocation* call, gpointer data) {
  auto& t = *static_cast<trayState*>(data);
  // Both objects share one vtable and are told apart by path alone.
  if (std::string(path) == kMenuPath) return menuCall(t, method, params, call);
  itemCall(t, method, call);
}

GVariant* onProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name, GError**,
                     gpointer data) {
  auto& t = *static_cast<trayState*>(data);
  // Every property the interfaces declare has a value.
  return std::string(path) == kMenuPath ? menuProperty(t, name) : sniProperty(t, name);
}

// No setter is needed, as every declared property is read-only.
const GDBusInterfaceVTable kVTable = {onMethod, onProperty, nullptr, {}};

// ---- registration with the watcher ----

void addTimer(trayState& t, unsigned ms, GSourceFunc fn) {
  const gioApi& g = *t.g;
  GSource* s = g.g_timeout_source_new(ms);
  g.g_source_set_callback(s, fn, &t, nullptr);
  // Attached to the tray's own context; g_timeout_add would use the global default one, which this
  // thread doesn't run. The context keeps its own reference, so the local one can go.
  g.g_source_attach(s, t.context);
  g.g_source_unref(s);
}

// `first` is false for registrations after the first round, including one that succeeds after six
// failures; those update the shared state without a log line.
void added(bool first) {
  trayReady.store(true);
  trayError.set("");
  if (first) logLine("tray icon running");
}

void attempt(trayState& t);

// Runs one pause after a failure. With `failures` at 1 to 5 it tries again, at 6 it gives up and
// publishes the error. The timer is always removed, since a further failure adds a new one.
gboolean afterFailure(gpointer data) {
  auto& t = *static_cast<trayState*>(data);
  if (t.failures < kAttempts) {
    attempt(t);
    return G_SOURCE_REMOVE;
  }
  // From here on watcherOwnerChanged may register the item; before, it would compete with the
  // pending attempts.
  t.settled = true;
  trayError.set("notify result=0 err=" + t.lastError);
  logf("shell notify icon: %v", t.lastError);
  // With a bus the loop goes on: a watcher that starts later gets the item. Without one there is
  // nothing to wait for, and the thread ends.
  if (!t.bus) t.g->g_main_loop_quit(t.loop);
  return G_SOURCE_REMOVE;
}

void attemptFailed(trayState& t, std::string error) {
  t.lastError = std::move(error);
  t.failures++;
  addTimer(t, kRetryMs, afterFailure);
}

void callRegister(trayState& t, GAsyncReadyCallback done) {
  const gioApi& g = *t.g;
  // The item lives at the usual path, so the watcher is given the connection's own name.
  g.g_dbus_connection_call(t.bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g.g_variant_new("(s)", g.g_dbus_connection_get_unique_name(t.bus)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done, &t);
}

// True when the watcher accepted the item; otherwise `error` says why.
bool accepted(trayState& t, GAsyncResult* result, std::string* error) {
  GError* e = nullptr;
  GVariant* reply = t.g->g_dbus_connection_call_finish(t.bus, result, &e);
  // GLib sets the error exactly when there is no reply. The reply's content is not looked at: its
  // arrival is the acceptance.
  if (!reply) {
    *error = takeError(*t.g, e);
    return false;
  }
  t.g->g_variant_unref(reply);
  return true;
}

void firstRoundDone(GObject*, GAsyncResult* result, gpointer data) {
  auto& t = *static_cast<trayState*>(data);
  std::string error;
  if (!accepted(t, result, &error)) return attemptFailed(t, std::move(error));
  t.settled = true;
  added(true);
}

// A later registration that fails changes nothing.
void reregisterDone(GObject*, GAsyncResult* result, gpointer data) {
  auto& t = *static_cast<trayState*>(data);
  std::string error;
  if (accepted(t, result, &error)) added(false);
}

// The watcher's name has a new owner (the panel restarted, or one started at last): register
// again. During the first round the next attempt takes care of it.
void watcherOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer data) {
  auto& t = *static_cast<trayState*>(data);
  const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  t.g->g_variant_get(params, "(&s&s&s)", &name, &oldOwner, &newOwner);
  // An empty new owner means that the watcher has left the bus, so there is nobody to register
  // with.
  if (t.settled && newOwner && *newOwner) callRegister(t, reregisterDone);
}

// A private connection (not the process's shared one): its calls and objects belong to this
// thread's context, and losing the bus never ends the process.
bool connectBus(trayState& t, std::string* error) {
  const gioApi& g = *t.g;
  GError* e = nullptr;
  gchar* address = g.g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!address) {
    *error = takeError(g, e);
    return false;
  }
  // The message-bus flag makes GLib send the Hello call, which gives the connection the unique
  // name that callRegister passes on.
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g.g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &e);
  g.g_free(address);
  if (!bus) {
    *error = takeError(g, e);
    return false;
  }
  g.g_dbus_connection_set_exit_on_close(bus, FALSE);
  GDBusInterfaceInfo* item = g.g_dbus_node_info_lookup_interface(t.node, "org.kde.StatusNotifierItem");
  GDBusInterfaceInfo* menu = g.g_dbus_node_info_lookup_interface(t.node, "com.canonical.dbusmenu");
  // Exported before the watcher hears of the item, because a panel may read its properties at
  // once. The || stops at the first failure, so `e` is set at most once.
  if (!g.g_dbus_connection_register_object(bus, kItemPath, item, &kVTable, &t, nullptr, &e) ||
      !g.g_dbus_connection_register_object(bus, kMenuPath, menu, &kVTable, &t, nullptr, &e)) {
    *error = takeError(g, e);
    g.g_object_unref(bus);
    return false;
  }
  // The name given as the first-argument filter limits the signal to changes of the watcher's
  // owner.
  g.g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                       "/org/freedesktop/DBus", kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
                                       watcherOwnerChanged, &t, nullptr);
  // Stored last: a failure above leaves t.bus null, and the next attempt connects afresh.
  t.bus = bus;
  return true;
}

void attempt(trayState& t) {
  std::string error;
  if (!t.bus && !connectBus(t, &error)) return attemptFailed(t, std::move(error));
  callRegister(t, firstRoundDone);
}

// The rest of the six attempts, all failing alike, when there is nothing to try them with.
void failWithoutBus(trayState& t, const std::string& why) {
  // Sleeps through the remaining attempts so that the error appears about as late as it would with
  // real ones: 4200 ms from zero failures, 700 ms from five.
  for (; t.failures < kAttempts; t.failures++) std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  trayError.set("notify result=0 err=" + why);
  logf("shell notify icon: %v", why);
}

void runTray() {
  // Static because GLib callbacks hold its address.
  static trayState t;
  // Without any session bus (a headless machine, a service account) GLib, GObject and GIO would
  // be loaded only to learn that; they are most of the client's memory. Each attempt looks again:
  // at log-in the user's bus may come up a moment after the client.
  while (!sessionBusConceivable([](const char* name) { return std::getenv(name); })) {
    if (t.failures == kAttempts - 1) return failWithoutBus(t, kNoSessionBus);  // waits out the last one
    // If the bus turns up after two misses, `failures` is 2 and four attempts remain for the
    // registration.
    t.failures++;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
  std::string why;
  t.g = loadGio(&why);
  if (!t.g) return failWithoutBus(t, why);
  const gioApi& g = *t.g;
  t.context = g.g_main_context_new();
  // Must precede connecting: GDBus delivers method calls, signals and async results to the context
  // that is the thread default when they are set up. Without this they would go to the global
  // context and never arrive here.
  g.g_main_context_push_thread_default(t.context);
  t.loop = g.g_main_loop_new(t.context, FALSE);
  GError* e = nullptr;
  t.node = g.g_dbus_node_info_new_for_xml(kInterfaces, &e);
  if (!t.node) {
    std::string error = takeError(g, e);
    trayError.set("notify result=0 err=" + error);
    logf("shell notify icon: %v", error);
    // Not retried, since the same constant XML would fail again.
    return;
  }
  // The connect inside blocks, but the registration's reply and the retry timer are only handled
  // once the loop below runs.
  attempt(t);
  // Returns only when afterFailure quits it for want of a bus; with one, it serves until the
  // process ends.
  g.g_main_loop_run(t.loop);
}

}  // namespace

void startTray(const std::string& address) {
  // Set before the thread starts, so the address is already there for whatever the tray triggers.
  uiURL.set(address);
  std::thread(runTray).detach();
}

}  // namespace vesk::client
