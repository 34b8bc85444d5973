// The StatusNotifierItem: its properties (title, tool tip, the emblem as pixmaps, the menu's path)
// and its calls; a click on the icon shows the window.
#include "cmd/client/desktop/linux/status_notifier.h"
#include "cmd/client/desktop/tray.h"

namespace vesk::client::sni {

namespace {

// a(iiay) of the emblem, decoded when a panel first asks for it.
GVariant* iconPixmaps(TrayState& t) {
  const GioApi& g = *t.g;
  if (!t.pixmapsMade) {
    t.pixmaps = emblemPixmaps({16, 24, 32, 48, 64});
    t.pixmapsMade = true;
  }
  GVariantBuilder* b = g.g_variant_builder_new(variantType("a(iiay)"));
  for (const auto& p : t.pixmaps) {
    GVariant* bytes = g.g_variant_new_fixed_array(variantType("y"), p.data.data(), p.data.size(), 1);
    g.g_variant_builder_add_value(b, g.g_variant_new("(ii@ay)", p.width, p.height, bytes));
  }
  GVariant* out = g.g_variant_builder_end(b);
  g.g_variant_builder_unref(b);
  return out;
}

}  // namespace

GVariant* itemProperty(TrayState& t, const std::string& name) {
  const GioApi& g = *t.g;
  if (name == "Category") return g.g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g.g_variant_new_string("vesk-client");
  if (name == "Title") return g.g_variant_new_string(trayTitleText);
  if (name == "Status") return g.g_variant_new_string("Active");
  if (name == "IconName") return g.g_variant_new_string("");
  if (name == "IconPixmap") return iconPixmaps(t);
  if (name == "ToolTip") {
    GVariant* none = g.g_variant_new("a(iiay)", nullptr);
    return g.g_variant_new("(s@a(iiay)ss)", "", none, trayTitleText, trayTipText);
  }
  if (name == "ItemIsMenu") return g.g_variant_new_boolean(FALSE);
  if (name == "Menu") return g.g_variant_new_object_path(kMenuPath);
  return nullptr;
}

void itemCall(TrayState& t, const std::string& method, GDBusMethodInvocation* call) {
  t.g->g_dbus_method_invocation_return_value(call, nullptr);
  // A click on the icon shows the window; the menu comes from the panel through /MenuBar, and
  // the middle click and the wheel do nothing.
  if (method == "Activate") t.events->trayActivated();
}

}  // namespace vesk::client::sni
