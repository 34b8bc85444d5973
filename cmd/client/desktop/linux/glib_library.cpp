/*
 * Binds the GIO and gdk-pixbuf function tables on first use and opens private D-Bus connections
 * through the former. Each loader fills a static table once and hands out a pointer to it, valid
 * for the life of the process.
 */
#include "cmd/client/desktop/linux/glib_library.h"

#include <mutex>

#include "shell/os/library.h"

namespace vesk::client {

namespace {

// The libraries stay loaded for the life of the process.
Status bindGio(GioApi& api) {
  VESK_BIND_TABLE("libgio-2.0.so.0", VESK_GIO_FUNCS)  // brings GLib and GObject with it
  return {};
}

Status bindPixbuf(PixbufApi& api) {
  VESK_BIND_TABLE("libgdk_pixbuf-2.0.so.0", VESK_PIXBUF_FUNCS)
  return {};
}

}  // namespace

Result<const GioApi*> loadGio() {
  static std::once_flag once;
  static GioApi api;
  static Status bound;
  // Other threads wait here until the first has finished binding; a failure is kept too, so a
  // later call does not try again.
  std::call_once(once, [] { bound = bindGio(api); });
  if (!bound) return failure(bound.error());
  return &api;
}

Result<const PixbufApi*> loadPixbuf() {
  static std::once_flag once;
  static PixbufApi api;
  static Status bound;
  std::call_once(once, [] { bound = bindPixbuf(api); });
  if (!bound) return failure(bound.error());
  return &api;
}

std::string takeError(const GioApi& g, GError* error) {
  // Copied before the error is freed, because the message belongs to it.
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g.g_error_free(error);
  return text;
}

Result<GDBusConnection*> connectPrivateBus(const GioApi& g, GBusType type) {
  GError* e = nullptr;
  gchar* address = g.g_dbus_address_get_for_bus_sync(type, nullptr, &e);
  if (!address) return failure(takeError(g, e));
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g.g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &e);
  g.g_free(address);
  if (!bus) return failure(takeError(g, e));
  // With exit-on-close set, GIO would raise SIGTERM when the bus goes away.
  g.g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

}  // namespace vesk::client
