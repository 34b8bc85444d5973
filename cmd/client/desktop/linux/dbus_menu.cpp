// The tray's menu as com.canonical.dbusmenu serves it: the entries of the shared menu under the
// root item 0, their properties, and the clicks that run their commands.
#include "cmd/client/desktop/linux/status_notifier.h"
#include "cmd/client/desktop/tray.h"

namespace vesk::client::sni {

namespace {

constexpr unsigned kMenuRevision = 1;

std::vector<std::string> stringsOf(const GioApi& g, GVariant* array) {
  std::vector<std::string> out;
  for (gsize i = 0, n = g.g_variant_n_children(array); i < n; i++) {
    GVariant* s = g.g_variant_get_child_value(array, i);
    out.emplace_back(g.g_variant_get_string(s, nullptr));
    g.g_variant_unref(s);
  }
  return out;
}

std::vector<int> intsOf(const GioApi& g, GVariant* array) {
  std::vector<int> out;
  for (gsize i = 0, n = g.g_variant_n_children(array); i < n; i++) {
    GVariant* v = g.g_variant_get_child_value(array, i);
    out.push_back(g.g_variant_get_int32(v));
    g.g_variant_unref(v);
  }
  return out;
}

// One property of a menu item (0 is the root), nullptr when it has none of that name.
GVariant* itemProperty(const GioApi& g, int id, const std::string& name) {
  if (id == 0) return name == "children-display" ? g.g_variant_new_string("submenu") : nullptr;
  const TrayMenuItem* item = findTrayMenuItem(id);
  if (!item) return nullptr;
  if (!item->label) return name == "type" ? g.g_variant_new_string("separator") : nullptr;
  if (name == "label") return g.g_variant_new_string(item->label);
  if (name == "enabled" || name == "visible") return g.g_variant_new_boolean(TRUE);
  return nullptr;
}

// An item's properties as a{sv}, only those in `names` when it is not empty.
GVariant* itemProperties(const GioApi& g, int id, const std::vector<std::string>& names) {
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
GVariant* layoutOf(const GioApi& g, int id, int depth, const std::vector<std::string>& names) {
  GVariantBuilder* children = g.g_variant_builder_new(variantType("av"));
  if (id == 0 && depth != 0) {
    for (const auto& item : trayMenuItems)
      g.g_variant_builder_add_value(children, g.g_variant_new_variant(layoutOf(g, item.id, depth - 1, names)));
  }
  GVariant* kids = g.g_variant_builder_end(children);
  g.g_variant_builder_unref(children);
  return g.g_variant_new("(i@a{sv}@av)", id, itemProperties(g, id, names), kids);
}

}  // namespace

void menuCall(TrayState& t, const std::string& method, GVariant* params, GDBusMethodInvocation* call) {
  const GioApi& g = *t.g;
  if (method == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* namesV = nullptr;
    g.g_variant_get(params, "(ii@as)", &parent, &depth, &namesV);
    auto names = stringsOf(g, namesV);
    g.g_variant_unref(namesV);
    if (parent != 0 && !findTrayMenuItem(parent))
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
    if (ids.empty())
      for (const auto& item : trayMenuItems) ids.push_back(item.id);
    GVariantBuilder* b = g.g_variant_builder_new(variantType("a(ia{sv})"));
    for (int id : ids) {
      if (id == 0 || findTrayMenuItem(id))
        g.g_variant_builder_add_value(b, g.g_variant_new("(i@a{sv})", id, itemProperties(g, id, names)));
    }
    GVariant* list = g.g_variant_builder_end(b);
    g.g_variant_builder_unref(b);
    return g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(@a(ia{sv}))", list));
  }
  if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g.g_variant_get(params, "(i&s)", &id, &name);
    GVariant* v = itemProperty(g, id, name);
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
    if (id != 0 && !findTrayMenuItem(id))
      return g.g_dbus_method_invocation_return_dbus_error(call, kInvalidArgs, "no such menu item");
    bool clicked = std::string(event) == "clicked";
    g.g_dbus_method_invocation_return_value(call, nullptr);  // answered before the command runs
    if (clicked) t.events->trayCommand(id);
    return;
  }
  if (method == "EventGroup") {
    GVariant* events = g.g_variant_get_child_value(params, 0);
    std::vector<int> clicked;
    GVariantBuilder* errors = g.g_variant_builder_new(variantType("ai"));
    for (gsize i = 0, n = g.g_variant_n_children(events); i < n; i++) {
      GVariant* e = g.g_variant_get_child_value(events, i);
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 stamp = 0;
      g.g_variant_get(e, "(i&s@vu)", &id, &event, &data, &stamp);
      if (id != 0 && !findTrayMenuItem(id)) {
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
    for (int id : clicked) t.events->trayCommand(id);
    return;
  }
  if (method == "AboutToShow") return g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(b)", FALSE));
  if (method == "AboutToShowGroup") {
    GVariant* idsV = g.g_variant_get_child_value(params, 0);
    GVariantBuilder* errors = g.g_variant_builder_new(variantType("ai"));
    for (int id : intsOf(g, idsV))
      if (id != 0 && !findTrayMenuItem(id)) g.g_variant_builder_add(errors, "i", id);
    g.g_variant_unref(idsV);
    GVariant* errs = g.g_variant_builder_end(errors);
    g.g_variant_builder_unref(errors);
    GVariant* none = g.g_variant_new_fixed_array(variantType("i"), nullptr, 0, sizeof(gint32));
    return g.g_dbus_method_invocation_return_value(call, g.g_variant_new("(@ai@ai)", none, errs));
  }
  g.g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
}

GVariant* menuProperty(TrayState& t, const std::string& name) {
  const GioApi& g = *t.g;
  if (name == "Version") return g.g_variant_new_uint32(3);
  if (name == "TextDirection") return g.g_variant_new_string("ltr");
  if (name == "Status") return g.g_variant_new_string("normal");
  if (name == "IconThemePath") return g.g_variant_new("as", nullptr);
  return nullptr;
}

}  // namespace vesk::client::sni
