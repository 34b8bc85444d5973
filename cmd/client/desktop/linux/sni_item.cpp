// The StatusNotifierItem: its properties (title, tool tip, the emblem with the presence badge as
// pixmaps, the menu's path), its calls, and the signals that make panels read the look again; a
// click on the icon shows the window.
#include "cmd/client/desktop/linux/status_notifier.h"
#include "cmd/client/desktop/tray.h"

namespace vesk::client::sni {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// a(iiay) of the emblem in the current look, decoded when a panel first asks for that look.
GVariant* iconPixmaps(TrayState& t) {
  const GioApi& g = *t.g;
  std::optional<TrayLook> look = t.look->get();
  auto& made = t.pixmaps[look ? static_cast<std::size_t>(*look) + 1 : 0];
  if (!made) made = emblemPixmaps({16, 24, 32, 48, 64}, look);
  GVariantBuilder* b = g.g_variant_builder_new(variantType("a(iiay)"));
  for (const auto& p : *made) {
    GVariant* bytes = g.g_variant_new_fixed_array(variantType("y"), p.data.data(), p.data.size(), 1);
    g.g_variant_builder_add_value(b, g.g_variant_new("(ii@ay)", p.width, p.height, bytes));
  }
  GVariant* out = g.g_variant_builder_end(b);
  g.g_variant_builder_unref(b);
  return out;
}

// Runs on the tray's loop for each burst of changes.
gboolean signalLook(gpointer data) {
  itemLookChanged(*static_cast<TrayState*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

void LookMailbox::set(TrayLook look) {
  look_.store(static_cast<int>(look));
  MutexLock lock(mu_);
  // Before the loop runs the panels read the look when they first ask; after, one signal on its
  // way covers every change until it runs.
  if (!tray_ || queued_.exchange(true)) return;
  const GioApi& g = *tray_->g;
  GSource* source = g.g_idle_source_new();
  g.g_source_set_callback(source, signalLook, tray_, nullptr);
  g.g_source_attach(source, tray_->context);
  g.g_source_unref(source);
}

std::optional<TrayLook> LookMailbox::get() const {
  int look = look_.load();
  if (look < 0) return std::nullopt;
  return static_cast<TrayLook>(look);
}

void LookMailbox::attach(TrayState& t) {
  MutexLock lock(mu_);
  tray_ = &t;
}

void itemLookChanged(TrayState& t) {
  t.look->signalling();
  if (!t.bus) return;  // not on the bus yet: the panel reads the look when it first asks
  for (const char* signal : {"NewIcon", "NewToolTip"})
    t.g->g_dbus_connection_emit_signal(t.bus, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
}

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
    return g.g_variant_new("(s@a(iiay)ss)", "", none, trayTitleText, trayTipFor(t.look->get()));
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
