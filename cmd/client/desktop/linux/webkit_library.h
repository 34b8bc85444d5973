// GTK 3 and WebKitGTK 4.1, loaded at run time like GLib (glib_library.h): without them the client
// falls back to the browser.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "cmd/client/desktop/linux/glib_library.h"

namespace vesk::client {

#define VESK_GTK_FUNCS(X)                                                                          \
  X(g_set_prgname) X(g_list_append) X(g_list_free) X(g_signal_connect_data)                        \
  X(gtk_init_check) X(gtk_main) X(gtk_main_quit)                                                   \
  X(gtk_window_new) X(gtk_window_set_title) X(gtk_window_set_default_size) X(gtk_window_resize)    \
  X(gtk_window_move) X(gtk_window_get_size) X(gtk_window_set_icon_list) X(gtk_window_present)      \
  X(gtk_window_deiconify) X(gtk_container_add) X(gtk_widget_show) X(gtk_widget_hide)               \
  X(gtk_widget_destroy) X(gtk_widget_get_visible) X(gtk_widget_grab_focus)                         \
  X(gtk_widget_get_window) X(gdk_display_get_default) X(gdk_display_get_primary_monitor)           \
  X(gdk_display_get_monitor) X(gdk_monitor_get_geometry) X(gdk_window_get_frame_extents)

#define VESK_WEBKIT_FUNCS(X)                                                                       \
  X(webkit_website_data_manager_new) X(webkit_web_context_new_with_website_data_manager)           \
  X(webkit_web_view_new_with_context) X(webkit_web_view_get_settings)                              \
  X(webkit_settings_set_enable_developer_extras) X(webkit_web_view_load_uri)                      \
  X(webkit_web_context_set_cache_model) X(webkit_settings_set_hardware_acceleration_policy)

struct WebkitApi {
  VESK_GTK_FUNCS(VESK_DECLARE_FUNC)
  VESK_WEBKIT_FUNCS(VESK_DECLARE_FUNC)
};

// The bound table; fails with the loader's text when GLib, gdk-pixbuf, GTK 3 or WebKitGTK 4.1
// (or one of their procedures) is missing. Loaded once; later calls give the same answer.
Result<const WebkitApi*> loadWebkit();

// Connects a handler (any function pointer) to a GObject signal.
template <class F>
void connectSignal(const WebkitApi& w, gpointer instance, const char* signal, F handler, gpointer data = nullptr) {
  w.g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr, GConnectFlags(0));
}

}  // namespace vesk::client
