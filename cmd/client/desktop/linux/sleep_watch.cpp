#include "cmd/client/desktop/linux/sleep_watch.h"

#include <cstdlib>
#include <string>

#include "cmd/client/desktop/linux/glib_library.h"
#include "cmd/client/desktop/linux/session_bus.h"
#include "shell/log.h"

namespace vesk::client {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

struct Watch {
  const GioApi* g = nullptr;
  DesktopEvents* events = nullptr;
};

// PrepareForSleep(true) comes as the machine goes down, (false) as it comes back.
void prepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     gpointer data) {
  auto& w = *static_cast<Watch*>(data);
  gboolean going = TRUE;
  if (std::string(w.g->g_variant_get_type_string(params)) != "(b)") return;
  w.g->g_variant_get(params, "(b)", &going);
  if (!going) w.events->systemResumed();
}


}  // namespace

void watchResume(DesktopEvents& events) {
  if (!systemBusConceivable([](const char* name) { return std::getenv(name); })) return;
  auto gio = loadGio();
  if (!gio) return logf("wake from sleep not heard: %v", gio.error());
  const GioApi& g = **gio;
  // This thread's own context: the tray's loop may never run (no session bus), and the callbacks
  // of a connection made here are dispatched here.
  GMainContext* context = g.g_main_context_new();
  g.g_main_context_push_thread_default(context);
  auto bus = connectPrivateBus(g, G_BUS_TYPE_SYSTEM);
  if (!bus) return logf("wake from sleep not heard: system bus: %v", bus.error());
  // Kept for the life of the process: the bus calls it back until then.
  auto* w = new Watch{&g, &events};
  g.g_dbus_connection_signal_subscribe(*bus, kLogind, kManager, "PrepareForSleep", kLogindPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, prepareForSleep, w, nullptr);
  g.g_main_loop_run(g.g_main_loop_new(context, FALSE));
}

}  // namespace vesk::client
